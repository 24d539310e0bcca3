// Version order and the release manifest: which answers count as a newer release.
#include "app/update/update_manifest.h"

#include <gtest/gtest.h>

namespace up = qov::updates;

namespace {

// Parses a version the test expects to be valid. A parse failure is recorded against the text but
// does not stop the test: a default Version is returned, so later comparisons still run and fail
// visibly.
up::Version v(std::string_view text) {
    auto parsed = up::Version::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(up::Version{});
}

// Each row checks one rule of the order. Parts compare as numbers, not text, so 0.1.9 < 0.1.10. A
// pre-release sorts below its release. Numeric pre-release identifiers sort below alphanumeric
// ones and compare numerically, so beta.2 < beta.11. A pre-release of a later patch still beats an
// earlier release.
TEST(Version, OrdersAsSemanticVersions) {
    // Each pair: lower, higher.
    const std::pair<const char*, const char*> rows[] = {
        {"0.1.12", "0.1.13"},
        {"0.1.9", "0.1.10"},
        {"0.9.99", "0.10.0"},
        {"1.9.9", "10.0.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"0.1.12", "0.1.13-rc.1"},
    };
    for (auto [low, high] : rows) {
        // Both operators are checked so that < and > cannot disagree for the same pair.
        EXPECT_LT(v(low), v(high)) << low << " < " << high;
        EXPECT_GT(v(high), v(low)) << high << " > " << low;
    }
    // Build metadata after '+' takes no part in equality.
    EXPECT_EQ(v("1.2.3+build.7"), v("1.2.3"));
}

// Rejected cases: missing or extra parts, leading zeros in numeric parts or numeric pre-release
// identifiers, a prefix, leading space, non-digits, empty pre-release, build or identifier, and a
// number too large to hold.
TEST(Version, RefusesTextsThatAreNotSemanticVersions) {
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-01",
          "1.2.3-a..b", "1.2.3+", "1.2.x", " 1.2.3", "99999999999999999999.0.0"})
        EXPECT_FALSE(up::Version::parse(bad)) << '"' << bad << '"';
}

// Splices `platforms` in raw as JSON object members and `version` without escaping, so callers can
// build malformed manifests on purpose.
std::string manifest(std::string version, std::string platforms) {
    return R"({"version":")" + version + R"(","notes":"fixes","platforms":{)" + platforms + "}}";
}

const std::string kLinux =
    R"("linux-x86_64":{"url":"https://releases.example.test/q.tar.gz","signature":"c2ln"})";

TEST(Manifest, ANewerReleaseForThisPlatformIsAnUpdate) {
    // The result has two layers: the outer success means the manifest was read, and the inner
    // value is present only when it announces a newer release for this platform.
    auto read = up::read_manifest(manifest("0.1.13", kLinux), v("0.1.12"));
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(*read);
    // The Release keeps the announced version text, the address and the signature exactly as the
    // manifest gives them.
    EXPECT_EQ(**read, (up::Release{"0.1.13", "https://releases.example.test/q.tar.gz", "c2ln"}));
}

// Every row here reads successfully but yields no release. "0.1.12+rebuild" equals the running
// 0.1.12, and "0.1.12-rc.1" sorts below it.
TEST(Manifest, ReleasesThatAreNotNewerOrNotForThisPlatformAreNoUpdate) {
    const std::pair<std::string, std::string> rows[] = {
        {manifest("0.1.12", kLinux), "same version"},
        {manifest("0.1.11", kLinux), "older"},
        {manifest("0.1.12+rebuild", kLinux), "build metadata only"},
        {manifest("0.1.12-rc.1", kLinux), "pre-release of the running one"},
        {manifest("0.1.13", R"("darwin-aarch64":{"url":"https://x.test/a","signature":"s"})"),
         "no entry for this platform"},
    };
    for (const auto& [text, why] : rows) {
        auto read = up::read_manifest(text, v("0.1.12"));
        ASSERT_TRUE(read) << why << ": " << read.error().display();
        EXPECT_FALSE(*read) << why;
    }
}

// Every row is an outer failure, not "no update": a bad version, a missing field or an
// unacceptable address makes the whole manifest unusable.
TEST(Manifest, RefusesMalformedManifestsAndPlainAddresses) {
    const std::pair<std::string, std::string> rows[] = {
        {"not json", "not JSON"},
        {R"({"platforms":{}})", "no version"},
        {manifest("latest", kLinux), "not a semantic version"},
        {R"({"version":"0.2.0"})", "no platforms"},
        {manifest("0.2.0", R"("linux-x86_64":{"url":"https://x.test/a"})"), "no signature"},
        {manifest("0.2.0", R"("linux-x86_64":{"url":"http://x.test/a","signature":"s"})"),
         "plain HTTP"},
        {manifest("0.2.0", R"("linux-x86_64":{"url":"file:///etc/passwd","signature":"s"})"),
         "file address"},
        {manifest("0.2.0", R"("linux-x86_64":{"url":"http://127.0.0.1:9/a","signature":"s"})"),
         "loopback HTTP when not allowed"},
        {manifest("0.2.0",
                  R"("linux-x86_64":{"url":"https://x.test/a\r\nX: 1","signature":"s"})"),
         "a line break in the address"},
        {manifest("0.2.0", R"("linux-x86_64":{"url":"https://u:p@x.test/a","signature":"s"})"),
         "user information"},
    };
    for (const auto& [text, why] : rows) EXPECT_FALSE(up::read_manifest(text, v("0.1.12"))) << why;
}

// With the flag set, plain HTTP is taken only for a literal loopback host: any 127.x.x.x address
// or [::1]. Names that merely begin with such text, or that hide it before an '@', are refused, as
// are other private addresses and an https URL with no host.
TEST(Manifest, LoopbackHttpIsTakenOnlyWhenAllowedAndOnlyForLoopbackHosts) {
    EXPECT_TRUE(up::allowed_url("https://r.example.test/x", false));
    EXPECT_TRUE(up::allowed_url("http://127.0.0.1:8080/x", true));
    EXPECT_TRUE(up::allowed_url("http://127.3.2.1/x", true));
    EXPECT_TRUE(up::allowed_url("http://[::1]:99/x", true));
    EXPECT_FALSE(up::allowed_url("http://127.0.0.1:8080/x", false));
    EXPECT_FALSE(up::allowed_url("http://localhost.evil.test/x", true));
    EXPECT_FALSE(up::allowed_url("http://127.0.0.1.evil.test/x", true));
    EXPECT_FALSE(up::allowed_url("http://127.0.0.1@evil.test/x", true));
    EXPECT_FALSE(up::allowed_url("http://10.0.0.1/x", true));
    EXPECT_FALSE(up::allowed_url("https://", false));
}

TEST(Manifest, AddressesWithUserInformationOrStrayCharactersAreRefused) {
    // Each address fails with and without loopback allowed: control characters, space, tab, user
    // information (even empty), a backslash before '@', an empty host, non-ASCII bytes and DEL.
    for (const char* url :
         {"https://r.example.test/a\r\nX-Injected: 1", "https://r.example.test/a b",
          "https://r.example.test/a\tb", "https://user:pw@r.example.test/a",
          "https://r.example.test@evil.test/a", "https://@r.example.test/a",
          "https://r.example.test\\@evil.test/a", "https:///a", "https://?x",
          "https://r.example.test/\xc3\xa9", "https://r.example.test/a\x7f"}) {
        EXPECT_FALSE(up::allowed_url(url, false)) << url;
        EXPECT_FALSE(up::allowed_url(url, true)) << url;
    }
    // Port, percent escapes, query and fragment are still accepted.
    EXPECT_TRUE(up::allowed_url("https://r.example.test:8443/a/b%20c?x=1#f", false));
}

}  // namespace
