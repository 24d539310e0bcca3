#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* input;
    const char* expected;  // the serialised URL, or the error message when `fails`
    bool fails = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

class Serialises : public ::testing::TestWithParam<Case> {};

TEST_P(Serialises, AsBrowsersDo) {
    const Case& c = GetParam();
    auto url = qov::url::parse(c.input);
    if (c.fails) {
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error().display(), c.expected);
    } else {
        ASSERT_TRUE(url.has_value()) << url.error().display();
        EXPECT_EQ(url->href(), c.expected);
        // Serialising is idempotent: the text reads back to the same URL.
        auto again = qov::url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *url);
    }
}

const Case kCases[] = {
    // Scheme and host are lower-cased; an empty path becomes "/".
    {"https://example.com", "https://example.com/"},
    {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
    {"http://EXAMPLE.%63om/", "http://example.com/"},
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    {"  \x01https://example.com/a \n", "https://example.com/a"},
    {"ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab"},
    // Slashes and backslashes after a special scheme.
    {"https:example.com", "https://example.com/"},
    {"https:///example.com", "https://example.com/"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    // Ports: default removed, leading zeros read, empty port ignored.
    {"http://example.com:80/", "http://example.com/"},
    {"http://example.com:0080/", "http://example.com/"},
    {"https://example.com:443/x", "https://example.com/x"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"ftp://example.com:21/x", "ftp://example.com/x"},
    {"ws://example.com:443/", "ws://example.com:443/"},
    {"http://example.com:/", "http://example.com/"},
    {"http://example.com:65535", "http://example.com:65535/"},
    {"http://example.com:65536/", "port number out of range", true},
    {"http://example.com:99999999999999999999/", "port number out of range", true},
    {"http://example.com:8a/", "invalid port number", true},
    // Dot segments, also percent-encoded ones.
    {"http://example.com/a/./b/../c", "http://example.com/a/c"},
    {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
    {"http://example.com/a/.%2e", "http://example.com/"},
    {"http://example.com/a/..", "http://example.com/"},
    {"http://example.com/a/.", "http://example.com/a/"},
    {"http://example.com/../../x", "http://example.com/x"},
    {"http://example.com/a/..?q", "http://example.com/?q"},
    {"http://example.com/a//b", "http://example.com/a//b"},
    // Percent-encoding sets: path, special query, fragment; existing escapes stay as they are.
    {"http://example.com/a b\"<>`{}^|", "http://example.com/a%20b%22%3C%3E%60%7B%7D%5E|"},
    {"http://example.com/\xC3\xA9", "http://example.com/%C3%A9"},
    {"http://example.com/%zz%41", "http://example.com/%zz%41"},
    {"http://example.com/?a b'\"<>`", "http://example.com/?a%20b%27%22%3C%3E`"},
    {"foo://example.com/?a'", "foo://example.com/?a'"},
    {"http://example.com/#a b`\"<>'#", "http://example.com/#a%20b%60%22%3C%3E'#"},
    {"http://example.com?", "http://example.com/?"},
    {"http://example.com#", "http://example.com/#"},
    // Invalid UTF-8 becomes U+FFFD before encoding.
    {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
    // Credentials.
    {"http://user:pa:ss@example.com/", "http://user:pa%3Ass@example.com/"},
    {"http://us@er@example.com/", "http://us%40er@example.com/"},
    {"http://:@example.com/", "http://example.com/"},
    {"http://user@/", "missing host after credentials", true},
    // Hosts.
    {"http:///", "empty host", true},
    {"http://:80/", "empty host", true},
    {"http://exa mple.com/", "invalid character in domain", true},
    {"http://exa%2Fmple.com/", "invalid character in domain", true},
    {"http://exa%mple.com/", "invalid character in domain", true},
    {"http://ex<ample.com/", "invalid character in domain", true},
    {"http://example.com./", "http://example.com./"},
    {"http://a..b/", "http://a..b/"},
    {"http://\xE4\xBE\x8B\xE3\x81\x88.jp/", "international domain names are not supported", true},
    {"http://%C3%A9.com/", "international domain names are not supported", true},
    {"http://xn--r8jz45g.jp/", "international domain names are not supported", true},
    // IPv4 in all its forms.
    {"http://192.168.0.1/", "http://192.168.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", "http://192.168.0.1/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://example.1a/", "http://example.1a/"},
    {"http://256.0.0.1/", "invalid IPv4 address: a part is out of range", true},
    {"http://4294967296/", "invalid IPv4 address: a part is out of range", true},
    {"http://1.2.3.4.5/", "invalid IPv4 address: more than four parts", true},
    {"http://1.2.3.09/", "invalid IPv4 address: a part is not a number", true},
    {"http://foo.0x10/", "invalid IPv4 address: a part is not a number", true},
    // IPv6: lower-case hex, the first longest run of zeros compressed.
    {"http://[::1]/", "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[::1/", "invalid IPv6 address: no closing \"]\"", true},
    {"http://[:1]/", "invalid IPv6 address: it starts with a single colon", true},
    {"http://[1::2::3]/", "invalid IPv6 address: more than one \"::\"", true},
    {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address: too many pieces", true},
    {"http://[1:2:3]/", "invalid IPv6 address: too few pieces", true},
    {"http://[1:]/", "invalid IPv6 address: it ends with a single colon", true},
    {"http://[::g]/", "invalid IPv6 address: it holds a character that is not a hex digit", true},
    {"http://[::1.2.3]/", "invalid IPv6 address: an embedded IPv4 address has too few parts", true},
    {"http://[::1.2.3.256]/", "invalid IPv6 address: an embedded IPv4 part is out of range", true},
    {"http://[::01.2.3.4]/", "invalid IPv6 address: an embedded IPv4 address is malformed", true},
    // No scheme.
    {"", "relative URL without a base", true},
    {"example.com/x", "relative URL without a base", true},
    {"1http://example.com/", "relative URL without a base", true},
    {"//example.com/", "relative URL without a base", true},
    // Other schemes parse, so callers can tell them apart from non-URLs.
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
    {"foo://Host/a/../b", "foo://Host/b"},
    {"foo:/.//not-a-host/", "foo:/.//not-a-host/"},
    {"foo://ho^st/", "invalid character in host", true},
    {"file://localhost/etc", "file:///etc"},
    {"FILE:c:\\x\\..\\..", "file:///c:/"},
    {"file://C|/x", "file:///C:/x"},
};

INSTANTIATE_TEST_SUITE_P(Table, Serialises, ::testing::ValuesIn(kCases));

TEST(Url, ExposesItsParts) {
    auto url = qov::url::parse("https://u:p@Meet.Example.com:8443/a/%62?x=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "meet.example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, (std::vector<std::string>{"a", "%62"}));
    EXPECT_EQ(url->pathname(), "/a/%62");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_TRUE(url->special());
}

TEST(Url, OpaquePathKeepsItsText) {
    auto url = qov::url::parse("mailto:a b?c");
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->opaque_path);
    EXPECT_FALSE(url->host.has_value());
    EXPECT_EQ(url->pathname(), "a b");
    EXPECT_EQ(url->href(), "mailto:a b?c");
    // A space right before the query would be lost when read again, so it is encoded.
    EXPECT_EQ(qov::url::parse("mailto:a ?c")->href(), "mailto:a%20?c");
}

TEST(Url, PercentDecodeLeavesBrokenEscapes) {
    EXPECT_EQ(qov::url::percent_decode("%41%2f%zz%4"), "A/%zz%4");
    EXPECT_EQ(qov::url::percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(qov::url::percent_decode("%"), "%");
}

TEST(FormEncoding, EncodesAllButTheUnreservedSet) {
    EXPECT_EQ(qov::url::form_encode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(qov::url::form_encode("a b~!/:+=&"), "a+b%7E%21%2F%3A%2B%3D%26");
    EXPECT_EQ(qov::url::form_encode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
