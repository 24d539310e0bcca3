// The recordings list and the upcoming-meeting plans.
#include "store/recordings.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/instants.h"

namespace fs = std::filesystem;
namespace st = qov::session_state;
using qov::meeting::Platform;
using qov::setup::Grant;
using qov::setup::Permission;

using qov::testing::at;

namespace {

// Builds a 30-minute meeting. It unwraps each parse, so every id, start and link passed in must be
// valid.
qov::Meeting meeting(const char* id, const char* title, const char* start, const char* link) {
    return *qov::Meeting::make(*qov::EventId::try_from(id), title, at(start),
                               at(start) + std::chrono::minutes(30), *qov::JoinUrl::parse(link));
}

const char* kMeet = "https://meet.google.com/abc-defg-hij";
const char* kZoom = "https://zoom.us/j/123456789";

// A folder file of size 100 with the given modified time.
qov::DiskFile disk(const char* path, const char* modified) {
    return {path, 100, at(modified)};
}

// Merges stored sessions with folder files. A session is listed only if it has an origin and is
// Saved with its file present, or Failed. A Failed session with a file on disk shows as
// Incomplete, and one without its file shows as Failed with no file. A folder file that no listed
// session claims is listed on its own, with its modified time as start and no platform. The
// ".qovmark-" temporary file and the live Recording state add nothing.
TEST(RecordingsList, SessionsAndFolderFiles) {
    const auto weekly = meeting("w", "Weekly", "2025-03-03T09:00:00Z", kMeet);
    const auto planning = meeting("p", "Planning", "2025-03-02T09:00:00Z", kZoom);
    const auto review = meeting("r", "Review", "2025-03-01T09:00:00Z", kZoom);
    const qov::Unscheduled huddle{"Slack huddle 10:00", at("2025-03-02T10:00:00Z"),
                                  Platform::Slack};
    const std::vector<qov::DiskFile> files = {
        disk("/r/weekly.mp4", "2025-03-03T09:40:00Z"),
        disk("/r/huddle (incomplete).mp4", "2025-03-02T10:20:00Z"),
        disk("/r/2025-02-01 1000 Imported.mp4", "2025-02-01T11:00:00Z"),
        disk("/r/orphan.mp4", "2025-01-01T08:00:00Z"),
        disk("/r/.qovmark-temp.mp4", "2025-03-04T00:00:00Z"),
    };
    const std::vector<qov::StoredSession> sessions = {
        {qov::SessionOrigin{weekly}, st::Saved{"/r/weekly.mp4"}},
        {qov::SessionOrigin{planning}, st::Saved{"/r/planning.mp4"}},  // file gone: not listed
        {qov::SessionOrigin{huddle},
         st::Failed{"stopped early", fs::path("/r/huddle (incomplete).mp4")}},
        {qov::SessionOrigin{review}, st::Failed{"the disk is full", fs::path("/r/review.mp4")}},
        {std::nullopt, st::Failed{"no file", std::nullopt}},             // no origin: not listed
        {std::nullopt, st::Failed{"gone", fs::path("/r/missing.mp4")}},  // no origin, no file
        {std::nullopt, st::Saved{"/r/orphan.mp4"}},                      // listed from its file
        {qov::SessionOrigin{weekly}, st::Recording{at("2025-03-03T09:01:00Z"), "/r/x.mp4"}},
    };
    const auto list = qov::recordings::recordings(sessions, files);
    using qov::recordings::Recording;
    namespace rs = qov::recording_status;
    // Newest start first: 03-03, 03-02, 03-01, 02-01, then 01-01. The date-and-time prefix
    // "2025-02-01 1000 " is dropped from the imported file's title.
    const std::vector<Recording> expected = {
        {rs::Saved{}, "Weekly", files[0], weekly.range.start, Platform::Meet},
        {rs::Incomplete{"stopped early"}, "Slack huddle 10:00", files[1], huddle.started_at,
         Platform::Slack},
        {rs::Failed{"the disk is full"}, "Review", std::nullopt, review.range.start,
         Platform::Zoom},
        {rs::Saved{}, "Imported", files[2], files[2].modified, std::nullopt},
        {rs::Saved{}, "orphan", files[3], files[3].modified, std::nullopt},
    };
    EXPECT_EQ(list, expected);
}

// "zulu" is one second later, so it comes first. The four equal starts are ordered by their title
// bytes, so "alpha" comes before "alpha two", and the title whose first byte is 0xC3 sorts after
// every ASCII title.
TEST(RecordingsList, EqualStartsOrderedByTitleBytes) {
    const std::vector<qov::DiskFile> files = {
        disk("/r/beta.mp4", "2025-03-01T09:00:00Z"),
        disk("/r/alpha two.mp4", "2025-03-01T09:00:00Z"),
        disk("/r/alpha.mp4", "2025-03-01T09:00:00Z"),
        disk("/r/zulu.mp4", "2025-03-01T09:00:01Z"),
        disk("/r/\xc3\xa9t\xc3\xa9.mp4", "2025-03-01T09:00:00Z"),
    };
    std::vector<std::string> titles;
    for (const auto& r : qov::recordings::recordings({}, files)) titles.push_back(r.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"zulu", "alpha", "alpha two", "beta",
                                                "\xc3\xa9t\xc3\xa9"}));
}

TEST(RecordingsList, StatusJson) {
    namespace rs = qov::recording_status;
    EXPECT_EQ(qov::json::write(qov::to_json(qov::RecordingStatus{rs::Saved{}})),
              R"({"kind":"saved"})");
    // An Incomplete status with no cause writes "unknown".
    EXPECT_EQ(qov::json::write(qov::to_json(qov::RecordingStatus{rs::Incomplete{"x"}})),
              R"({"kind":"incomplete","reason":"x","cause":"unknown"})");
    EXPECT_EQ(qov::json::write(qov::to_json(
                  qov::RecordingStatus{rs::Incomplete{"x", qov::StopCause::DiskFull}})),
              R"({"kind":"incomplete","reason":"x","cause":"diskFull"})");
    EXPECT_EQ(qov::json::write(qov::to_json(qov::RecordingStatus{rs::Failed{"y"}})),
              R"({"kind":"failed","reason":"y"})");
}

// Fills the four rows in a fixed order, each listing the platforms that need it. Accessibility is
// needed only by Zoom and Slack, and Chrome automation only by Meet.
qov::Permissions permissions(Grant screen, Grant mic, Grant access, Grant chrome) {
    qov::Permissions p;
    p.rows[0] = {Permission::ScreenRecording,
                 "",
                 "",
                 screen,
                 std::nullopt,
                 {Platform::Zoom, Platform::Meet, Platform::Slack}};
    p.rows[1] = {Permission::Microphone,
                 "",
                 "",
                 mic,
                 std::nullopt,
                 {Platform::Zoom, Platform::Meet, Platform::Slack}};
    p.rows[2] = {Permission::Accessibility,        "", "", access, std::nullopt,
                 {Platform::Zoom, Platform::Slack}};
    p.rows[3] = {Permission::ChromeAutomation, "", "", chrome, std::nullopt, {Platform::Meet}};
    return p;
}

// Maps each session state to a plan while the meeting is under way. Starting still shows as
// Watching, LeftWhileStarting as Saving, and Saved drops the meeting from the list.
TEST(Upcoming, PlansFollowTheSessionState) {
    const auto zoom = meeting("z", "Zoom one", "2025-03-01T09:00:00Z", kZoom);
    const auto meet = meeting("m", "Meet one", "2025-03-01T10:00:00Z", kMeet);
    const auto granted =
        permissions(Grant::Granted, Grant::Granted, Grant::Granted, Grant::Granted);
    struct Case {
        std::optional<qov::SessionState> state;
        std::optional<qov::Plan> plan;
    } cases[] = {
        {std::nullopt, qov::plan::WillRecord{}},
        {st::Scheduled{}, qov::plan::WillRecord{}},
        {st::Watching{}, qov::plan::Watching{}},
        {st::Starting{}, qov::plan::Watching{}},
        {st::Recording{at("2025-03-01T09:01:00Z"), "/r/a.mp4"}, qov::plan::Recording{}},
        {st::LeftWhileStarting{}, qov::plan::Saving{}},
        {st::Finalizing{"/r/a.mp4"}, qov::plan::Saving{}},
        {st::Missed{}, qov::plan::Missed{}},
        {st::Saved{"/r/a.mp4"}, std::nullopt},
        {st::Failed{"x", std::nullopt}, qov::plan::Failed{"x"}},
    };
    // During the meeting (09:00 to 09:30).
    const auto now = at("2025-03-01T09:10:00Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state ? qov::diagnostic(*c.state) : "none");
        auto out = qov::recordings::upcoming({{zoom, c.state}}, granted, now);
        if (c.plan) {
            EXPECT_EQ(out, (std::vector<qov::Upcoming>{{zoom, *c.plan}}));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }

    // Blocked by the first missing permission of the meeting's own platform, in input order.
    const auto no_chrome =
        permissions(Grant::Granted, Grant::Granted, Grant::Granted, Grant::Denied);
    // Only Meet needs Chrome automation, so Meet is blocked while Zoom will still record, and the
    // output keeps the input order.
    EXPECT_EQ(
        qov::recordings::upcoming({{meet, std::nullopt}, {zoom, std::nullopt}}, no_chrome, now),
        (std::vector<qov::Upcoming>{{meet, qov::plan::Blocked{Permission::ChromeAutomation}},
                                    {zoom, qov::plan::WillRecord{}}}));
    // Zoom needs both the microphone and accessibility. NotDetermined counts as missing, and the
    // microphone comes first in the rows, so it is the one named.
    const auto undetermined =
        permissions(Grant::Granted, Grant::NotDetermined, Grant::Denied, Grant::Granted);
    EXPECT_EQ(qov::recordings::upcoming({{zoom, st::Scheduled{}}}, undetermined, now),
              (std::vector<qov::Upcoming>{{zoom, qov::plan::Blocked{Permission::Microphone}}}));
}

// A failure is shown from before the start up to the end, exclusive. At 09:29:59.999999999 it is
// still shown; at exactly 09:30:00 it is gone.
TEST(Upcoming, AFailureIsToldUntilTheMeetingEnds) {
    // 09:00 to 09:30.
    const auto zoom = meeting("z", "Zoom one", "2025-03-01T09:00:00Z", kZoom);
    const auto granted =
        permissions(Grant::Granted, Grant::Granted, Grant::Granted, Grant::Granted);
    const st::Failed failed{"the recording could not be written: No space left on device",
                            "/r/a (incomplete).mp4"};
    struct Row {
        const char* now;
        bool told;
    } rows[] = {
        {"2025-03-01T08:58:00Z", true},
        {"2025-03-01T09:29:59.999999999Z", true},
        {"2025-03-01T09:30:00Z", false},
        {"2025-03-01T11:00:00Z", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.now);
        auto out = qov::recordings::upcoming({{zoom, failed}}, granted, at(row.now));
        if (row.told) {
            EXPECT_EQ(out, (std::vector<qov::Upcoming>{{zoom, qov::plan::Failed{failed.reason}}}));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(Upcoming, PlanJson) {
    struct Case {
        qov::Plan plan;
        const char* json;
    } cases[] = {
        {qov::plan::WillRecord{}, R"({"kind":"willRecord"})"},
        {qov::plan::Watching{}, R"({"kind":"watching"})"},
        {qov::plan::Recording{}, R"({"kind":"recording"})"},
        {qov::plan::Saving{}, R"({"kind":"saving"})"},
        {qov::plan::Missed{}, R"({"kind":"missed"})"},
        {qov::plan::Blocked{Permission::Microphone},
         R"({"kind":"blocked","permission":"microphone"})"},
        {qov::plan::Blocked{Permission::ChromeAutomation},
         R"({"kind":"blocked","permission":"chromeAutomation"})"},
        {qov::plan::Failed{"screen capture failed"},
         R"({"kind":"failed","reason":"screen capture failed"})"},
    };
    // Plan kinds and permission names are written in camelCase.
    for (const auto& c : cases) EXPECT_EQ(qov::json::write(qov::to_json(c.plan)), c.json);
}

}  // namespace
