#pragma once
// The build-time configuration: identity and version, the page's content security policy, the
// self-update section when the build has one, and the interface's asset table. Nothing in it is
// read at run time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/assets.h"
#include "app/update/update_manifest.h"
#include "base/error.h"
#include "core/app_paths.h"

namespace qov::config {

struct Updater {
    std::string endpoint;    // the release manifest
    std::string public_key;  // base64 of the key file
    bool signed_versions = true;
};

// What a build fixes; the defaults are this program's.
struct Values {
    std::string version = "0.1.12";
    std::string dev_address = "http://127.0.0.1:1420/";
    std::optional<Updater> updater;
    const assets::Table* assets = &assets::embedded();
};

// This build's values: the self-update section only when the build names an endpoint and a key.
Values build_values();

struct Config {
    std::string product_name;
    std::string identifier;
    updates::Version version;
    std::string package_name;
    std::string policy;
    std::string dev_address;
    std::optional<Updater> updater;
    const assets::Table* assets = nullptr;
    // The main window is the only one whose page may invoke commands.
    std::string granted_window;
};

inline constexpr std::string_view kProductName = "Qovmark";
inline constexpr std::string_view kIdentifier = "com.qovmark.recorder";
inline constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' media: "
    "http://media.localhost";

// Fails when the version or the development address does not parse.
std::expected<Config, Message> create(const Values& values = build_values());

// This build's flavour.
constexpr Build flavour() {
#ifdef NDEBUG
    return Build::Release;
#else
    return Build::Debug;
#endif
}

}  // namespace qov::config
