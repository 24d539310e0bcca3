// Base64 in both alphabets: RFC 4648's vectors both ways, and every text a strict reader refuses.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

enum class Alphabet { Standard, Url };

struct Row {
    Alphabet alphabet;
    std::string text;
    std::optional<std::string> bytes;  // none: refused
};

std::optional<std::string> decoded(Alphabet alphabet, std::string_view text) {
    const auto bytes =
        alphabet == Alphabet::Standard ? qov::base64::decode(text) : qov::base64::decode_url(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string encoded(Alphabet alphabet, std::string_view bytes) {
    return alphabet == Alphabet::Standard ? qov::base64::encode(bytes)
                                          : qov::base64::encode_url(bytes);
}

TEST(Base64, EncodesAndDecodesStrictly) {
    constexpr auto S = Alphabet::Standard;
    constexpr auto U = Alphabet::Url;
    const std::vector<Row> rows = {
        // RFC 4648's vectors, one for each length of the last group.
        {S, "", ""},
        {S, "Zg==", "f"},
        {S, "Zm8=", "fo"},
        {S, "Zm9v", "foo"},
        {S, "Zm9vYg==", "foob"},
        {S, "Zm9vYmE=", "fooba"},
        {S, "Zm9vYmFy", "foobar"},
        {U, "", ""},
        {U, "Zg", "f"},
        {U, "Zm8", "fo"},
        {U, "Zm9vYmFy", "foobar"},
        // The two characters where the alphabets differ, and bytes that are not text.
        {S, "+/8=", "\xfb\xff"},
        {U, "-_8", "\xfb\xff"},
        {S, "//4AAX+A", "\xff\xfe\x00\x01\x7f\x80"s},
        {U, "__4AAX-A", "\xff\xfe\x00\x01\x7f\x80"s},
        {S, "aGk=", "hi"},
        {S, "aGkh", "hi!"},
        // Refused: bad lengths, padding out of place, the other alphabet, anything else.
        {S, "aGk", std::nullopt},
        {S, "aG=k", std::nullopt},
        {S, "a=k=", std::nullopt},
        {S, "aGk=\n", std::nullopt},
        {S, "aG-_", std::nullopt},
        {S, "====", std::nullopt},
        {S, "Zg=", std::nullopt},
        {S, "Zg", std::nullopt},
        {S, "Z===", std::nullopt},
        {U, "Q", std::nullopt},
        {U, "QQ==", std::nullopt},
        {U, "+/8", std::nullopt},
        {U, "QU I", std::nullopt},
        // A last character with bits set past the last byte: a second text for the same bytes.
        {S, "Zh==", std::nullopt},
        {S, "Zm9=", std::nullopt},
        {U, "QR", std::nullopt},
        {U, "QUJ", std::nullopt},
        {U, "QQ", "A"},
        {U, "QUI", "AB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(decoded(row.alphabet, row.text), row.bytes);
        if (row.bytes) {
            EXPECT_EQ(encoded(row.alphabet, *row.bytes), row.text);
        }
    }
}

TEST(Base64, RoundTripsEveryTailLength) {
    const std::string bytes = "\xff\xfe\x00\x01\x7f\x80\x3e\x3f"s;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string input = bytes.substr(0, n);
        for (auto alphabet : {Alphabet::Standard, Alphabet::Url}) {
            const std::string text = encoded(alphabet, input);
            EXPECT_EQ(text.size() % 4 == 0, alphabet == Alphabet::Standard || n % 3 == 0) << n;
            EXPECT_EQ(decoded(alphabet, text), input) << text;
        }
    }
}

}  // namespace
