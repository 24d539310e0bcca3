/*
 * Parses and orders semantic versions, checks package addresses, and reads the release manifest's
 * JSON into a Release. read_manifest parses the version first and returns none when it is not
 * newer than the running one, before it looks at the platforms. Only then are the platform's url
 * and signature required, and the url must also pass allowed_url. Refusals from the JSON reader
 * are passed on as a ManifestError with the reader's own text.
 */
#include "app/update/update_manifest.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"

namespace qov::updates {
namespace {

constexpr std::string_view kRecord = "update manifest";

// A numeric part: digits without a leading zero.
std::optional<std::uint64_t> number(std::string_view s) {
    // Leading zeros are refused ("07"), and from_chars refuses values past the uint64_t range, so
    // "18446744073709551616" gives none.
    if (!ascii::all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Accepts only non-empty runs of ASCII letters, digits and hyphens.
bool identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-'))
            return false;
    return true;
}

// Always gives at least one part and keeps empty ones: "a..b" gives "a", "", "b", and identifier
// then refuses the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Numeric identifiers compare by value, by length first since leading zeros are refused ("9" <
// "10"). Any numeric identifier comes before an alphanumeric one ("1" < "alpha"), and the rest
// compare by bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = ascii::all_digits(a), nb = ascii::all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
        return a <=> b;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

bool loopback_host(std::string_view host) {
    // Only the bracketed IPv6 loopback form is taken. Any dotted IPv4 address whose top byte, in
    // host order, is 127 counts as loopback.
    if (host == "[::1]") return true;
    in_addr addr{};
    const std::string h(host);
    return inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The JSON reader's refusal, which names the member, as the manifest's error.
template <class E>
ManifestError manifest_error(const E& error) {
    return ManifestError{display(error)};
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    // '+' is looked for first, so in "1.0.0+build-7" the hyphen belongs to the build metadata and
    // does not start a pre-release. The metadata parts are checked but not kept.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // Numeric pre-release parts must also be valid numbers, so "1.0.0-01" is refused.
            if (!identifier(part) || (ascii::all_digits(part) && !number(part)))
                return std::nullopt;
            v.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A pre-release comes before its release.
    if (prerelease.empty() != other.prerelease.empty())
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Example: 1.0.0-alpha < 1.0.0-alpha.1, because when the shared leading parts are equal the
    // shorter list comes first; and 1.0.0-alpha.1 < 1.0.0-beta.
    for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i)
        if (auto c = compare_identifier(prerelease[i], other.prerelease[i]); c != 0) return c;
    return prerelease.size() <=> other.prerelease.size();
}

bool allowed_url(std::string_view url, bool loopback_http) {
    // Spaces, line breaks and bytes beyond ASCII have no place in an address a client sends, and
    // a backslash is a slash to some readers of it and not to others.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u >= 0x7F || c == '\\';
        })) {
        return false;
    }
    // The scheme compares case-insensitively, and plain HTTP is considered only when loopback_http
    // is set.
    const bool https = ascii::lower(url.substr(0, 8)) == "https://";
    if (!https && (!loopback_http || ascii::lower(url.substr(0, 7)) != "http://")) return false;
    std::string_view authority = url.substr(https ? 8 : 7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information would send a name and password, or make the host hard to read.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (https) return true;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return loopback_host(host);
}

std::expected<std::optional<Release>, ManifestError> read_manifest(std::string_view text,
                                                                   const Version& running,
                                                                   std::string_view platform,
                                                                   bool loopback_http) {
    auto fail = [](std::string t) { return std::unexpected(ManifestError{std::move(t)}); };
    QOV_TRY_AS(value, json::parse(text, kRecord), manifest_error);
    QOV_TRY_AS(manifest, json::Object::of(value, std::string(kRecord)), manifest_error);
    QOV_TRY_AS(version, manifest.required<std::string>("version"), manifest_error);
    auto parsed = Version::parse(version);
    if (!parsed) return fail("update manifest: member \"version\" is not a semantic version");
    // A version that is not newer means no update, however the rest of the manifest looks.
    if (*parsed <= running) return std::optional<Release>{};

    QOV_TRY_AS(platforms, manifest.required<json::Object>("platforms"), manifest_error);
    // A missing platform means no update, but a platform entry that is present and not an object
    // is an error.
    if (platforms.presence(platform) == json::Presence::Missing) return std::optional<Release>{};
    QOV_TRY_AS(entry, platforms.required<json::Object>(platform), manifest_error);
    QOV_TRY_AS(url, entry.required<std::string>("url"), manifest_error);
    QOV_TRY_AS(signature, entry.required<std::string>("signature"), manifest_error);
    if (!allowed_url(url, loopback_http))
        return fail("update manifest: the package address is not HTTPS");
    // The version text is kept as written, build metadata included.
    return std::optional<Release>(Release{version, url, signature});
}

}  // namespace qov::updates
