#include "core/meeting.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/json.h"
#include "testing/instants.h"

namespace {

using namespace std::chrono;
using qov::Instant;

using qov::testing::utc;

qov::JoinUrl join(std::string_view text) {
    auto url = qov::JoinUrl::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

qov::EventId event(std::string text) {
    return *qov::EventId::try_from(std::move(text));
}

// --- join links -------------------------------------------------------------------------------

struct LinkCase {
    const char* input;
    std::optional<std::string> code;  // room code when accepted
    const char* error = nullptr;      // refusal text, or null when accepted
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

constexpr const char* kNotMeeting = "not a Zoom meeting or Google Meet room URL";
constexpr const char* kNotHttp = "not an http or https URL";

class JoinLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(JoinLinks, AcceptOrRefuse) {
    const LinkCase& c = GetParam();
    auto url = qov::JoinUrl::parse(c.input);
    if (c.error != nullptr) {
        ASSERT_FALSE(url.has_value()) << url->text();
        EXPECT_EQ(url.error().display(), c.error);
    } else {
        ASSERT_TRUE(url.has_value()) << url.error().display();
        EXPECT_EQ(url->meet_code(), c.code);
    }
}

const LinkCase kLinks[] = {
    // Meet rooms: ten letters, hyphens anywhere, decoded and lower-cased first.
    {"https://meet.google.com/abc-defg-hij", "abcdefghij"},
    {"https://meet.google.com/ABC-DEFG-HIJ?authuser=1", "abcdefghij"},
    {"https://meet.google.com/%61bc-defg-hij", "abcdefghij"},
    {"https://meet.google.com/--abcdefghij--/more", "abcdefghij"},
    {"https://meet.google.com//abc-defg-hij", "abcdefghij"},
    {"https://MEET.google.com/abc-defg-hij", "abcdefghij"},
    {"http://meet.google.com/abc-defg-hij", "abcdefghij"},
    {"https://meet.google.com/abc-defg-hij/../xyz-wvut-srq", "xyzwvutsrq"},
    {"https://meet.google.com/lookup/Team-Sync", "lookup/team-sync"},
    {"https://meet.google.com/lookup/%C3%89quipe", "lookup/\xC3\xA9quipe"},
    {"https://meet.google.com/abc-defg-hi", std::nullopt, kNotMeeting},
    {"https://meet.google.com/abc-defg-hijk", std::nullopt, kNotMeeting},
    {"https://meet.google.com/abc-defg-hi1", std::nullopt, kNotMeeting},
    {"https://meet.google.com/abc_defg_hij", std::nullopt, kNotMeeting},
    {"https://meet.google.com", std::nullopt, kNotMeeting},
    {"https://meet.google.com/", std::nullopt, kNotMeeting},
    {"https://meet.google.com/lookup", std::nullopt, kNotMeeting},
    {"https://meet.google.com./abc-defg-hij", std::nullopt, kNotMeeting},
    {"https://other.google.com/abc-defg-hij", std::nullopt, kNotMeeting},
    // Zoom: "j" with digits or "my" with anything, on the domain or a subdomain.
    {"https://zoom.us/j/123456789", std::nullopt},
    {"https://us02web.zoom.us/j/85512345678?pwd=abc#success", std::nullopt},
    {"https://zoom.us/J/%31%32", std::nullopt},
    {"https://zoom.us/j/123/extra", std::nullopt},
    {"https://company.zoom.us/my/anything.at-all", std::nullopt},
    {"https://zoom.us/j/12a3", std::nullopt, kNotMeeting},
    {"https://zoom.us/j", std::nullopt, kNotMeeting},
    {"https://zoom.us/my", std::nullopt, kNotMeeting},
    {"https://zoom.us/s/123", std::nullopt, kNotMeeting},
    {"https://notzoom.us/j/123", std::nullopt, kNotMeeting},
    {"https://zoom.us./j/123", std::nullopt, kNotMeeting},
    {"https://a..zoom.us/j/123", std::nullopt, kNotMeeting},
    {"https://zoom.us.evil.com/j/123", std::nullopt, kNotMeeting},
    {"https://meet.google.com/j/123", std::nullopt, kNotMeeting},
    {"http://[::1]/j/123", std::nullopt, kNotMeeting},
    {"https://example.com/", std::nullopt, kNotMeeting},
    // Not http at all.
    {"ftp://zoom.us/j/123", std::nullopt, kNotHttp},
    {"mailto:someone@zoom.us", std::nullopt, kNotHttp},
    {"zoom.us/j/123", std::nullopt, "not a URL: relative URL without a base"},
    {"https://zoom.us:99999/j/1", std::nullopt, "not a URL: port number out of range"},
};

INSTANTIATE_TEST_SUITE_P(Table, JoinLinks, ::testing::ValuesIn(kLinks));

TEST(JoinUrl, KeepsTheNormalisedUrlWithQueryAndFragment) {
    auto url = join("  HTTPS://US02WEB.Zoom.US:443/j/855?pwd=a b#success");
    EXPECT_EQ(url.text(), "https://us02web.zoom.us/j/855?pwd=a%20b#success");
    EXPECT_EQ(url.url().host, "us02web.zoom.us");
    EXPECT_EQ(qov::json::write(qov::to_json(url)),
              "\"https://us02web.zoom.us/j/855?pwd=a%20b#success\"");
}

TEST(JoinUrl, EqualityIsByTextAndRoomCode) {
    EXPECT_EQ(join("https://meet.google.com/abc-defg-hij"),
              join("https://MEET.google.com/abc-defg-hij"));
    // Same room, different text.
    EXPECT_NE(join("https://meet.google.com/abc-defg-hij"),
              join("https://meet.google.com/abcdefghij"));
}

TEST(JoinUrl, ZoomHostRule) {
    EXPECT_TRUE(qov::is_zoom_host("zoom.us"));
    EXPECT_TRUE(qov::is_zoom_host("us02web.zoom.us"));
    EXPECT_FALSE(qov::is_zoom_host("notzoom.us"));
    EXPECT_FALSE(qov::is_zoom_host("zoom.us.example"));
    EXPECT_FALSE(qov::is_zoom_host(""));
}

TEST(JoinUrl, OptionalReaderParsesAndRefuses) {
    auto none = qov::optional_join_url_from_json(nullptr, "hold", "room");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto some = qov::optional_join_url_from_json("https://zoom.us/j/1", "hold", "room");
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ((*some)->text(), "https://zoom.us/j/1");

    auto refused = qov::optional_join_url_from_json("https://example.com/", "hold", "room");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kNotMeeting);

    auto wrong_type = qov::optional_join_url_from_json(5, "hold", "room");
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_EQ(wrong_type.error().message, "hold: member \"room\" must be a string, not an integer");
}

// --- platforms, event ids, attendees --------------------------------------------------------

TEST(Platform, JsonNamesRoundTrip) {
    using qov::meeting::Platform;
    for (auto [p, name, diag] :
         {std::tuple{Platform::Zoom, "zoom", "Zoom"}, std::tuple{Platform::Meet, "meet", "Meet"},
          std::tuple{Platform::Slack, "slack", "Slack"}}) {
        EXPECT_EQ(qov::meeting::to_json(p), name);
        EXPECT_EQ(qov::meeting::diagnostic_name(p), diag);
        EXPECT_EQ(qov::meeting::platform_from_json(name, "r", "platform"), p);
    }
    auto bad = qov::meeting::platform_from_json("Zoom", "r", "platform");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "r: member \"platform\" must be \"zoom\", \"meet\" or \"slack\"");
}

TEST(EventIdTest, RefusesEmptyText) {
    auto empty = qov::EventId::try_from("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "event id is empty");

    auto id = qov::EventId::try_from("abc_123");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->display(), "abc_123");
    EXPECT_EQ(std::hash<qov::EventId>{}(*id), std::hash<std::string>{}("abc_123"));

    EXPECT_EQ(qov::to_json(*id), "abc_123");
    auto read = qov::event_id_from_json("", "meeting", "id");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "event id is empty");
}

TEST(AttendeeTest, JsonForms) {
    std::vector<qov::Attendee> list = {{"a@example.com", "Ann"}, {"b@example.com", std::nullopt}};
    const std::string text = qov::json::write(qov::to_json(list));
    EXPECT_EQ(text,
              R"([{"name":"Ann","email":"a@example.com"},{"name":null,"email":"b@example.com"}])");
    auto back = qov::attendees_from_json(*qov::json::parse(text, "attendees"), "attendees", "");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, list);

    // A missing name reads as none; unknown members are ignored.
    auto doc =
        qov::json::parse(R"({"email":"c@example.com","responseStatus":"accepted"})", "attendee");
    auto one = qov::attendee_from_json(*doc, "attendee", "");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (qov::Attendee{"c@example.com", std::nullopt}));
    EXPECT_EQ(qov::json::write(qov::to_json(*one)), R"({"name":null,"email":"c@example.com"})");

    auto missing =
        qov::attendees_from_json(*qov::json::parse(R"([{"name":"x"}])", "a"), "attendees", "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "attendees: missing member \"[0].email\"");

    auto not_list = qov::attendees_from_json(*qov::json::parse("{}", "a"), "attendees", "");
    ASSERT_FALSE(not_list.has_value());
    EXPECT_EQ(not_list.error().message, "attendees must be an array, not an object");
}

// --- meetings and ranges ----------------------------------------------------------------------

TEST(MeetingTest, EndMayEqualStartButNotPrecedeIt) {
    const Instant start = utc(sys_days{2026y / 3 / 4}, 9h);
    auto zero =
        qov::Meeting::make(event("e1"), "Standup", start, start, join("https://zoom.us/j/1"));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->range.start, start);
    EXPECT_EQ(zero->range.end, start);
    EXPECT_EQ(zero->title, "Standup");
    EXPECT_TRUE(zero->attendees.empty());
    EXPECT_EQ(zero->id.text(), "e1");

    auto backwards =
        qov::Meeting::make(event("e1"), "x", start, start - 1ns, join("https://zoom.us/j/1"));
    ASSERT_FALSE(backwards.has_value());
    EXPECT_EQ(backwards.error().display(), "meeting ends before it starts");
}

TEST(TimeRangeTest, MustNotBeEmpty) {
    const Instant t = utc(sys_days{2026y / 3 / 4});
    EXPECT_FALSE(qov::TimeRange::make(t, t).has_value());
    EXPECT_EQ(qov::TimeRange::make(t, t - 1ns).error().display(), "meeting ends before it starts");
    auto ok = qov::TimeRange::make(t, t + 1ns);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->end, t + 1ns);
}

const date::time_zone* zone(const char* name) {
    return date::locate_zone(name);
}

struct DayCase {
    const char* zone;
    year_month_day date;
    Instant start;  // expected UTC start of the date
    const char* why;
};

void PrintTo(const DayCase& c, std::ostream* os) {
    *os << c.zone << " " << c.why;
}

class StartOfDay : public ::testing::TestWithParam<DayCase> {};

TEST_P(StartOfDay, FirstExistingEarlyHour) {
    const DayCase& c = GetParam();
    EXPECT_EQ(qov::start_of_day(c.date, zone(c.zone)), c.start)
        << qov::time::to_json_text(qov::start_of_day(c.date, zone(c.zone)));
}

const DayCase kDays[] = {
    {"UTC", 2026y / 1 / 1, utc(sys_days{2026y / 1 / 1}), "plain"},
    {"Europe/Berlin", 2026y / 3 / 29, utc(sys_days{2026y / 3 / 28}, 23h), "clocks change at 02:00"},
    // Clocks jump from 00:00 to 01:00 (-04 to -03).
    {"America/Santiago", 2023y / 9 / 3, utc(sys_days{2023y / 9 / 3}, 4h), "skipped midnight"},
    {"America/Santiago", 2023y / 9 / 2, utc(sys_days{2023y / 9 / 2}, 4h), "day before the skip"},
    {"America/Havana", 2023y / 3 / 12, utc(sys_days{2023y / 3 / 12}, 5h), "skipped midnight"},
    // Clocks go back from 01:00 to 00:00 (-04 to -05): midnight happens twice, the first counts.
    {"America/Havana", 2023y / 11 / 5, utc(sys_days{2023y / 11 / 5}, 4h), "repeated midnight"},
    {"America/Havana", 2023y / 11 / 6, utc(sys_days{2023y / 11 / 6}, 5h), "day after the repeat"},
    // Clocks jump from 00:00 to 01:00 (+02 to +03), and go back from 00:00 to 23:00.
    {"Asia/Beirut", 2022y / 3 / 27, utc(sys_days{2022y / 3 / 26}, 22h), "skipped midnight"},
    {"Asia/Beirut", 2022y / 10 / 30, utc(sys_days{2022y / 10 / 29}, 22h),
     "after the repeated hour"},
    // The whole of 30 December 2011 was skipped: the date's 00:00 read as UTC.
    {"Pacific/Apia", 2011y / 12 / 30, utc(sys_days{2011y / 12 / 30}), "skipped day"},
};

INSTANTIATE_TEST_SUITE_P(Zones, StartOfDay, ::testing::ValuesIn(kDays));

TEST(DayOf, UtcDays) {
    const Instant late = utc(sys_days{2025y / 12 / 31}, 23h + 59min + 59s + 999999999ns);
    EXPECT_EQ(qov::TimeRange::day_of_utc(late),
              (qov::TimeRange{utc(sys_days{2025y / 12 / 31}), utc(sys_days{2026y / 1 / 1})}));
    const Instant midnight = utc(sys_days{2026y / 1 / 1});
    EXPECT_EQ(qov::TimeRange::day_of_utc(midnight).start, midnight);
    EXPECT_EQ(qov::TimeRange::day_of(midnight, zone("UTC")), qov::TimeRange::day_of_utc(midnight));
}

TEST(DayOf, LocalDaysAcrossYearEndAndClockChanges) {
    const auto* berlin = zone("Europe/Berlin");
    // 23:59:59 local on 31 December (+01) ends at the start of 1 January.
    auto last = qov::TimeRange::day_of(utc(sys_days{2025y / 12 / 31}, 22h + 59min + 59s), berlin);
    EXPECT_EQ(last, (qov::TimeRange{utc(sys_days{2025y / 12 / 30}, 23h),
                                    utc(sys_days{2025y / 12 / 31}, 23h)}));
    // Exactly local midnight begins its own day.
    auto first = qov::TimeRange::day_of(utc(sys_days{2025y / 12 / 31}, 23h), berlin);
    EXPECT_EQ(first.start, utc(sys_days{2025y / 12 / 31}, 23h));

    // The Saturday before Santiago's skipped midnight lasts 24 hours: the Sunday begins at
    // 01:00, the very instant at which the clocks jump.
    const auto* santiago = zone("America/Santiago");
    auto short_day = qov::TimeRange::day_of(utc(sys_days{2023y / 9 / 2}, 16h), santiago);
    EXPECT_EQ(short_day,
              (qov::TimeRange{utc(sys_days{2023y / 9 / 2}, 4h), utc(sys_days{2023y / 9 / 3}, 4h)}));

    // In Havana the second 00:30 of 5 November still belongs to that 25-hour day.
    const auto* havana = zone("America/Havana");
    auto long_day = qov::TimeRange::day_of(utc(sys_days{2023y / 11 / 5}, 5h + 30min), havana);
    EXPECT_EQ(long_day, (qov::TimeRange{utc(sys_days{2023y / 11 / 5}, 4h),
                                        utc(sys_days{2023y / 11 / 6}, 5h)}));
    EXPECT_EQ(long_day.end - long_day.start, 25h);
}

TEST(DayOf, SaturatesAtTheEndOfTime) {
    const Instant last = Instant::max();
    auto day = qov::TimeRange::day_of_utc(last);
    EXPECT_EQ(day.start, utc(sys_days{2262y / 4 / 11}));
    EXPECT_EQ(day.end, Instant::max());
    auto first = qov::TimeRange::day_of(Instant::min(), zone("America/Havana"));
    EXPECT_EQ(first.start, Instant::min());
    EXPECT_LT(first.start, first.end);
}

}  // namespace
