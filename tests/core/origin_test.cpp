#include "core/origin.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/instants.h"

namespace {

using namespace std::chrono;
using qov::Instant;
using qov::meeting::Platform;

using qov::testing::utc;

TEST(UnscheduledTest, TitleIsPlatformAndLocalTime) {
    const auto* berlin = date::locate_zone("Europe/Berlin");
    // 09:05:59.9 local (+02 in summer).
    const Instant at = utc(sys_days{2026y / 7 / 1}, 7h + 5min + 59s + 900ms);
    auto call = qov::Unscheduled::make(Platform::Slack, at, berlin);
    EXPECT_EQ(call.title, "Slack huddle 09:05");
    EXPECT_EQ(call.started_at, at);
    EXPECT_EQ(call.platform, Platform::Slack);

    // Local midnight, which in UTC is still the previous day.
    const Instant midnight = utc(sys_days{2026y / 6 / 30}, 22h);
    EXPECT_EQ(qov::Unscheduled::make(Platform::Zoom, midnight, berlin).title, "Zoom call 00:00");
    const Instant late = utc(sys_days{2026y / 1 / 1}, 22h + 59min);
    EXPECT_EQ(qov::Unscheduled::make(Platform::Meet, late, berlin).title, "Meet call 23:59");
}

TEST(UnscheduledTest, TimesBeforeTheEpochFormatCorrectly) {
    const auto* utc_zone = date::locate_zone("UTC");
    const Instant before = utc(sys_days{1969y / 12 / 31}, 23h + 30min + 15s);
    EXPECT_EQ(qov::Unscheduled::make(Platform::Zoom, before, utc_zone).title, "Zoom call 23:30");
}

TEST(SessionOriginTest, IdOfEachOrigin) {
    auto url = qov::JoinUrl::parse("https://meet.google.com/abc-defg-hij");
    ASSERT_TRUE(url.has_value());
    const Instant start = utc(sys_days{2026y / 7 / 1}, 9h);
    auto meeting =
        qov::Meeting::make(*qov::EventId::try_from("evt-1"), "Planning", start, start + 1h, *url);
    ASSERT_TRUE(meeting.has_value());

    qov::SessionOrigin scheduled{*meeting};
    EXPECT_EQ(scheduled.id(), qov::SessionId{qov::session_id::Scheduled{meeting->id}});

    qov::SessionOrigin unscheduled{qov::Unscheduled{"Slack huddle 09:00", start, Platform::Slack}};
    EXPECT_EQ(unscheduled.id(),
              qov::SessionId{(qov::session_id::Unscheduled{Platform::Slack, start})});
    EXPECT_EQ(qov::json::write(qov::to_json(unscheduled.id())),
              R"({"unscheduled":{"platform":"slack","startedAt":"2026-07-01T09:00:00Z"}})");
}

}  // namespace
