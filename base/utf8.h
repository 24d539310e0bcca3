#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qov::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view bytes);

// Each maximal invalid subsequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

// Unicode's White_Space property: ASCII white space and the Unicode spaces that texts pasted
// from elsewhere carry.
bool is_white_space(char32_t c);
// Without white space at either end; bytes that are not UTF-8 are never white space.
std::string_view trim(std::string_view text);

// The code point that starts at byte `at` and its length in bytes; where the bytes there are
// not UTF-8, no code point and the length of the maximal invalid subsequence.
struct Step {
    std::optional<char32_t> code_point;
    std::size_t length = 0;
};
Step step(std::string_view bytes, std::size_t at);
// The code point that ends just before byte `end` (above 0); where the bytes there are not
// UTF-8, no code point and a length of 1.
Step step_back(std::string_view bytes, std::size_t end);

// Appends the UTF-8 form of a code point, which must not be a surrogate nor above U+10FFFF.
void append(std::string& out, char32_t c);

}  // namespace qov::utf8
