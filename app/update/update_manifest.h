#pragma once
// The release manifest at the update endpoint and the semantic versions it compares: only a
// release newer than the running program, with a package for this platform, is an update.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qov::updates {

// The platform key of this build in the manifest.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// A semantic version; build metadata is kept in the text but takes no part in the order.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release

    static std::optional<Version> parse(std::string_view text);
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// A newer release for this platform.
struct Release {
    std::string version;    // as the manifest writes it
    std::string url;        // the package
    std::string signature;  // the detached signature file's text in Base64
    bool operator==(const Release&) const = default;
};

struct ManifestError {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const ManifestError&) const = default;
};

// Reads the manifest's JSON text: none when its release is not newer than `running` or has no
// entry for `platform`. Only HTTPS package addresses are taken, or plain HTTP to the loopback
// interface when `loopback_http` is set.
std::expected<std::optional<Release>, ManifestError> read_manifest(
    std::string_view text, const Version& running, std::string_view platform = kPlatform,
    bool loopback_http = false);

// Whether an address may be fetched: HTTPS, or plain HTTP to 127.0.0.0/8 or [::1] when allowed.
bool allowed_url(std::string_view url, bool loopback_http);

}  // namespace qov::updates
