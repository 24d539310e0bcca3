#include "base/utf8.h"

namespace qov::utf8 {
namespace {

// Length of the valid sequence at `i`, or the length of the maximal invalid prefix as a
// negative number (at least 1 byte), following the Unicode recommendation for U+FFFD.
int sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -k;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return need + 1;
}

}  // namespace

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        int n = sequence(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        int n = sequence(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const Step front = step(s, 0);
        if (!front.code_point || !is_white_space(*front.code_point)) break;
        s.remove_prefix(front.length);
    }
    while (!s.empty()) {
        const Step back = step_back(s, s.size());
        if (!back.code_point || !is_white_space(*back.code_point)) break;
        s.remove_suffix(back.length);
    }
    return s;
}

Step step(std::string_view s, std::size_t at) {
    const int n = sequence(s, at);
    if (n < 0) return Step{std::nullopt, static_cast<std::size_t>(-n)};
    auto byte = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k])); };
    // The lead byte keeps 7, 5, 4 or 3 bits; each continuation byte 6.
    static constexpr char32_t kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = byte(0) & kLeadMask[n - 1];
    for (int k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
    return Step{c, static_cast<std::size_t>(n)};
}

Step step_back(std::string_view s, std::size_t end) {
    // A code point is a lead byte and at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    const Step found = step(s, start);
    if (!found.code_point || start + found.length != end) return Step{std::nullopt, 1};
    return found;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qov::utf8
