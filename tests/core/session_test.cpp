/*
 * Tests the session reducer and the JSON and diagnostic text of session states and session ids.
 * The main test walks a table of every state against every event, calling qov::reduce for a Meet
 * session at a fixed now. Each result is compared to one of three outcomes: the same state, a
 * refusal that hands both inputs back, or a new state with its commands. Other tests chain reduce
 * calls along the start-then-leave path and check that joins and leaves on another platform are
 * ignored. The rest round-trip states and ids through qov::to_json, qov::json::write and the parse
 * functions, and pin the exact message for each refused text.
 */
#include "core/session.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/json.h"

namespace {

using namespace std::chrono;
using qov::Command;
using qov::Instant;
using qov::SessionEvent;
using qov::SessionState;
using qov::Transition;
using qov::meeting::Platform;
namespace st = qov::session_state;
namespace ev = qov::session_event;

// A whole-second instant used as the stored start of Recording values; its diagnostic and JSON
// forms print it as whole-second UTC with a Z suffix.
const Instant kStarted = Instant{sys_days{2026y / 5 / 6}} + 9h;
// Differs from kStarted by 42 minutes and one nanosecond, so a Recording that reduce stamps with
// this now is never equal to the one in kStates, and the check compares the exact instant reduce
// was given.
const Instant kSessionNow = kStarted + 42min + 1ns;

// One representative value per state, in declaration order.
const std::array<SessionState, 9> kStates = {
    st::Scheduled{},
    st::Watching{},
    st::Missed{},
    st::Starting{},
    st::LeftWhileStarting{},
    st::Recording{kStarted, "/rec/a.partial.mp4"},
    st::Finalizing{"/rec/a.partial.mp4"},
    st::Saved{"/rec/a.mp4"},
    st::Failed{"disk full", "/rec/a.partial.mp4"},
};

// One value per event, in declaration order; joins and leaves are on the session's platform.
const std::array<SessionEvent, 10> kEvents = {
    ev::WindowOpened{},
    ev::WindowClosed{},
    ev::Rescheduled{},
    ev::Joined{Platform::Meet},
    ev::Left{Platform::Meet},
    ev::Quitting{},
    ev::Stopped{},
    ev::CaptureStarted{"/rec/b.partial.mp4"},
    ev::CaptureFinished{"/rec/b.mp4"},
    ev::CaptureFailed{"the recording could not start", "/rec/b.partial.mp4"},
};

// What a cell expects: the same state, a refusal, or a move with its commands.
struct Cell {
    // Picks how a cell is checked; only To cells read the `to` member.
    enum { Same, Refused, To } kind;
    // Stays empty for Same and Refused cells.
    std::optional<Transition> to = std::nullopt;
};
// Shorthands that keep each table row on one line.
const Cell S{Cell::Same};
const Cell R{Cell::Refused};
// Commands default to none, which is what most moves in the table expect.
Cell to(SessionState state, std::vector<Command> commands = {}) {
    return Cell{Cell::To, Transition{std::move(state), std::move(commands)}};
}

// Rows follow the order of kStates and columns the order of kEvents, and cells are looked up by
// those indices, so reordering either array means reordering the table to match.
TEST(Reduce, EveryStateByEveryEvent) {
    // Only Watching plus a join on the session's platform starts a capture, and it asks for it
    // with StartCapture.
    const Cell start = to(st::Starting{}, {Command::StartCapture});
    // Finalizing keeps the Recording's own partial path from kStates rather than any path from the
    // event, and issues StopCapture.
    const Cell finalize = to(st::Finalizing{"/rec/a.partial.mp4"}, {Command::StopCapture});
    // Saved and Failed take their paths from the events in kEvents, so the final or failed file
    // replaces the partial path the state held.
    const Cell saved = to(st::Saved{"/rec/b.mp4"});
    const Cell failed = to(st::Failed{"the recording could not start", "/rec/b.partial.mp4"});
    // Leaving while starting issues no command; the stop comes once the capture reports it has
    // started (see the LeftWhileStarting row).
    const Cell left = to(st::LeftWhileStarting{});

    // Columns: WindowOpened, WindowClosed, Rescheduled, Joined, Left, Quitting, Stopped,
    // CaptureStarted, CaptureFinished, CaptureFailed.
    const std::array<std::array<Cell, 10>, 9> table = {{
        /* Scheduled */ {to(st::Watching{}), to(st::Missed{}), S, S, S, S, S, R, R, R},
        /* Watching */ {S, to(st::Missed{}), to(st::Scheduled{}), start, S, S, S, R, R, R},
        /* Missed */ {S, S, to(st::Scheduled{}), S, S, S, S, R, R, R},
        /* Starting */
        {S, S, S, S, left, left, left, to(st::Recording{kSessionNow, "/rec/b.partial.mp4"}), R,
         failed},
        /* LeftWhileStarting */
        {S, S, S, S, S, S, S, to(st::Finalizing{"/rec/b.partial.mp4"}, {Command::StopCapture}), R,
         failed},
        /* Recording */ {S, S, S, S, finalize, finalize, finalize, R, saved, failed},
        /* Finalizing */ {S, S, S, S, S, S, S, R, saved, failed},
        /* Saved */ {S, S, S, S, S, S, S, R, R, R},
        /* Failed */ {S, S, S, S, S, S, S, R, R, R},
    }};

    for (std::size_t s = 0; s < kStates.size(); ++s) {
        for (std::size_t e = 0; e < kEvents.size(); ++e) {
            // Labels any failure with both diagnostics so the failing cell can be found.
            SCOPED_TRACE(qov::diagnostic(kStates[s]) + " + " + qov::diagnostic(kEvents[e]));
            // The session platform is Meet to match the Joined and Left events in kEvents; on
            // another platform those events change nothing, as the next test shows.
            auto result = qov::reduce(Platform::Meet, kStates[s], kEvents[e], kSessionNow);
            const Cell& cell = table[s][e];
            if (cell.kind == Cell::Refused) {
                ASSERT_FALSE(result.has_value());
                // The refusal hands back the state and the event unchanged.
                EXPECT_EQ(result.error().state, kStates[s]);
                EXPECT_EQ(result.error().event, kEvents[e]);
                continue;
            }
            // If a cell expected a move but reduce refused, the refusal's display text is printed.
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // A Same cell expects the input state back with no commands.
            const Transition expected =
                cell.kind == Cell::Same ? Transition{kStates[s], {}} : *cell.to;
            EXPECT_EQ(result->state, expected.state) << qov::diagnostic(result->state);
            EXPECT_EQ(result->commands, expected.commands);
        }
    }
}

// Zoom joins and Slack leaves are sent to a Meet session. Watching, Starting and Recording would
// move on a Meet join or leave, yet here they stay put with no commands.
TEST(Reduce, JoinsAndLeavesOnAnotherPlatformChangeNothing) {
    for (const auto& state : kStates) {
        for (const SessionEvent& event :
             {SessionEvent{ev::Joined{Platform::Zoom}}, SessionEvent{ev::Left{Platform::Slack}}}) {
            SCOPED_TRACE(qov::diagnostic(state) + " + " + qov::diagnostic(event));
            auto result = qov::reduce(Platform::Meet, state, event, kSessionNow);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->state, state);
            EXPECT_TRUE(result->commands.empty());
        }
    }
}

// Traces a Slack session. Watching plus a Slack join gives Starting with StartCapture. Stopped
// then gives LeftWhileStarting with no command. CaptureStarted gives Finalizing with StopCapture.
// CaptureFinished gives Saved.
TEST(Reduce, StartThenLeaveWhileStartingStopsTheCaptureOnceStarted) {
    auto starting =
        qov::reduce(Platform::Slack, st::Watching{}, ev::Joined{Platform::Slack}, kSessionNow);
    ASSERT_TRUE(starting.has_value());
    // Stopped is handled like a leave here and gives the same state as the table's left cell.
    auto stopped = qov::reduce(Platform::Slack, starting->state, ev::Stopped{}, kSessionNow);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->state, SessionState{st::LeftWhileStarting{}});
    EXPECT_TRUE(stopped->commands.empty());
    // The deferred stop is issued now, and the capture's own path "/r/x.mp4" is carried into
    // Finalizing.
    auto started =
        qov::reduce(Platform::Slack, stopped->state, ev::CaptureStarted{"/r/x.mp4"}, kSessionNow);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->state, SessionState{st::Finalizing{"/r/x.mp4"}});
    EXPECT_EQ(started->commands, std::vector<Command>{Command::StopCapture});
    // The saved path comes from the finish event, not from the partial path Finalizing held.
    auto finished = qov::reduce(Platform::Slack, started->state,
                                ev::CaptureFinished{"/r/final.mp4"}, kSessionNow);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->state, SessionState{st::Saved{"/r/final.mp4"}});
}

// A failure that reports no file gives Failed with no file rather than a default path.
TEST(Reduce, CaptureFailedWithoutFileKeepsNone) {
    auto result = qov::reduce(Platform::Zoom, st::Starting{},
                              ev::CaptureFailed{"no display to record", std::nullopt}, kSessionNow);
    ASSERT_TRUE(result.has_value());
    // The inner parentheses keep the braced initializer's comma from splitting the EXPECT_EQ macro
    // arguments.
    EXPECT_EQ(result->state, SessionState{(st::Failed{"no display to record", std::nullopt})});
}

// A refusal displays as "event <event diagnostic> cannot happen in state <state diagnostic>".
TEST(IllegalTransitionTest, DisplaysEventAndStateDiagnostically) {
    auto refused =
        qov::reduce(Platform::Zoom, st::Starting{}, ev::CaptureFinished{"/rec/b.mp4"}, kSessionNow);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "event CaptureFinished(\"/rec/b.mp4\") cannot happen in state Starting");

    // Failed's diagnostic escapes the quote with a backslash and the newline as \x0a, and shows an
    // absent file as none.
    qov::IllegalTransition with_members{st::Failed{"say \"hi\"\n", std::nullopt},
                                        ev::CaptureStarted{"/a"}};
    EXPECT_EQ(with_members.display(),
              "event CaptureStarted(\"/a\") cannot happen in state Failed { reason: \"say "
              "\\\"hi\\\"\\x0a\", "
              "file: none }");
    // Recording's started_at shows as RFC 3339 UTC with a Z suffix.
    qov::IllegalTransition recording{st::Recording{kStarted, "/a"}, ev::CaptureStarted{"/b"}};
    EXPECT_EQ(recording.display(),
              "event CaptureStarted(\"/b\") cannot happen in state Recording { started_at: "
              "2026-05-06T09:00:00Z, path: \"/a\" }");
    // Diagnostics capitalise platform names, while session id JSON writes them in lower case.
    EXPECT_EQ(qov::diagnostic(SessionEvent{ev::Joined{Platform::Slack}}), "Joined(Slack)");
    EXPECT_EQ(qov::diagnostic(SessionEvent{ev::CaptureFailed{"x", "/f"}}),
              "CaptureFailed { reason: \"x\", file: \"/f\" }");
}

// --- SessionState JSON ------------------------------------------------------------------------

TEST(SessionStateJson, WritesEachVariantInItsMemberOrder) {
    // Expected texts follow the kStates order; the member order is checked exactly, and each text
    // must parse back to the same state.
    const std::array<const char*, 9> texts = {
        R"({"kind":"Scheduled"})",
        R"({"kind":"Watching"})",
        R"({"kind":"Missed"})",
        R"({"kind":"Starting"})",
        R"({"kind":"LeftWhileStarting"})",
        R"({"kind":"Recording","started_at":"2026-05-06T09:00:00Z","path":"/rec/a.partial.mp4"})",
        R"({"kind":"Finalizing","path":"/rec/a.partial.mp4"})",
        R"({"kind":"Saved","path":"/rec/a.mp4"})",
        R"({"kind":"Failed","reason":"disk full","file":"/rec/a.partial.mp4"})",
    };
    for (std::size_t i = 0; i < kStates.size(); ++i) {
        auto value = qov::to_json(kStates[i]);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(qov::json::write(*value), texts[i]);
        auto back = qov::parse_session_state(texts[i]);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, kStates[i]);
    }
}

// Time the machine could not keep travels from the capture's report into the final state and
// is stored only when there is some, so rows written without it read as before.
TEST(SessionStateJson, LostTimeRoundTripsAndIsOptional) {
    // The first Loss member is written as picture_ms and the second as sound_ms, so 12300ms
    // becomes 12300 and 400ms becomes 400.
    const qov::Loss lost{12300ms, 400ms};
    // The loss in the finish event is copied into Saved.
    auto saved = qov::reduce(Platform::Zoom, st::Recording{kSessionNow, "/rec/a.partial.mp4"},
                             ev::CaptureFinished{"/rec/a.mp4", lost}, kSessionNow);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->state, SessionState{(st::Saved{"/rec/a.mp4", lost})});
    // Finalizing plus a failure keeps the event's file and loss, not the partial path the state
    // held.
    auto failed = qov::reduce(Platform::Zoom, st::Finalizing{"/rec/a.partial.mp4"},
                              ev::CaptureFailed{"disk full", "/rec/a.mp4", lost}, kSessionNow);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->state, SessionState{(st::Failed{"disk full", "/rec/a.mp4", lost})});

    // The last row shows that an all-zero Loss writes the same text as a state with no loss at
    // all.
    const std::pair<SessionState, const char*> rows[] = {
        {st::Saved{"/rec/a.mp4", lost},
         R"({"kind":"Saved","path":"/rec/a.mp4","lost":{"picture_ms":12300,"sound_ms":400}})"},
        {st::Failed{"disk full", "/rec/a.mp4", lost},
         R"({"kind":"Failed","reason":"disk full","file":"/rec/a.mp4","lost":{"picture_ms":12300,"sound_ms":400}})"},
        {st::Saved{"/rec/a.mp4", qov::Loss{}}, R"({"kind":"Saved","path":"/rec/a.mp4"})"},
    };
    for (const auto& [state, text] : rows) {
        EXPECT_EQ(qov::json::write(*qov::to_json(state)), text);
        EXPECT_EQ(qov::parse_session_state(text), state);
    }
    // An explicit null for lost reads as no loss.
    EXPECT_EQ(qov::parse_session_state(R"({"kind":"Saved","path":"/a","lost":null})"),
              SessionState{st::Saved{"/a"}});
    // Negative milliseconds are refused.
    auto negative = qov::parse_session_state(
        R"({"kind":"Saved","path":"/a","lost":{"picture_ms":-1,"sound_ms":0}})");
    ASSERT_FALSE(negative.has_value());
    // A lost object missing one member is refused, and the message names it by its dotted path.
    auto partial =
        qov::parse_session_state(R"({"kind":"Saved","path":"/a","lost":{"sound_ms":0}})");
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().message, R"(session state: missing member "lost.picture_ms")");
}

// The capture's cause goes from its report into the failed state and the stored row.
TEST(SessionStateJson, FailureCauseTravelsAndIsStored) {
    // The third CaptureFailed member is an empty loss, so only the cause is carried over.
    auto failed = qov::reduce(
        Platform::Zoom, st::Recording{kSessionNow, "/rec/a.partial.mp4"},
        ev::CaptureFailed{"disk full", "/rec/a.partial.mp4", {}, qov::StopCause::DiskFull},
        kSessionNow);
    ASSERT_TRUE(failed.has_value());
    const SessionState expected =
        st::Failed{"disk full", "/rec/a.partial.mp4", {}, qov::StopCause::DiskFull};
    EXPECT_EQ(failed->state, expected);
    // The cause is written in camelCase as "diskFull".
    const char* text =
        R"({"kind":"Failed","reason":"disk full","file":"/rec/a.partial.mp4","cause":"diskFull"})";
    EXPECT_EQ(qov::json::write(*qov::to_json(expected)), text);
    EXPECT_EQ(qov::parse_session_state(text), expected);
    // A row with no cause member reads back equal to a Failed built without one.
    const SessionState without = st::Failed{"x", std::nullopt};
    EXPECT_EQ(qov::parse_session_state(R"({"kind":"Failed","reason":"x","file":null})"), without);
}

// Failed always writes file, as null when absent, unlike lost and cause. The reader still accepts
// a row that leaves file out and puts kind last.
TEST(SessionStateJson, FailedWithoutFile) {
    SessionState failed = st::Failed{"Qovmark quit before the recording was saved", std::nullopt};
    EXPECT_EQ(
        qov::json::write(*qov::to_json(failed)),
        R"({"kind":"Failed","reason":"Qovmark quit before the recording was saved","file":null})");
    EXPECT_EQ(qov::parse_session_state(
                  R"({"reason":"Qovmark quit before the recording was saved","kind":"Failed"})"),
              failed);
}

TEST(SessionStateJson, ReaderIsLenientAboutOrderAndExtrasOnly) {
    // Members in any order, any RFC 3339 offset, unknown members ignored.
    auto read = qov::parse_session_state(
        R"({"path":"/p.mp4","extra":[1],"started_at":"2026-05-06T11:00:00.5+02:00","kind":"Recording"})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, SessionState{(st::Recording{kStarted + 500ms, "/p.mp4"})});

    struct Refusal {
        const char* text;
        const char* message;
    };
    // Duplicate members are caught by the JSON parser itself. A missing kind is reported even when
    // other members are present, and an unknown kind is refused, not defaulted.
    const Refusal refusals[] = {
        {R"({"kind":"Paused"})", "session state: member \"kind\" names no known session state"},
        {R"({"path":"/p"})", "session state: missing member \"kind\""},
        {R"({"kind":"Saved"})", "session state: missing member \"path\""},
        {R"({"kind":"Recording","path":"/p"})", "session state: missing member \"started_at\""},
        {R"({"kind":"Failed","file":null})", "session state: missing member \"reason\""},
        {R"({"kind":"Saved","path":"/a","path":"/b"})",
         "session state: invalid JSON (member \"path\" given twice)"},
        {R"({"kind":"Recording","started_at":"yesterday","path":"/p"})",
         "session state: member \"started_at\" is not a valid RFC 3339 time"},
        {R"({"kind":"Saved","path":7})",
         "session state: member \"path\" must be a string, not an integer"},
        {R"("Scheduled")", "session state must be an object, not a string"},
    };
    // Each refusal is checked by its full message text.
    for (const auto& r : refusals) {
        auto result = qov::parse_session_state(r.text);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_EQ(result.error().message, r.message) << r.text;
    }
}

// Each path holds bytes that are not valid UTF-8, whether in Saved's path, Failed's file or
// Recording's path. to_json refuses them with the same message rather than writing them.
TEST(SessionStateJson, WriterRefusesPathsThatAreNotUtf8) {
    for (const SessionState& state :
         {SessionState{st::Saved{"/rec/\xff.mp4"}}, SessionState{st::Failed{"x", "/rec/\xc3.mp4"}},
          SessionState{st::Recording{kStarted, "/\xe2\x82"}}}) {
        auto value = qov::to_json(state);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().display(), "path contains invalid UTF-8 characters");
    }
}

// --- SessionId --------------------------------------------------------------------------------

qov::SessionId scheduled(std::string id) {
    // Callers pass ids that EventId::try_from accepts; an empty id is one it refuses, as the
    // Refusals test shows.
    return qov::session_id::Scheduled{*qov::EventId::try_from(std::move(id))};
}

// A scheduled id writes as its bare event id. An unscheduled id writes its platform in lower case
// and its start with milliseconds and a Z, as 250ms becomes .250Z. The keys are camelCase, unlike
// the snake_case members of session states.
TEST(SessionIdJson, Forms) {
    const qov::SessionId a = scheduled("evt42");
    const qov::SessionId b = qov::session_id::Unscheduled{Platform::Slack, kStarted + 250ms};
    EXPECT_EQ(qov::json::write(qov::to_json(a)), R"({"scheduled":"evt42"})");
    EXPECT_EQ(qov::json::write(qov::to_json(b)),
              R"({"unscheduled":{"platform":"slack","startedAt":"2026-05-06T09:00:00.250Z"}})");
    EXPECT_EQ(qov::parse_session_id(qov::json::write(qov::to_json(a))), a);
    EXPECT_EQ(qov::parse_session_id(qov::json::write(qov::to_json(b))), b);
    // Inner members in any order, other inner members ignored, any offset.
    EXPECT_EQ(
        qov::parse_session_id(
            R"({"unscheduled":{"startedAt":"2026-05-06T10:00:00.25+01:00","x":1,"platform":"slack"}})"),
        b);
}

// The top-level object must hold exactly one of the two members, and even an unknown extra member
// is refused. Inside unscheduled, extra members are ignored.
TEST(SessionIdJson, Refusals) {
    struct Refusal {
        const char* text;
        const char* message;
    };
    // Shared by every refusal caused by a wrong member count or name.
    const char* kOneMember =
        "session id must have exactly one member, \"scheduled\" or \"unscheduled\"";
    const Refusal refusals[] = {
        {R"("scheduled")", "session id must be an object, not a string"},
        {R"("unscheduled")", "session id must be an object, not a string"},
        {R"({"meeting":"evt"})", kOneMember},
        {R"({})", kOneMember},
        {R"({"scheduled":"a","unscheduled":{"platform":"zoom","startedAt":"2026-01-01T00:00:00Z"}})",
         kOneMember},
        {R"({"scheduled":"a","extra":1})", kOneMember},
        {R"({"scheduled":""})", "event id is empty"},
        {R"({"scheduled":5})", "session id: member \"scheduled\" must be a string, not an integer"},
        {R"({"unscheduled":{"platform":"zoom"}})",
         "session id: missing member \"unscheduled.startedAt\""},
        {R"({"unscheduled":{"startedAt":"2026-01-01T00:00:00Z"}})",
         "session id: missing member \"unscheduled.platform\""},
        {R"({"unscheduled":{"platform":"teams","startedAt":"2026-01-01T00:00:00Z"}})",
         "session id: member \"unscheduled.platform\" must be \"zoom\", \"meet\" or \"slack\""},
        {R"({"unscheduled":"zoom"})",
         "session id: member \"unscheduled\" must be an object, not a string"},
    };
    // Each refusal is matched by its full message.
    for (const auto& r : refusals) {
        auto result = qov::parse_session_id(r.text);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_EQ(result.error().message, r.message) << r.text;
    }
}

// Seven ids are inserted, two of them exact repeats, so five remain. Platform alone and a
// one-nanosecond difference in start time each make a distinct id.
TEST(SessionIdTest, ComparesAndHashesByAllMembers) {
    std::unordered_set<qov::SessionId> ids;
    ids.insert(scheduled("a"));
    ids.insert(scheduled("a"));
    ids.insert(scheduled("b"));
    ids.insert(qov::session_id::Unscheduled{Platform::Zoom, kStarted});
    ids.insert(qov::session_id::Unscheduled{Platform::Zoom, kStarted});
    ids.insert(qov::session_id::Unscheduled{Platform::Meet, kStarted});
    ids.insert(qov::session_id::Unscheduled{Platform::Zoom, kStarted + 1ns});
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_TRUE(ids.contains(scheduled("b")));
    // The diagnostic names the start started_at, while the JSON form uses startedAt.
    EXPECT_EQ(
        qov::diagnostic(qov::SessionId{qov::session_id::Unscheduled{Platform::Zoom, kStarted}}),
        "Unscheduled { platform: Zoom, started_at: 2026-05-06T09:00:00Z }");
}

}  // namespace
