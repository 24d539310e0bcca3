#pragma once
// GoogleTest's filter syntax, for the tests' main, which narrows a filter to one file's cases:
// ':'-separated patterns, then '-' and the patterns that exclude; '*' is any run of characters
// and '?' any one; nothing before the '-' means every name.
#include <string_view>

namespace qov::testing {

inline bool matches_gtest_pattern(std::string_view name, std::string_view pattern) {
    std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // The last '*' takes one more character.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

inline bool matches_any_gtest_pattern(std::string_view name, std::string_view patterns) {
    while (true) {
        const auto colon = patterns.find(':');
        if (matches_gtest_pattern(name, patterns.substr(0, colon))) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

inline bool matches_gtest_filter(std::string_view name, std::string_view filter) {
    const auto dash = filter.find('-');
    auto positive = filter.substr(0, dash);
    if (dash != std::string_view::npos && positive.empty()) positive = "*";
    if (!matches_any_gtest_pattern(name, positive)) return false;
    return dash == std::string_view::npos ||
           !matches_any_gtest_pattern(name, filter.substr(dash + 1));
}

}  // namespace qov::testing
