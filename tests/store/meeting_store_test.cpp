// Meetings, sessions, settings and holds in the local store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.h"
#include "store/store.h"
#include "testing/instants.h"
#include "testing/store_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = qov::session_state;

using qov::testing::at;

namespace {

qov::EventId eid(const std::string& id) {
    return *qov::EventId::try_from(id);
}

qov::Meeting meeting(const std::string& id, const char* start, const char* end,
                     std::string title = "Sync",
                     const char* link = "https://meet.google.com/abc-defg-hij") {
    auto m = qov::Meeting::make(eid(id), std::move(title), at(start), at(end),
                                *qov::JoinUrl::parse(link));
    return *m;
}

qov::TimeRange day() {
    return {at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")};
}

class MeetingStore : public qov::testing::StoreTest {};

TEST_F(MeetingStore, UpsertCountsInsertsUpdatesAndDeletes) {
    std::vector<qov::Meeting> list = {meeting("a", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z"),
                                      meeting("b", "2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z"),
                                      meeting("c", "2025-03-01T11:00:00Z", "2025-03-01T11:30:00Z")};
    list[1].attendees = {{"ann@example.com", "Ann"}, {"bob@example.com", std::nullopt}};
    EXPECT_EQ(*store().upsert_meetings(day(), list), (qov::UpsertCounts{3, 0, 0}));
    EXPECT_EQ(*store().upsert_meetings(day(), list), (qov::UpsertCounts{0, 0, 0}));

    list[0].title = "Renamed";
    EXPECT_EQ(*store().upsert_meetings(day(), list), (qov::UpsertCounts{0, 1, 0}));
    list[2].attendees.push_back({"cat@example.com", std::nullopt});
    EXPECT_EQ(*store().upsert_meetings(day(), list), (qov::UpsertCounts{0, 1, 0}));

    auto stored = store().meetings(day());
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, list);

    // Dropping meetings leaves their sessions alone.
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{list[0]}, st::Missed{},
                                        at("2025-03-01T09:20:00Z")));
    EXPECT_EQ(*store().upsert_meetings(day(), {}), (qov::UpsertCounts{0, 0, 3}));
    EXPECT_TRUE(store().meetings(day())->empty());
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

TEST_F(MeetingStore, UpsertLeavesMeetingsOutsideItsRange) {
    auto next_day = qov::TimeRange{at("2025-03-02T00:00:00Z"), at("2025-03-03T00:00:00Z")};
    ASSERT_TRUE(store().upsert_meetings(
        next_day, {meeting("later", "2025-03-02T09:00:00Z", "2025-03-02T10:00:00Z")}));
    EXPECT_EQ(*store().upsert_meetings(day(), {}), (qov::UpsertCounts{0, 0, 0}));
    EXPECT_EQ(store().meetings(next_day)->size(), 1u);
}

TEST_F(MeetingStore, RangeBoundaries) {
    struct Case {
        const char* start;
        const char* end;
        bool inside;
    } cases[] = {
        {"2025-02-28T23:00:00Z", "2025-03-01T00:00:00Z", false},  // ends at the range's start
        {"2025-03-01T00:00:00Z", "2025-03-01T00:00:00Z", true},   // zero length at the start
        {"2025-02-28T23:00:00Z", "2025-03-01T00:00:00.000000001Z", true},
        {"2025-03-01T23:59:59.999999999Z", "2025-03-02T01:00:00Z", true},
        {"2025-03-02T00:00:00Z", "2025-03-02T01:00:00Z", false},  // starts at the range's end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
        auto m = meeting("m", c.start, c.end);
        auto r = store().upsert_meetings(day(), {m});
        if (c.inside) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*store().meetings(day()), std::vector{m});
            ASSERT_TRUE(store().upsert_meetings(day(), {}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "meeting m is outside the upserted range");
        }
    }
    // The read side uses the same predicate: a meeting stored for the day before that ends at
    // this day's start is not one of this day's.
    auto before = qov::TimeRange{at("2025-02-28T00:00:00Z"), at("2025-03-01T00:00:00Z")};
    ASSERT_TRUE(store().upsert_meetings(
        before, {meeting("b", "2025-02-28T23:00:00Z", "2025-03-01T00:00:00Z")}));
    EXPECT_TRUE(store().meetings(day())->empty());
    EXPECT_EQ(store().meetings(before)->size(), 1u);
}

TEST_F(MeetingStore, DuplicateEventIdRefusedWithNothingWritten) {
    auto m = meeting("dup", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z");
    auto r = store().upsert_meetings(
        day(), {meeting("x", "2025-03-01T08:00:00Z", "2025-03-01T08:30:00Z"), m, m});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "meeting dup appears more than once");
    EXPECT_EQ(count("SELECT count(*) FROM meetings"), 0);
}

TEST_F(MeetingStore, OrderedByStartThenEventId) {
    ASSERT_TRUE(store().upsert_meetings(
        day(), {meeting("b", "2025-03-01T09:00:00Z", "2025-03-01T10:00:00Z"),
                meeting("c", "2025-03-01T08:00:00Z", "2025-03-01T10:00:00Z"),
                meeting("a", "2025-03-01T09:00:00Z", "2025-03-01T09:10:00Z")}));
    auto stored = store().meetings(day());
    ASSERT_TRUE(stored);
    std::vector<std::string> ids;
    for (const auto& m : *stored) ids.push_back(m.id.text());
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(MeetingStore, InvalidStoredJoinLinkIsSkippedAndCountsAsChanged) {
    auto m = meeting("m", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z");
    ASSERT_TRUE(store().upsert_meetings(day(), {m}));
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{m}, st::Watching{}, at("2025-03-01T08:55:00Z")));
    exec("UPDATE meetings SET join_url = 'https://example.com/x'");

    EXPECT_TRUE(store().meetings(day())->empty());
    EXPECT_TRUE(store().meetings_with_sessions(day())->empty());
    auto sessions = store().sessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_FALSE((*sessions)[0].origin);
    EXPECT_EQ((*sessions)[0].state, qov::SessionState{st::Watching{}});

    EXPECT_EQ(*store().upsert_meetings(day(), {m}), (qov::UpsertCounts{0, 1, 0}));
    EXPECT_EQ(*store().meetings(day()), std::vector{m});
}

TEST_F(MeetingStore, CorruptMeetingRowsFailReadsAndRollBackUpserts) {
    auto m = meeting("m", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z");
    ASSERT_TRUE(store().upsert_meetings(day(), {m}));
    struct Case {
        const char* sql;
        const char* prefix;
    } cases[] = {
        {"UPDATE meetings SET start = '2025-03-01 09:00:00'", "stored row for m is invalid: "},
        {"UPDATE meetings SET attendees = '{}'", "stored row for m is invalid: "},
        {"UPDATE meetings SET end = '2025-03-01T08:00:00.000000000Z'",
         "stored row for m is invalid: meeting ends before it starts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        exec("SAVEPOINT s");
        exec(c.sql);
        auto read = store().meetings({at("2025-03-01T00:00:00Z"), at("2025-03-03T00:00:00Z")});
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().display().starts_with(c.prefix)) << read.error().display();
        EXPECT_TRUE(read.error().is<qov::store_error::CorruptRow>());
        exec("ROLLBACK TO s");
        exec("RELEASE s");
    }

    exec("UPDATE meetings SET attendees = 'not json'");
    auto other = meeting("n", "2025-03-01T12:00:00Z", "2025-03-01T12:30:00Z");
    auto r = store().upsert_meetings(day(), {other, m});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qov::store_error::CorruptRow>());
    EXPECT_EQ(count("SELECT count(*) FROM meetings WHERE event_id = 'n'"), 0);
}

TEST_F(MeetingStore, MeetingsWithSessionsJoinTheirStates) {
    auto a = meeting("a", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z");
    auto b = meeting("b", "2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z");
    ASSERT_TRUE(store().upsert_meetings(day(), {a, b}));
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{b}, st::Missed{}, at("2025-03-01T10:20:00Z")));
    auto rows = store().meetings_with_sessions(day());
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (qov::MeetingWithSession{a, std::nullopt}));
    EXPECT_EQ((*rows)[1], (qov::MeetingWithSession{b, qov::SessionState{st::Missed{}}}));

    exec("UPDATE sessions SET state = '{\"kind\":\"Nope\"}'");
    auto bad = store().meetings_with_sessions(day());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("stored row for b is invalid: "))
        << bad.error().display();
}

TEST_F(MeetingStore, SessionsScheduledThenUnscheduled) {
    auto m = meeting("m", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z", "Planning",
                     "https://zoom.us/j/123456789");
    ASSERT_TRUE(store().upsert_meetings(day(), {m}));
    qov::Unscheduled late{"Slack huddle 11:00", at("2025-03-01T11:00:00Z"),
                          qov::meeting::Platform::Slack};
    qov::Unscheduled early{"Zoom call 10:00", at("2025-03-01T10:00:00Z"),
                           qov::meeting::Platform::Zoom};
    const qov::Instant now = at("2025-03-01T12:00:00Z");
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{late}, st::Missed{}, now));
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{early}, st::Watching{}, now));
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Watching{}, now));
    // A scheduled session whose meeting is gone keeps its state without an origin.
    ASSERT_TRUE(
        store().save_session_state(qov::session_id::Scheduled{eid("gone")}, st::Missed{}, now));

    auto sessions = store().sessions();
    ASSERT_TRUE(sessions) << sessions.error().display();
    ASSERT_EQ(sessions->size(), 4u);
    std::vector<qov::StoredSession> scheduled(sessions->begin(), sessions->begin() + 2);
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(),
                        qov::StoredSession{qov::SessionOrigin{m}, st::Watching{}}),
              scheduled.end());
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(),
                        qov::StoredSession{std::nullopt, st::Missed{}}),
              scheduled.end());
    EXPECT_EQ((*sessions)[2], (qov::StoredSession{qov::SessionOrigin{early}, st::Watching{}}));
    EXPECT_EQ((*sessions)[3], (qov::StoredSession{qov::SessionOrigin{late}, st::Missed{}}));

    EXPECT_EQ(*store().session(m.id), qov::SessionState{st::Watching{}});
    EXPECT_EQ(*store().session(eid("none")), std::nullopt);
}

TEST_F(MeetingStore, UnscheduledRowKeepsItsFirstTitle) {
    qov::Unscheduled call{"Slack huddle 09:05", at("2025-03-01T09:05:00Z"),
                          qov::meeting::Platform::Slack};
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{call}, st::Watching{}, call.started_at));
    auto renamed = call;
    renamed.title = "Another title";
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{renamed}, st::Missed{}, call.started_at));
    auto sessions = store().sessions();
    ASSERT_TRUE(sessions);
    EXPECT_EQ(*sessions, (std::vector{qov::StoredSession{qov::SessionOrigin{call}, st::Missed{}}}));
}

TEST_F(MeetingStore, ScheduledRowWithAnEmptyEventIdHasNoOrigin) {
    exec("INSERT INTO sessions VALUES ('', '{\"kind\":\"Missed\"}')");
    auto sessions = store().sessions();
    ASSERT_TRUE(sessions) << sessions.error().display();
    EXPECT_EQ(*sessions, (std::vector{qov::StoredSession{std::nullopt, st::Missed{}}}));

    // Entries carry ids, so that row is left out and the others still come back.
    exec("INSERT INTO sessions VALUES ('kept', '{\"kind\":\"Missed\"}')");
    qov::log::Capture capture;
    auto entries = store().session_entries();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].id, qov::SessionId{qov::session_id::Scheduled{eid("kept")}});
    EXPECT_TRUE(capture.contains("stored session without an event id is skipped"));
}

TEST_F(MeetingStore, CorruptUnscheduledRows) {
    struct Case {
        const char* platform;
        const char* started_at;
        const char* state;
        const char* expected;
    } cases[] = {
        {"teams", "2025-03-01T09:00:00.000000000Z", "{\"kind\":\"Missed\"}",
         "stored row for teams at 2025-03-01T09:00:00.000000000Z is invalid: unknown platform"},
        {"zoom", "yesterday", "{\"kind\":\"Missed\"}",
         "stored row for zoom at yesterday is invalid: "},
        {"slack", "2025-03-01T09:00:00Z", "{",
         "stored row for slack at 2025-03-01T09:00:00Z is invalid: "},
    };
    // Beside each, a readable row of each kind, which stays listed.
    exec(
        "INSERT INTO unscheduled_sessions VALUES ('zoom', '2025-03-02T09:00:00.000000000Z', "
        "'kept', '{\"kind\":\"Missed\"}')");
    exec("INSERT INTO sessions VALUES ('e', '{\"kind\":\"Watching\"}')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        exec("DELETE FROM unscheduled_sessions WHERE title = 't'");
        exec(std::string("INSERT INTO unscheduled_sessions VALUES ('") + c.platform + "', '" +
             c.started_at + "', 't', '" + c.state + "')");
        qov::Unreadable unreadable;
        auto r = store().sessions(&unreadable);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].state, qov::SessionState{st::Watching{}});
        EXPECT_EQ((*r)[1].state, qov::SessionState{st::Missed{}});
        ASSERT_EQ(unreadable.size(), 1u);
        EXPECT_TRUE(unreadable[0].display().starts_with(c.expected)) << unreadable[0].display();
        EXPECT_EQ(store().session_entries()->size(), 2u);
    }
}

// Every state reads back as it was saved, and a stored text that only resembles a written one
// is read, or refused, by the JSON reader as any other.
TEST_F(MeetingStore, EveryStateReadsBackAndOtherTextsAreParsed) {
    const qov::Instant start = at("2025-03-01T09:05:00Z");
    const std::vector<qov::SessionState> states = {
        st::Scheduled{},
        st::Watching{},
        st::Missed{},
        st::Starting{},
        st::LeftWhileStarting{},
        st::Recording{start, "/r/a.mp4"},
        st::Finalizing{"/r/a.mp4"},
        st::Saved{"/r/a.mp4"},
        st::Failed{"the capture stopped", std::nullopt},
    };
    for (const auto& state : states) {
        ASSERT_TRUE(store().save_session_state(qov::session_id::Scheduled{eid("e")}, state, start));
        EXPECT_EQ(*store().session(eid("e")), state);
        auto sessions = store().sessions();
        ASSERT_TRUE(sessions) << sessions.error().display();
        EXPECT_EQ(*sessions, (std::vector{qov::StoredSession{std::nullopt, state}}));
    }

    struct Case {
        const char* text;
        std::optional<qov::SessionState> read;  // none: the row is refused
    } cases[] = {
        {R"({ "kind" : "Missed" })", st::Missed{}},
        {R"({"kind":"Missed","path":"/r/a.mp4"})", st::Missed{}},
        {R"({"kind":"missed"})", std::nullopt},
        {R"({"kind":"Missed"} )", st::Missed{}},
        {R"({"kind":"Missed"}x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        exec(std::string("UPDATE sessions SET state = '") + c.text + "'");
        qov::Unreadable unreadable;
        auto sessions = store().sessions(&unreadable);
        ASSERT_TRUE(sessions) << sessions.error().display();
        if (!c.read) {
            EXPECT_TRUE(sessions->empty());
            ASSERT_EQ(unreadable.size(), 1u);
            EXPECT_TRUE(unreadable[0].display().starts_with("stored row for e is invalid: "))
                << unreadable[0].display();
            continue;
        }
        EXPECT_TRUE(unreadable.empty());
        ASSERT_TRUE(sessions) << sessions.error().display();
        EXPECT_EQ(*sessions, (std::vector{qov::StoredSession{std::nullopt, *c.read}}));
    }
}

TEST_F(MeetingStore, SaveSessionStateByIdentity) {
    const qov::Instant start = at("2025-03-01T09:05:00Z");
    qov::Unscheduled call{"Zoom call 09:05", start, qov::meeting::Platform::Zoom};
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{call}, st::Recording{start, "/r/a.mp4"}, start));
    const qov::SessionState failed =
        st::Failed{"the app quit while recording", fs::path("/r/a.mp4")};
    ASSERT_TRUE(store().save_session_state(qov::session_id::Unscheduled{call.platform, start},
                                           failed, start));
    ASSERT_TRUE(
        store().save_session_state(qov::session_id::Scheduled{eid("e")}, st::Missed{}, start));
    ASSERT_TRUE(
        store().save_session_state(qov::session_id::Scheduled{eid("e")}, st::Watching{}, start));

    auto sessions = store().sessions();
    ASSERT_TRUE(sessions) << sessions.error().display();
    EXPECT_EQ(*sessions, (std::vector{qov::StoredSession{std::nullopt, st::Watching{}},
                                      qov::StoredSession{qov::SessionOrigin{call}, failed}}));

    // An unscheduled session never stored before gets a row of its own.
    const qov::Instant other = at("2025-03-01T10:00:00Z");
    ASSERT_TRUE(store().save_session_state(
        qov::session_id::Unscheduled{qov::meeting::Platform::Slack, other}, st::Missed{}, other));
    EXPECT_EQ(count("SELECT count(*) FROM unscheduled_sessions WHERE platform = 'slack' AND title "
                    "= 'Slack huddle'"),
              1);

    auto bad = store().save_session_state(qov::session_id::Scheduled{eid("e")},
                                          st::Saved{fs::path("/r/\xff.mp4")}, other);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<qov::store_error::UnstorableSession>());
    EXPECT_EQ(*store().session(eid("e")), qov::SessionState{st::Watching{}});
}

TEST_F(MeetingStore, CutOffSessionWhoseMeetingIsGoneIsStillCatalogued) {
    auto m = meeting("m", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z", "Planning",
                     "https://zoom.us/j/123456789");
    const qov::Instant start = at("2025-03-01T09:02:00Z");
    ASSERT_TRUE(store().upsert_meetings(day(), {m}));
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{m}, st::Recording{start, "/r/p.mp4"}, start));
    ASSERT_TRUE(store().upsert_meetings(day(), {}));  // the meeting left the calendar

    auto entries = store().session_entries();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 1u);
    const qov::SessionId id = qov::session_id::Scheduled{eid("m")};
    EXPECT_EQ((*entries)[0].id, id);
    EXPECT_EQ((*entries)[0].session.origin, std::nullopt);

    const qov::SessionState failed =
        st::Failed{"Qovmark quit before the recording was saved", fs::path("/r/p.mp4")};
    const qov::Instant now = at("2025-03-02T08:00:00Z");
    ASSERT_TRUE(store().save_session_state(id, failed, now));
    ASSERT_TRUE(store().save_session_state(id, failed, now));  // saved again: still one row
    EXPECT_EQ(
        count("SELECT count(*) FROM recordings WHERE title = 'Planning' AND platform = 'zoom' "
              "AND session = '{\"scheduled\":\"m\"}' AND started_at = "
              "'2025-03-01T09:02:00.000000000Z' "
              "AND json_extract(state, '$.kind') = 'incomplete'"),
        1);
    EXPECT_EQ(count("SELECT count(*) FROM recordings"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(MeetingStore, SettingsDefaultThenSaved) {
    EXPECT_EQ(*store().settings(), qov::Settings{});
    qov::Settings s;
    s.watch_window = {10, 30};
    s.record_unscheduled.slack = true;
    s.setup_complete = true;
    ASSERT_TRUE(store().save_settings(s));
    EXPECT_EQ(*store().settings(), s);
    s.cloud_notice_acknowledged = true;
    ASSERT_TRUE(store().save_settings(s));
    EXPECT_EQ(*store().settings(), s);
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'settings'"), 1);

    exec("UPDATE settings SET value = '{\"watchWindow\":true}' WHERE key = 'settings'");
    auto bad = store().settings();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("stored settings are invalid: "))
        << bad.error().display();
}

TEST_F(MeetingStore, HoldsEmptyThenSaved) {
    EXPECT_TRUE(store().holds()->empty());
    std::vector<qov::Hold> holds = {
        {qov::meeting::Platform::Meet, *qov::JoinUrl::parse("https://meet.google.com/abc-defg-hij"),
         at("2025-03-01T10:00:00Z")},
        {qov::meeting::Platform::Slack, std::nullopt, std::nullopt}};
    ASSERT_TRUE(store().save_holds(holds));
    EXPECT_EQ(*store().holds(), holds);
    ASSERT_TRUE(store().save_holds({}));
    EXPECT_TRUE(store().holds()->empty());

    exec("UPDATE settings SET value = '[{\"platform\":\"teams\"}]' WHERE key = 'holds'");
    auto bad = store().holds();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<qov::store_error::CorruptSettings>());
}

}  // namespace
