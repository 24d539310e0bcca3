#pragma once
// ASCII case folding, digit tests and percent-encoding. Protocol names, host names and application
// ids are ASCII; unlike std::tolower this never depends on the C locale and leaves every other byte
// as it is.
#include <string>
#include <string_view>

namespace qov::ascii {

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// One or more of 0-9 and nothing else.
constexpr bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Upper-case hexadecimal digits by value, as percent-escapes are written.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The one percent-encoder: appends `bytes` to `out` with each byte for which `escaped` holds
// written as "%XX". Each format names its own set (a URL component, a SQLite URI file name, the
// catalogue's path text), and the texts it makes are stored or sent, so a set never changes.
template <class Escaped>
void percent_encode_into(std::string& out, std::string_view bytes, Escaped&& escaped) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (escaped(c)) {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
        } else {
            out += ch;
        }
    }
}

// ASCII letters and digits, whatever the C locale.
constexpr bool alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Without any of `characters` at either end. Each format names its own white space (HTTP's is
// space and tab); text people typed is trimmed by utf8::trim.
constexpr std::string_view trim(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace qov::ascii
