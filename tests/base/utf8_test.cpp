#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

class Utf8Table : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Table, ValidatesAndReplaces) {
    const Case& c = GetParam();
    EXPECT_EQ(qov::utf8::valid(c.bytes), c.valid);
    EXPECT_EQ(qov::utf8::lossy(c.bytes), c.lossy);
}

const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Utf8, Utf8Table,
    ::testing::Values(
        Case{"", true, ""}, Case{"plain", true, "plain"}, Case{"caf\xC3\xA9", true, "caf\xC3\xA9"},
        Case{"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4"},
        Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, Case{"a\xFFz", false, "a" + R + "z"},
        // Overlong forms, surrogates and code points above U+10FFFF.
        Case{"\xC0\xAF", false, R + R}, Case{"\xE0\x80\xAF", false, R + R + R},
        Case{"\xED\xA0\x80", false, R + R + R}, Case{"\xF4\x90\x80\x80", false, R + R + R + R},
        // A truncated sequence is one replacement, and the next character survives.
        Case{"\xE2\x82x", false, R + "x"}, Case{"\xF0\x9F\x8E", false, R},
        Case{"\xE2\x82\xAC\x80", false, "\xE2\x82\xAC" + R}));

TEST(Utf8Trim, RemovesAsciiAndUnicodeSpacesAtBothEndsOnly) {
    struct TrimCase {
        std::string text;
        std::string trimmed;
    };
    const std::vector<TrimCase> cases = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  Ann  ", "Ann"},
        {"\xC2\xA0"
         "Ann\xE3\x80\x80",
         "Ann"},  // no-break and ideographic spaces
        {"\xE2\x80\xAF \xC2\x85"
         "Bo\xE2\x80\xA8",
         "Bo"},  // mixed runs
        {"a  b", "a  b"},
        {"a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // a zero-width space is no white space
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
        {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},  // overlong spaces are no spaces
        {"\xFF \x80", "\xFF \x80"},
        {" \xE3\x80\x80\xFF\xE3\x80\x80 ", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(qov::utf8::trim(c.text), c.trimmed) << c.text;
}

TEST(Utf8WhiteSpace, IsUnicodesWhiteSpaceProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(qov::utf8::is_white_space(c)) << static_cast<unsigned>(c);
    // Near misses: the separators, zero-width and format characters that are not spaces.
    for (char32_t c : {U'\0', U'\x08', U'\x0E', U'\x1F', U'!', U'\u00A1', U'\u180E', U'\u200B',
                       U'\u200C', U'\u2060', U'\uFEFF', U'\uFFFD', U'\U0001F3A4'})
        EXPECT_FALSE(qov::utf8::is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8Step, ReadsTheCodePointBeforeAnEnd) {
    struct StepCase {
        std::string bytes;
        std::size_t end;
        std::optional<char32_t> code_point;
        std::size_t length;
    };
    const std::vector<StepCase> cases = {
        {"ab", 2, U'b', 1},
        {"ab", 1, U'a', 1},
        {"caf\xC3\xA9", 5, U'\u00E9', 2},
        {"\xE3\x80\x80x", 3, U'\u3000', 3},
        {"x\xF0\x9F\x8E\xA4", 5, U'\U0001F3A4', 4},
        // Not UTF-8 there: one byte back.
        {"a\x80", 2, std::nullopt, 1},
        {"\xC3", 1, std::nullopt, 1},
        {"\xE2\x82", 2, std::nullopt, 1},
        {"\xC0\xA0", 2, std::nullopt, 1},              // overlong
        {"\xF0\x9F\x8E\xA4\xA4", 5, std::nullopt, 1},  // a fifth byte
        {"\xED\xA0\x80", 3, std::nullopt, 1},          // a surrogate
    };
    for (const auto& c : cases) {
        const auto step = qov::utf8::step_back(c.bytes, c.end);
        EXPECT_EQ(step.code_point, c.code_point) << c.bytes << " at " << c.end;
        EXPECT_EQ(step.length, c.length) << c.bytes << " at " << c.end;
    }
}

TEST(Utf8Append, WritesTheShortestFormAtEachLength) {
    struct AppendCase {
        char32_t code_point;
        std::string bytes;
    };
    const std::vector<AppendCase> cases = {
        {U'\0', std::string(1, '\0')},
        {U'\x7F', "\x7F"},
        {U'\u0080', "\xC2\x80"},
        {U'\u07FF', "\xDF\xBF"},
        {U'\u0800', "\xE0\xA0\x80"},
        {U'\uFFFD', "\xEF\xBF\xBD"},
        {U'\U00010000', "\xF0\x90\x80\x80"},
        {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        qov::utf8::append(out, c.code_point);
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.code_point);
        const auto step = qov::utf8::step(out, 1);
        EXPECT_EQ(step.code_point, c.code_point);
        EXPECT_EQ(step.length, c.bytes.size());
    }
}

}  // namespace
