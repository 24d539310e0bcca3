// The process's start read from its stat line, whatever its command name holds.
#include "app/launch_clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using qov::launch_clock::start_ticks;

// Fields 3 to 21, then the start time (field 22) and a few after it.
std::string stat_line(const std::string& name, const std::string& start) {
    return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 2 0 0 0 7 3 0 0 20 0 1 0 " + start +
           " 2543616 210 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(LaunchClock, ReadsTheStartTimeWhateverTheName) {
    struct Case {
        std::string name;
        std::string start;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"qovmark", "3245012", 3245012},
        {"two words", "17", 17},
        {"a) S 1 2 (b", "900000001", 900000001},  // a name that looks like fields
        {"", "0", 0},
        {"x", "18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_ticks(stat_line(c.name, c.start)), c.expected);
    }
}

TEST(LaunchClock, RefusesWhatIsNotAStatLine) {
    const std::string refused[] = {
        "",
        "4242 qovmark S 1",                           // no parentheses
        "4242 (qovmark) S 1 4242 4242 0 -1 4194560",  // too short
        stat_line("qovmark", "12x"),
        stat_line("qovmark", "-5"),
        stat_line("qovmark", "18446744073709551616"),  // beyond 64 bits
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(start_ticks(text), std::nullopt);
    }
}

TEST(LaunchClock, ThisProcessStartedBeforeNowAndNotLongAgo) {
    std::ifstream file("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(start_ticks(text).has_value());
    const auto since = qov::launch_clock::since_launch_ms();
    ASSERT_TRUE(since.has_value());
    // Whole ticks round the start down; a test process is minutes old at the very most.
    EXPECT_GE(*since, 0);
    EXPECT_LT(*since, 60 * 60 * 1000);
}

}  // namespace
