// ASCII trimming: only the characters a format names, at the ends only.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

TEST(AsciiTrim, RemovesTheNamedCharactersAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view characters;
        std::string_view trimmed;
    };
    const std::vector<Case> cases = {
        {"", " \t", ""},
        {" \t ", " \t", ""},
        {" \tgzip\t ", " \t", "gzip"},
        {"a b", " \t", "a b"},
        {"\rvalue\r\n", " \t", "\rvalue\r\n"},  // HTTP's white space is space and tab only
        {" value \r\n", " \t\r\n", "value"},
        {"\xC2\xA0x\xC2\xA0", " \t", "\xC2\xA0x\xC2\xA0"},  // no Unicode spaces
        {"x", "", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qov::ascii::trim(c.text, c.characters), c.trimmed) << c.text;
}

// Escapes are upper-case hex of the byte's own value; bytes outside the set pass as they are.
TEST(Ascii, PercentEncodesOnlyTheBytesOfItsSet) {
    std::string out = "keep:";
    qov::ascii::percent_encode_into(out, std::string_view("a%\x00\xff/", 5),
                                    [](unsigned char c) { return !qov::ascii::alphanumeric(c); });
    EXPECT_EQ(out, "keep:a%25%00%FF%2F");
    EXPECT_FALSE(qov::ascii::alphanumeric(0xC3));  // never a locale's letters
}

}  // namespace
