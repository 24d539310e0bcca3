// The tests' main narrows GoogleTest's filter to one file's cases by this reading of it: a
// mistake here would run the wrong cases, or none, and every entry would still pass.
#include "testing/gtest_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(GtestFilter, ReadsPatternsAsGoogleTestDoes) {
    struct Case {
        const char* name;
        const char* filter;
        bool matches;
    };
    const Case cases[] = {
        {"Json.ParsesNumbers", "*", true},
        {"Json.ParsesNumbers", "Json.*", true},
        {"Json.ParsesNumbers", "Time.*", false},
        {"Json.ParsesNumbers", "Time.*:Json.*", true},
        {"Json.ParsesNumbers", "Json.Parses", false},
        {"Json.ParsesNumbers", "Json.Parses?umbers", true},
        {"Json.ParsesNumbers", "Json.Parses?Numbers", false},
        {"Json.aab", "Json.*ab", true},
        {"Json.abab", "*ab*b", true},
        {"Json.ab", "*ab*b", false},
        {"Rows/ParseTable.Reads/3", "*/ParseTable.*", true},
        {"Json.ParsesNumbers", "-Json.*", false},
        {"Time.ParsesZones", "-Json.*", true},
        {"Json.ParsesNumbers", "*-Json.ParsesNumbers", false},
        {"Json.ParsesText", "Json.*-Json.ParsesNumbers:Time.*", true},
        {"Json.ParsesNumbers", "Json.*-Time.*:Json.P*", false},
        // As GoogleTest: an empty filter names nothing; nothing before a '-' names everything.
        {"Json.ParsesNumbers", "", false},
        {"Json.ParsesNumbers", "-", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qov::testing::matches_gtest_filter(c.name, c.filter), c.matches)
            << c.name << " against \"" << c.filter << '"';
}

}  // namespace
