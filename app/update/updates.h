#pragma once
// Self-update: whether it runs at all, the update thread that looks for a newer release while
// the recorder is idle, and the updater that fetches, verifies and installs it. The orchestrator
// runs the install action and relaunches the program when nobody is busy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/update/bundle.h"
#include "app/update/update_archive.h"
#include "app/update/update_manifest.h"
#include "app/update/update_signature.h"
#include "base/error.h"
#include "engine/sessions.h"

namespace qov::updates {

// The updater section of the build-time configuration.
struct Settings {
    std::string endpoint;  // the release manifest, over HTTPS
    std::string pubkey;    // the Base64 text of the public-key file
    bool require_signed_version = true;
};

// The build's updater section: present only when the build was given an endpoint and a key
// (QOV_UPDATE_ENDPOINT, QOV_UPDATE_PUBLIC_KEY), since a key whose private half nobody holds would
// only make every update fail.
std::optional<Settings> configured();

// The limits of every request and of the package.
struct Limits {
    std::chrono::seconds connect{30};
    std::chrono::seconds stall{60};
    std::chrono::seconds total{900};
    std::size_t max_manifest = std::size_t{1} << 20;
    std::size_t max_package = std::size_t{512} << 20;
    ArchiveLimits archive;
};

// The updater: fetches the manifest and the package, checks the signature, replaces the bundle.
class Updater {
  public:
    // Fails when the endpoint is not HTTPS or the key cannot be read. `loopback_http` also takes
    // plain HTTP to the loopback interface, for tests.
    static std::expected<std::shared_ptr<const Updater>, Message> create(
        Settings settings, Version running, Limits limits = {}, bool loopback_http = false);

    // None when there is no newer release for this platform (also for "204 No Content").
    std::expected<std::optional<Release>, Message> check() const;
    // The package of the release, its signature checked.
    std::expected<std::vector<std::uint8_t>, Message> download(const Release& release) const;
    std::expected<void, Message> verify(const Release& release,
                                        std::span<const std::uint8_t> package) const;
    // Verifies the bytes again and puts the package's bundle in place of `bundle`.
    std::expected<void, Message> install(const std::filesystem::path& bundle,
                                         std::string_view program, const Release& release,
                                         std::span<const std::uint8_t> package) const;

    Updater(Settings settings, PublicKey key, Version running, Limits limits, bool loopback_http);

  private:
    std::expected<std::string, Message> fetch(const std::string& url, std::size_t cap,
                                              bool allow_no_content) const;

    Settings settings_;
    PublicKey key_;
    Version running_;
    Limits limits_;
    bool loopback_http_;
};

// Whether this process may replace the bundle.
using bundle::writable;

// Looks for a newer release and downloads it: none, a pending update whose install action
// replaces the bundle that holds `executable`, or the updater's error.
std::expected<std::optional<sessions::PendingUpdate>, Message> download(
    const std::shared_ptr<const Updater>& updater, const std::filesystem::path& bundle,
    const std::filesystem::path& executable);

struct Timing {
    std::chrono::seconds first{30};       // before the first check
    std::chrono::seconds postpone{600};   // while the orchestrator is missing or busy
    std::chrono::seconds between{21600};  // after a check
};

// Blocks for the span; false ends the update thread, which only tests ask for.
using Wait = std::function<bool(std::chrono::seconds)>;
bool sleep_for(std::chrono::seconds span);

struct Thread {
    std::shared_ptr<const Updater> updater;
    std::filesystem::path bundle;
    std::filesystem::path executable;
    sessions::Registry* orchestrator = &sessions::RUNNING;
    Timing timing;
    Wait wait = sleep_for;
};

// The update thread's loop: runs until `wait` says to end, which it never does in the program.
void run(const Thread& thread);

// What start-up hands over.
struct Start {
    std::optional<Settings> settings = configured();
    Version running;  // the configuration's version
    std::function<std::expected<std::filesystem::path, Message>()> executable = bundle::executable;
    sessions::Registry* orchestrator = &sessions::RUNNING;
    Limits limits;
    bool loopback_http = false;
    Timing timing;
    Wait wait = sleep_for;
};

// Decides whether self-update runs and starts the update thread when it does; the returned
// thread is empty otherwise. Start-up detaches it.
std::thread start(Start start);

}  // namespace qov::updates
