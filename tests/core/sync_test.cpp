#include "core/sync.h"

#include <gtest/gtest.h>

namespace {

using qov::Instant;
using qov::SyncClock;
using namespace std::chrono;
using namespace std::chrono_literals;

Instant at(year_month_day day, nanoseconds since_midnight = 0ns) {
    return Instant{sys_days{day}} + since_midnight;
}

const Instant kT = at(2024y / March / 10, 8h);

TEST(SyncClock, NewClockIsDueAtItsFirstTick) {
    SyncClock clock(kT);
    EXPECT_EQ(clock.next_due, kT);
    EXPECT_EQ(clock.last_tick, kT);
    EXPECT_FALSE(clock.last_synced);
    EXPECT_TRUE(clock.tick(kT + 3s));
}

TEST(SyncClock, NextDueAfterSuccessAndFailure) {
    SyncClock ok(kT);
    ok.finished(kT, true);
    EXPECT_EQ(ok.last_synced, kT);
    // Ticks every 30 s, as the calendar worker does, so no gap counts as a jump.
    for (auto t = kT + 30s; t < kT + 900s; t += 30s) EXPECT_FALSE(ok.tick(t)) << (t - kT).count();
    EXPECT_FALSE(ok.tick(kT + 899s));
    EXPECT_TRUE(ok.tick(kT + 900s));

    SyncClock failed(kT);
    failed.finished(kT - 1h, true);
    failed.finished(kT, false);
    EXPECT_EQ(failed.last_synced, kT - 1h);
    EXPECT_FALSE(failed.tick(kT + 59s));
    EXPECT_TRUE(failed.tick(kT + 60s));
}

TEST(SyncClock, JumpOfMoreThanTwoMinutesIsDue) {
    SyncClock clock(kT);
    clock.finished(kT, true);
    EXPECT_FALSE(clock.tick(kT + 120s));  // exactly 120 s is no jump
    EXPECT_TRUE(clock.tick(kT + 241s));   // 121 s after the previous tick
    EXPECT_EQ(clock.last_tick, kT + 241s);
    EXPECT_FALSE(clock.tick(kT + 250s));
}

TEST(SyncClock, ClockGoingBackwardsIsDueOnlyByNextDue) {
    SyncClock clock(kT);
    clock.finished(kT, true);
    EXPECT_FALSE(clock.tick(kT - 1h));
    EXPECT_EQ(clock.last_tick, kT - 1h);  // recorded whatever follows
    EXPECT_FALSE(clock.tick(kT - 1h + 60s));
    EXPECT_TRUE(clock.tick(kT + 900s));  // a jump forward again
}

TEST(SyncClock, DueNowMakesTheNextTickDue) {
    SyncClock clock(kT);
    clock.finished(kT, true);
    EXPECT_FALSE(clock.tick(kT + 10s));
    clock.due_now(kT + 20s);
    EXPECT_TRUE(clock.tick(kT + 20s));
}

TEST(SyncRange, YesterdayTodayAndTomorrowInUtc) {
    struct Case {
        Instant now;
        year_month_day first;
    };
    for (const Case& c : {
             Case{at(2024y / March / 10, 8h), 2024y / March / 9},
             Case{at(2024y / March / 10), 2024y / March / 9},
             Case{at(2024y / March / 10, 24h - 1ns), 2024y / March / 9},
             // Month, leap-day and year ends.
             Case{at(2024y / March / 1, 12h), 2024y / February / 29},
             Case{at(2024y / February / 29, 23h + 59min + 59s), 2024y / February / 28},
             Case{at(2023y / March / 1), 2023y / February / 28},
             Case{at(2025y / January / 1), 2024y / December / 31},
             Case{at(2024y / December / 31, 23h + 59min + 59s), 2024y / December / 30},
         }) {
        auto r = qov::sync_range(c.now);
        EXPECT_EQ(r.start, at(c.first)) << qov::time::to_json_text(c.now);
        EXPECT_EQ(r.end - r.start, 72h) << qov::time::to_json_text(c.now);
        EXPECT_LE(r.start, c.now);
        EXPECT_LT(c.now, r.end);
    }
}

TEST(SyncRange, MidnightMovesTheWindowByOneWholeDay) {
    auto before = qov::sync_range(at(2024y / December / 31, 23h + 59min + 59s));
    auto after = qov::sync_range(at(2025y / January / 1));
    EXPECT_EQ(after.start - before.start, 24h);
    EXPECT_EQ(after.end, at(2025y / January / 3));
}

}  // namespace
