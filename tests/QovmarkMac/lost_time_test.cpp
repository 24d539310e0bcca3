/*
 * Checks that LostTime's total is the length of the union of the added stretches, each given as
 * start and length. Repeated or overlapping stretches count once, touching ones add up, and zero
 * or negative lengths add nothing. Worked example: the stretches 100+50, 80+40 and 140+30 cover 80
 * to 170 ms, giving 90 ms. Likewise 0+10, 20+10 and 5+20 merge into 0 to 30 ms.
 */
#include "QovmarkMac/lost_time.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(LostTime, CountsEveryLostMomentOnce) {
    struct Stretch {
        std::chrono::milliseconds from, length;
    };
    struct Case {
        const char* name;
        std::vector<Stretch> added;
        std::chrono::milliseconds total;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0ms},
        {"empty and negative stretches", {{10ms, 0ms}, {20ms, -5ms}}, 0ms},
        {"apart", {{0ms, 10ms}, {100ms, 5ms}}, 15ms},
        {"the same seconds in both tracks", {{1000ms, 2000ms}, {1000ms, 2000ms}}, 2000ms},
        {"overlapping from either side", {{100ms, 50ms}, {80ms, 40ms}, {140ms, 30ms}}, 90ms},
        {"touching", {{0ms, 10ms}, {10ms, 10ms}}, 20ms},
        {"one inside another", {{0ms, 100ms}, {20ms, 10ms}}, 100ms},
        {"one over several", {{10ms, 5ms}, {30ms, 5ms}, {50ms, 5ms}, {0ms, 100ms}}, 100ms},
        {"bridging two", {{0ms, 10ms}, {20ms, 10ms}, {5ms, 20ms}}, 30ms},
    };
    for (const auto& c : cases) {
        QovmarkMac::LostTime lost;
        for (const auto& s : c.added) lost.add(s.from, s.length);
        EXPECT_EQ(lost.total(), c.total) << c.name;
    }
}

}  // namespace
