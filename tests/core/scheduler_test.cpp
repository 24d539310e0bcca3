/*
 * Drives qov::Scheduler through its states and checks the exact Update lists it returns. The
 * scheduler keeps one session per calendar meeting and per unscheduled Slack huddle, and it
 * changes state only when refresh, tick, detected, captured, stop, quit or set_window is called;
 * each Update carries the session's origin, its new state and any capture Commands. The usual
 * order is refresh to load meetings, tick so that watch windows can open, detected for a join,
 * then captured for the capture's reports. The tests also cover stop holds that keep a stopped
 * call from being recorded again, recovery of cut-off sessions at start-up, and what activity,
 * detecting and live report.
 */
#include "core/scheduler.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using qov::Command;
using qov::Detection;
using qov::EventId;
using qov::Hold;
using qov::Instant;
using qov::JoinUrl;
using qov::Meeting;
using qov::Scheduler;
using qov::SessionId;
using qov::SessionOrigin;
using qov::SessionState;
using qov::StopCause;
using qov::Transition;
using qov::Unscheduled;
using qov::Update;
using qov::WatchWindow;
using qov::meeting::Platform;
namespace st = qov::session_state;
namespace ev = qov::session_event;
namespace act = qov::activity;

// 09:00 UTC on a fixed day, built from sys_days plus nine hours. Every time in these tests is an
// offset from it.
const Instant kStart = Instant{sys_days{2026y / 5 / 6}} + 9h;
const std::string kZoomUrl = "https://zoom.us/j/123456789";
const std::string kRoomA = "https://meet.google.com/abc-defg-hij";
// The two Meet rooms differ only in their code. kRoomC matches no meeting in any test.
const std::string kRoomB = "https://meet.google.com/klm-nopq-rst";
const std::string kRoomC = "https://meet.google.com/uvw-xyza-bcd";

// detected takes a zone; with UTC, a huddle seen at kStart + 5min is titled with 09:05, as the
// huddle test expects.
const date::time_zone* utc() {
    return date::locate_zone("UTC");
}

// value() throws on a link that does not parse, so fixtures must pass only valid links.
JoinUrl link(const std::string& text) {
    return JoinUrl::parse(text).value();
}

// The meeting is titled "Meeting " plus its id and ends start + length. By default it is a Zoom
// link and lasts 30 minutes.
Meeting meeting(const std::string& id, Instant start, const std::string& url = kZoomUrl,
                minutes length = 30min) {
    return Meeting::make(EventId::try_from(id).value(), "Meeting " + id, start, start + length,
                         link(url))
        .value();
}

// The two figures are minutes before and after the start: window(5, 15) opens at start − 5min and
// closes at start + 15min, as the first test shows.
WatchWindow window(std::uint32_t before, std::uint32_t after) {
    return WatchWindow::try_from({before, after}).value();
}

// A scheduled session is identified by its calendar event id alone.
SessionId sid(const std::string& id) {
    return qov::session_id::Scheduled{EventId::try_from(id).value()};
}

// A refresh lookup that finds no stored state for any event, so every session starts as Scheduled.
const Scheduler::Lookup kNothingStored = [](const EventId&) {
    return std::optional<SessionState>{};
};

// Linear search by id. Returns nullopt once a session has been dropped, for example by a refresh
// that no longer lists its meeting.
std::optional<SessionState> state_of(const Scheduler& s, const SessionId& id) {
    for (const auto& session : s.sessions())
        if (session.id() == id) return session.state;
    return std::nullopt;
}

// current is the link of the call in progress, if known; urls are the other open links, such as
// browser tabs.
qov::detection::Seen seen(Platform platform, std::optional<std::string> current = {},
                          std::vector<std::string> urls = {}) {
    return qov::detection::seen(platform, current, urls);
}

// The Update expected for a calendar meeting; the command list is empty unless given.
Update update(const Meeting& m, SessionState state, std::vector<Command> commands = {}) {
    return Update{SessionOrigin{m}, Transition{std::move(state), std::move(commands)}};
}

// Drives a watching meeting into Recording with the capture writing `path`.
void record(Scheduler& s, const Meeting& m, Instant now, const std::string& path) {
    // The platform follows from whether the link has a Meet code. For Meet, the current call names
    // the meeting's own room so that the join cannot be ambiguous; a Zoom detection carries no
    // link. A failed ASSERT here returns from record only, not from the calling test.
    const auto platform = m.join_url.meet_code() ? Platform::Meet : Platform::Zoom;
    auto join = s.detected(
        seen(platform, m.join_url.meet_code() ? std::optional(m.join_url.text()) : std::nullopt),
        now, utc());
    ASSERT_EQ(join.size(), 1u);
    ASSERT_EQ(join[0].origin, SessionOrigin{m});
    // captured returns an expected holding an optional Update. The outer result fails when the
    // report does not fit the session's state; the inner one is empty when no session has the id.
    auto started = s.captured(sid(m.id.text()), ev::CaptureStarted{path}, now);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value());
}

// --- watch windows ---

TEST(Scheduler, WindowOpensAtItsOpeningAndClosesAtItsClosing) {
    // A refresh of a new meeting reports nothing; only tick moves it. The steps share one
    // scheduler, so each change is reported once. The window opens exactly at start − 5min, not 1
    // ns earlier, and Missed comes exactly at start + 15min.
    const auto m = meeting("a", kStart);
    Scheduler s(window(5, 15), false);
    EXPECT_TRUE(s.refresh({m}, kNothingStored, kStart - 10min).empty());

    struct Step {
        Instant now;
        std::vector<Update> updates;
    };
    const std::vector<Step> steps = {
        {kStart - 10min, {}},
        {kStart - 5min - 1ns, {}},
        {kStart - 5min, {update(m, st::Watching{})}},
        {kStart, {}},
        {kStart + 15min - 1ns, {}},
        {kStart + 15min, {update(m, st::Missed{})}},
        {kStart + 16min, {}},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(s.tick(step.now), step.updates) << qov::time::to_json_text(step.now);
    }
}

// Loaded after its closing, the first tick goes from Scheduled to Missed without ever reporting
// Watching.
TEST(Scheduler, ScheduledMeetingPastItsClosingGoesStraightToMissed) {
    const auto m = meeting("a", kStart);
    Scheduler s(window(5, 15), false);
    s.refresh({m}, kNothingStored, kStart + 1h);
    EXPECT_EQ(s.tick(kStart + 1h), std::vector<Update>{update(m, st::Missed{})});
}

// wait gives how long the caller may sleep before the next tick. It is the time to the next
// opening when that is under 30 s (12 s here), 30 s otherwise (7 minutes ahead), 0 when an opening
// has passed but no tick has opened it, 1 s while watching, and 30 s when the only meeting is
// missed. With Slack recording switched on, it is 1 s even with no sessions.
TEST(Scheduler, WaitTable) {
    struct Case {
        std::string name;
        Instant meeting_start;
        bool watch;  // tick first, so that the window may open
        Instant now;
        nanoseconds wait;
    };
    const std::vector<Case> cases = {
        {"opening 12 s ahead", kStart, false, kStart - 5min - 12s, 12s},
        {"opening 2 min ahead", kStart, false, kStart - 7min, 30s},
        {"opening passed, not yet ticked", kStart, false, kStart - 4min, 0s},
        {"watching", kStart, true, kStart - 4min, 1s},
        {"missed", kStart, true, kStart + 1h, 30s},
    };
    for (const auto& c : cases) {
        Scheduler s(window(5, 15), false);
        s.refresh({meeting("a", c.meeting_start)}, kNothingStored, c.now);
        if (c.watch) s.tick(c.now);
        EXPECT_EQ(s.wait(c.now), c.wait) << c.name;
    }
    Scheduler empty(window(5, 15), false);
    EXPECT_EQ(empty.wait(kStart), 30s);
    Scheduler slack(window(5, 15), true);
    EXPECT_EQ(slack.wait(kStart), 1s);
}

// --- joins ---

TEST(Scheduler, ZoomJoinPicksTheMeetingWhoseStartIsNearest) {
    const auto now = kStart;
    const auto earlier = meeting("earlier", now - 10min);
    const auto later = meeting("later", now + 4min);
    Scheduler s(window(5, 15), false);
    s.refresh({earlier, later}, kNothingStored, now);
    ASSERT_EQ(s.tick(now).size(), 2u);
    EXPECT_EQ(s.detected(seen(Platform::Zoom), now, utc()),
              std::vector<Update>{update(later, st::Starting{}, {Command::StartCapture})});
    EXPECT_EQ(state_of(s, sid("earlier")), SessionState{st::Watching{}});

    // On a tie the first in session order wins.
    const auto one = meeting("one", now - 2min);
    // Both starts are 2 minutes from now, so nearness cannot decide.
    const auto two = meeting("two", now + 2min);
    Scheduler tie(window(5, 15), false);
    tie.refresh({one, two}, kNothingStored, now);
    tie.tick(now);
    auto updates = tie.detected(seen(Platform::Zoom), now, utc());
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].origin, SessionOrigin{one});
}

// A current call link decides the join when present, and a room no meeting has joins nothing even
// if a matching tab is open. With no current link, a tab is used only when exactly one open tab
// matches a meeting; two matching tabs join nothing. Zoom joins only the Zoom meeting, and Slack
// joins nothing because Slack recording is off.
TEST(Scheduler, MeetJoinNeedsTheRoomAndDoesNotGuessBetweenTabs) {
    const auto now = kStart;
    const auto a = meeting("a", now, kRoomA);
    const auto b = meeting("b", now + 1min, kRoomB);
    const auto zoom = meeting("z", now);
    struct Case {
        std::string name;
        qov::detection::Seen detection;
        std::optional<std::string> joined;
    };
    const std::vector<Case> cases = {
        {"both rooms open, no current call", seen(Platform::Meet, std::nullopt, {kRoomA, kRoomB}),
         std::nullopt},
        {"current call names room b", seen(Platform::Meet, kRoomB, {kRoomA, kRoomB}), "b"},
        {"one matching open room", seen(Platform::Meet, std::nullopt, {kRoomB, kRoomC}), "b"},
        {"current call in an unknown room", seen(Platform::Meet, kRoomC, {kRoomA}), std::nullopt},
        {"zoom joins the zoom meeting only", seen(Platform::Zoom), "z"},
        {"slack joins no meeting", seen(Platform::Slack), std::nullopt},
    };
    for (const auto& c : cases) {
        Scheduler s(window(5, 15), false);
        s.refresh({a, b, zoom}, kNothingStored, now);
        s.tick(now);
        auto updates = s.detected(c.detection, now, utc());
        if (!c.joined) {
            EXPECT_TRUE(updates.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(updates.size(), 1u) << c.name;
        EXPECT_EQ(updates[0].origin.id(), sid(*c.joined)) << c.name;
        EXPECT_EQ(updates[0].transition.commands, std::vector<Command>{Command::StartCapture});
    }
}

// At start − 20min the session is still Scheduled, so a matching detection does not join.
TEST(Scheduler, JoinBeforeTheWindowOpensChangesNothing) {
    Scheduler s(window(5, 15), false);
    s.refresh({meeting("a", kStart)}, kNothingStored, kStart - 20min);
    s.tick(kStart - 20min);
    EXPECT_TRUE(s.detected(seen(Platform::Zoom), kStart - 20min, utc()).empty());
}

// --- unscheduled Slack huddles ---

TEST(Scheduler, SlackHuddleIsRecordedOnlyWhenSwitchedOn) {
    // Switched off, a huddle leaves no session at all. Switched on, the huddle becomes an
    // Unscheduled origin titled with the local time in the given zone and starting at the time of
    // detection.
    const auto now = kStart + 5min;  // 09:05 UTC
    Scheduler off(window(5, 15), false);
    EXPECT_TRUE(off.detected(seen(Platform::Slack), now, utc()).empty());
    EXPECT_TRUE(off.sessions().empty());

    Scheduler on(window(5, 15), true);
    const auto call = Unscheduled{"Slack huddle 09:05", now, Platform::Slack};
    const std::vector<Update> started = {
        Update{SessionOrigin{call}, Transition{st::Starting{}, {Command::StartCapture}}}};
    EXPECT_EQ(on.detected(seen(Platform::Slack), now, utc()), started);
    // Already being recorded: a second sighting changes nothing.
    EXPECT_TRUE(on.detected(seen(Platform::Slack), now + 1s, utc()).empty());
    EXPECT_TRUE(
        on.captured(SessionOrigin{call}.id(), ev::CaptureStarted{"/rec/h.mp4"}, now).value());
    EXPECT_TRUE(on.detected(seen(Platform::Slack), now + 2s, utc()).empty());
    EXPECT_EQ(on.sessions().size(), 1u);
}

// Ended moves the recording huddle to Finalizing with StopCapture, giving the single update.
TEST(Scheduler, HuddleSeenWhileThePreviousIsSavedWaitsForIt) {
    const auto now = kStart;
    Scheduler s(window(5, 15), true);
    auto first = s.detected(seen(Platform::Slack), now, utc());
    ASSERT_EQ(first.size(), 1u);
    const auto first_id = first[0].origin.id();
    ASSERT_TRUE(s.captured(first_id, ev::CaptureStarted{"/rec/1.mp4"}, now).has_value());
    ASSERT_EQ(
        s.detected(Detection{qov::detection::Ended{Platform::Slack}}, now + 1min, utc()).size(),
        1u);
    ASSERT_EQ(state_of(s, first_id), SessionState{st::Finalizing{"/rec/1.mp4"}});

    // A new huddle while the first is still being saved: it waits.
    EXPECT_TRUE(s.detected(seen(Platform::Slack), now + 2min, utc()).empty());
    // The new huddle is queued rather than started, and the scheduler is not idle while it waits.
    EXPECT_EQ(s.waiting().size(), 1u);
    EXPECT_TRUE(s.tick(now + 2min).empty());
    EXPECT_FALSE(s.idle());

    ASSERT_TRUE(
        s.captured(first_id, ev::CaptureFinished{"/rec/1-final.mp4"}, now + 3min).has_value());
    // The queued huddle starts on the first tick after the previous capture finishes. Its id keeps
    // the time it was first seen (now + 2min), not the time it started.
    auto started = s.tick(now + 3min);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].origin.id(),
              (SessionId{qov::session_id::Unscheduled{Platform::Slack, now + 2min}}));
    EXPECT_EQ(started[0].transition, (Transition{st::Starting{}, {Command::StartCapture}}));
    EXPECT_TRUE(s.waiting().empty());
}

TEST(Scheduler, WaitingHuddleIsDroppedWhenItEndsOrTheSwitchIsTurnedOff) {
    // Setup: stop makes a Slack hold, Ended removes it, and the first huddle is left Finalizing
    // because no CaptureFinished comes, so the next huddle must wait. Either the Slack call
    // ending, or the switch turned off followed by a tick, empties the queue.
    for (const bool end_call : {true, false}) {
        Scheduler s(window(5, 15), true);
        auto first = s.detected(seen(Platform::Slack), kStart, utc());
        s.captured(first[0].origin.id(), ev::CaptureStarted{"/rec/1.mp4"}, kStart);
        s.stop(first[0].origin.id(), kStart);
        s.detected(qov::detection::Ended{Platform::Slack}, kStart, utc());  // ends the hold
        s.detected(seen(Platform::Slack), kStart + 1min, utc());
        ASSERT_EQ(s.waiting().size(), 1u);
        if (end_call) {
            s.detected(qov::detection::Ended{Platform::Slack}, kStart + 2min, utc());
        } else {
            s.set_record_slack(false);
            s.tick(kStart + 2min);
        }
        EXPECT_TRUE(s.waiting().empty()) << end_call;
    }
}

TEST(Scheduler, TurningSlackRecordingOffStopsTheHuddleAtTheNextTick) {
    Scheduler s(window(5, 15), true);
    auto first = s.detected(seen(Platform::Slack), kStart, utc());
    const auto id = first[0].origin.id();
    s.captured(id, ev::CaptureStarted{"/rec/1.mp4"}, kStart);
    // With the switch still on, a tick leaves the recording alone.
    EXPECT_TRUE(s.tick(kStart + 1s).empty());
    s.set_record_slack(false);
    // After the switch is turned off, the next tick stops the huddle: Finalizing keeps the
    // capture's path and StopCapture is sent.
    auto stopped = s.tick(kStart + 2s);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].transition,
              (Transition{st::Finalizing{"/rec/1.mp4"}, {Command::StopCapture}}));
}

// --- stop holds ---

TEST(Scheduler, StopOfAMeetRecordingHoldsItsRoomUntilTheCallEnds) {
    const auto now = kStart;
    const auto a = meeting("a", now, kRoomA);
    const auto b = meeting("b", now, kRoomB);
    Scheduler s(window(5, 15), false);
    s.refresh({a, b}, kNothingStored, now);
    s.tick(now);
    record(s, a, now, "/rec/a.mp4");

    // Stopping a recording finalizes it and adds a hold for the platform, the room's link and the
    // meeting's end. seen is set because the call was observed in this run, and restored is not
    // set because the hold was not restored.
    EXPECT_EQ(s.stop(sid("a"), now + 1min),
              update(a, st::Finalizing{"/rec/a.mp4"}, {Command::StopCapture}));
    ASSERT_EQ(s.held_list().size(), 1u);
    EXPECT_EQ(s.holds(), (std::vector<Hold>{Hold{Platform::Meet, link(kRoomA), a.range.end}}));
    EXPECT_TRUE(s.held_list()[0].seen);
    EXPECT_FALSE(s.held_list()[0].restored);
    // A second stop finds nothing to stop and adds nothing.
    EXPECT_FALSE(s.stop(sid("a"), now + 2min).has_value());
    EXPECT_EQ(s.holds().size(), 1u);

    // The stopped call goes on: nothing is recorded.
    EXPECT_TRUE(
        s.detected(seen(Platform::Meet, kRoomA + "?authuser=0"), now + 3min, utc()).empty());
    EXPECT_TRUE(s.held(Platform::Meet));

    // Another room: the hold ends and that room's meeting may join.
    auto joined = s.detected(seen(Platform::Meet, kRoomB), now + 4min, utc());
    EXPECT_FALSE(s.held(Platform::Meet));
    EXPECT_EQ(joined, std::vector<Update>{update(b, st::Starting{}, {Command::StartCapture})});
}

TEST(Scheduler, HoldsMadeByStopPerKindOfSession) {
    const auto now = kStart;
    const auto zoom = meeting("z", now);
    Scheduler s(window(5, 15), true);
    s.refresh({zoom}, kNothingStored, now);
    s.tick(now);
    record(s, zoom, now, "/rec/z.mp4");
    auto huddle = s.detected(seen(Platform::Slack), now, utc());
    s.captured(huddle[0].origin.id(), ev::CaptureStarted{"/rec/h.mp4"}, now);

    // A Zoom hold has no link, because Zoom detections carry none, but keeps the meeting's end. A
    // huddle's hold has neither a link nor an end.
    ASSERT_TRUE(s.stop(sid("z"), now).has_value());
    ASSERT_TRUE(s.stop(huddle[0].origin.id(), now).has_value());
    EXPECT_EQ(s.holds(), (std::vector<Hold>{Hold{Platform::Zoom, std::nullopt, zoom.range.end},
                                            Hold{Platform::Slack, std::nullopt, std::nullopt}}));
    // A held platform's call ends: the hold goes with it.
    s.detected(qov::detection::Ended{Platform::Zoom}, now + 1min, utc());
    EXPECT_EQ(s.holds(), (std::vector<Hold>{Hold{Platform::Slack, std::nullopt, std::nullopt}}));
}

TEST(Scheduler, StopOfAWatchingOrStartingSession) {
    const auto m = meeting("a", kStart);
    Scheduler s(window(5, 15), false);
    s.refresh({m}, kNothingStored, kStart);
    s.tick(kStart);
    // A Watching session has nothing to stop, so no Update and no hold. An unknown id is also
    // ignored.
    EXPECT_FALSE(s.stop(sid("a"), kStart).has_value());
    EXPECT_TRUE(s.holds().empty());
    EXPECT_FALSE(s.stop(sid("unknown"), kStart).has_value());

    s.detected(seen(Platform::Zoom), kStart, utc());
    // Once joined (Starting), stop gives LeftWhileStarting with no command, since no capture has
    // started, and it still makes a hold.
    EXPECT_EQ(s.stop(sid("a"), kStart), update(m, st::LeftWhileStarting{}));
    EXPECT_EQ(s.holds().size(), 1u);
}

TEST(Scheduler, RestoredHoldsSettleWhenAbsentAndLapseAfterTheirEnd) {
    const Hold zoom{Platform::Zoom, std::nullopt, kStart + 1h};
    const Hold meet{Platform::Meet, link(kRoomA), kStart + 2h};
    const Hold slack{Platform::Slack, std::nullopt, std::nullopt};

    Scheduler s(window(5, 15), false);
    // Restored holds make their platforms watched, listed in hold order, even with no sessions.
    s.restore_holds({zoom, meet, slack});
    EXPECT_EQ(s.detecting(),
              (std::vector<Platform>{Platform::Zoom, Platform::Meet, Platform::Slack}));

    // Seen holds survive absence; unseen ones of absent platforms go.
    EXPECT_TRUE(s.detected(seen(Platform::Meet, kRoomA), kStart, utc()).empty());
    // The argument lists absent platforms. The Meet hold was seen by the detection just made, so
    // it stays; the unseen Slack hold goes; Zoom is not listed, so its hold stays.
    s.settle_holds({Platform::Meet, Platform::Slack});
    EXPECT_EQ(s.holds(), (std::vector<Hold>{zoom, meet}));

    // A restored hold lapses on the tick that reaches its end, not 1 ns before.
    s.tick(kStart + 1h - 1ns);
    EXPECT_EQ(s.holds(), (std::vector<Hold>{zoom, meet}));
    s.tick(kStart + 1h);
    EXPECT_EQ(s.holds(), (std::vector<Hold>{meet}));

    // A hold made in this run has no time limit.
    Scheduler run(window(5, 15), false);
    const auto m = meeting("a", kStart);
    run.refresh({m}, kNothingStored, kStart);
    run.tick(kStart);
    record(run, m, kStart, "/rec/a.mp4");
    run.stop(sid("a"), kStart);
    // The tick is past the meeting's end (kStart + 30min), and settle_holds lists Zoom as absent,
    // yet the hold made by stop stays in both cases.
    run.tick(kStart + 1h);
    run.settle_holds({Platform::Zoom});
    EXPECT_TRUE(run.held(Platform::Zoom));
}

TEST(Scheduler, HeldCoversTable) {
    const auto room_a = link(kRoomA);
    struct Case {
        std::string name;
        Hold hold;
        qov::detection::Seen detection;
        bool covers;
    };
    // Rows, in order: the platform must match; a hold with no link covers every call of its
    // platform; a held room covers a detection whose current link is that room or, with no current
    // link, one whose open tabs include it; a current call in another room is not covered even
    // when the held room is among the tabs; a detection with no link is not covered. A Zoom-linked
    // hold covers a call whose link names another Zoom meeting, but not one whose link is a Meet
    // room.
    const std::vector<Case> cases = {
        {"other platform", Hold{Platform::Zoom, std::nullopt, std::nullopt},
         seen(Platform::Meet, kRoomA), false},
        {"no room covers every call", Hold{Platform::Meet, std::nullopt, std::nullopt},
         seen(Platform::Meet, kRoomB), true},
        {"same room", Hold{Platform::Meet, room_a, std::nullopt}, seen(Platform::Meet, kRoomA),
         true},
        {"other room", Hold{Platform::Meet, room_a, std::nullopt},
         seen(Platform::Meet, kRoomB, {kRoomA}), false},
        {"room among tabs", Hold{Platform::Meet, room_a, std::nullopt},
         seen(Platform::Meet, std::nullopt, {kRoomB, kRoomA}), true},
        {"no link at all", Hold{Platform::Meet, room_a, std::nullopt}, seen(Platform::Meet), false},
        {"zoom link hold, zoom call", Hold{Platform::Zoom, link(kZoomUrl), std::nullopt},
         qov::detection::Seen{Platform::Zoom, link("https://zoom.us/j/555"), {}}, true},
        {"zoom link hold, meet link", Hold{Platform::Zoom, link(kZoomUrl), std::nullopt},
         qov::detection::Seen{Platform::Zoom, link(kRoomA), {}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((qov::Held{c.hold, false, false}.covers(c.detection)), c.covers) << c.name;
    }
}

// --- refresh ---

TEST(Scheduler, MovedMeetingIsRescheduledUnlessItsCaptureRuns) {
    const auto now = kStart;
    Scheduler s(window(5, 15), false);
    s.refresh({meeting("a", now, kRoomA), meeting("r", now)}, kNothingStored, now);
    s.tick(now);
    // r records, so a and r now differ: one session is Watching, the other has a running capture.
    record(s, meeting("r", now), now, "/rec/r.mp4");
    ASSERT_EQ(state_of(s, sid("a")), SessionState{st::Watching{}});

    const auto a_moved = meeting("a", now + 2min, kRoomA);
    const auto r_moved = meeting("r", now + 1h);
    // A moved start sends the watching meeting back to Scheduled, and the next tick reopens it
    // because the new window still covers now. The recording meeting's move produces no update.
    EXPECT_EQ(s.refresh({a_moved, r_moved}, kNothingStored, now),
              std::vector<Update>{update(a_moved, st::Scheduled{})});
    EXPECT_EQ(s.tick(now), std::vector<Update>{update(a_moved, st::Watching{})});
    // The recording keeps the meeting it was started for.
    EXPECT_EQ(s.sessions()[1].origin, SessionOrigin{meeting("r", now)});
    EXPECT_TRUE(std::holds_alternative<st::Recording>(s.sessions()[1].state));

    // A changed title alone is taken over silently.
    auto retitled = a_moved;
    retitled.title = "Renamed";
    // The title change produces no update, but the session's meeting is replaced.
    EXPECT_TRUE(s.refresh({retitled, r_moved}, kNothingStored, now).empty());
    EXPECT_EQ(s.sessions()[0].meeting()->title, "Renamed");
}

TEST(Scheduler, DroppedMeetingLosesItsSessionUnlessItsCaptureRuns) {
    const auto now = kStart;
    const auto w = meeting("w", now, kRoomA);
    const auto r = meeting("r", now);
    Scheduler s(window(5, 15), false);
    s.refresh({w, r}, kNothingStored, now);
    s.tick(now);
    record(s, r, now, "/rec/r.mp4");

    // A meeting gone from the calendar loses its session without an update, but a session with a
    // running capture is kept.
    EXPECT_TRUE(s.refresh({}, kNothingStored, now).empty());
    ASSERT_EQ(s.sessions().size(), 1u);
    EXPECT_EQ(s.sessions()[0].id(), sid("r"));

    ASSERT_TRUE(s.captured(sid("r"), ev::CaptureFinished{"/rec/r-final.mp4"}, now).has_value());
    EXPECT_EQ(state_of(s, sid("r")), SessionState{st::Saved{"/rec/r-final.mp4"}});
    // Once Saved, the kept session is dropped by the next refresh.
    s.refresh({}, kNothingStored, now);
    EXPECT_TRUE(s.sessions().empty());
}

TEST(Scheduler, RefreshTakesStoredStatesAndInterruptsCutOffCaptures) {
    const auto now = kStart;
    const auto m = meeting("a", now);
    struct Case {
        std::string name;
        std::optional<SessionState> stored;
        SessionState state;
        std::vector<Update> updates;
    };
    const std::string reason = "Qovmark quit before the recording was saved";
    // The lookup is asked for the event's id. Stored Watching and Missed are discarded and
    // re-derived by tick, and Saved is kept. Starting, Recording and Finalizing become Failed with
    // one quit reason, and each of these reports an update. Finalizing gets StopCause::Quit; the
    // others get Crash. Recording and Finalizing keep the partial path; Starting has none.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, st::Scheduled{}, {}},
        {"watching is re-derived", st::Watching{}, st::Scheduled{}, {}},
        {"missed is re-derived", st::Missed{}, st::Scheduled{}, {}},
        {"saved is kept", st::Saved{"/rec/a.mp4"}, st::Saved{"/rec/a.mp4"}, {}},
        // Still recording, no stop was asked: the program ended by itself. Finalizing, the stop
        // was asked and the program went before the file was saved.
        {"recording was cut off",
         st::Recording{now - 1h, "/rec/a.partial.mp4"},
         st::Failed{reason, "/rec/a.partial.mp4", {}, StopCause::Crash},
         {update(m, st::Failed{reason, "/rec/a.partial.mp4", {}, StopCause::Crash})}},
        {"finalizing was cut off",
         st::Finalizing{"/rec/a.partial.mp4"},
         st::Failed{reason, "/rec/a.partial.mp4", {}, StopCause::Quit},
         {update(m, st::Failed{reason, "/rec/a.partial.mp4", {}, StopCause::Quit})}},
        {"starting was cut off",
         st::Starting{},
         st::Failed{reason, std::nullopt, {}, StopCause::Crash},
         {update(m, st::Failed{reason, std::nullopt, {}, StopCause::Crash})}},
    };
    for (const auto& c : cases) {
        Scheduler s(window(5, 15), false);
        auto lookup = [&](const EventId& id) {
            EXPECT_EQ(id.text(), "a");
            return c.stored;
        };
        EXPECT_EQ(s.refresh({m}, lookup, now), c.updates) << c.name;
        EXPECT_EQ(state_of(s, sid("a")), c.state) << c.name;
    }
}

// --- recovery at start-up ---

TEST(Scheduler, RecoverFailsEveryCutOffSessionWhateverItsOrigin) {
    const auto now = kStart;
    const std::string reason = "Qovmark quit before the recording was saved";
    const Unscheduled huddle{"Slack huddle 08:00", now - 1h, Platform::Slack};
    const SessionId huddle_id = SessionOrigin{huddle}.id();
    // A meeting far outside the sync window, which refresh would never see.
    const auto old = meeting("old", now - 30 * 24h);
    const SessionId gone = sid("gone");  // its meeting row is gone

    // recover is static and needs no calendar, so it covers sessions whatever their origin,
    // including one with no origin left. Every entry in Starting, Recording, Finalizing or
    // LeftWhileStarting becomes Failed with no commands, in stored order. Saved and Watching
    // entries give nothing. LeftWhileStarting becomes Crash with no path, and Finalizing becomes
    // Quit with its partial path.
    const std::vector<qov::StoredEntry> stored = {
        {huddle_id, {SessionOrigin{huddle}, st::Recording{now - 1h, "/rec/h.partial.mp4"}}},
        {sid("old"), {SessionOrigin{old}, st::Starting{}}},
        {gone, {std::nullopt, st::Finalizing{"/rec/g.partial.mp4"}}},
        {sid("done"), {std::nullopt, st::Saved{"/rec/d.mp4"}}},
        {sid("left"), {std::nullopt, st::LeftWhileStarting{}}},
        {sid("waiting"), {SessionOrigin{meeting("waiting", now)}, st::Watching{}}},
    };
    const std::vector<qov::Recovered> expected = {
        {huddle_id, SessionOrigin{huddle},
         Transition{st::Failed{reason, "/rec/h.partial.mp4", {}, StopCause::Crash}, {}}},
        {sid("old"), SessionOrigin{old},
         Transition{st::Failed{reason, std::nullopt, {}, StopCause::Crash}, {}}},
        {gone, std::nullopt,
         Transition{st::Failed{reason, "/rec/g.partial.mp4", {}, StopCause::Quit}, {}}},
        {sid("left"), std::nullopt,
         Transition{st::Failed{reason, std::nullopt, {}, StopCause::Crash}, {}}},
    };
    EXPECT_EQ(Scheduler::recover(stored, now), expected);
}

// --- capture reports, quit, window changes ---

TEST(Scheduler, CaptureReportsApplyOrComeBackRefused) {
    const auto m = meeting("a", kStart);
    Scheduler s(window(5, 15), false);
    s.refresh({m}, kNothingStored, kStart);
    s.tick(kStart);
    s.detected(seen(Platform::Zoom), kStart, utc());

    // CaptureFinished while Starting is refused, the error carries the current state, and the
    // session does not change.
    auto refused = s.captured(sid("a"), ev::CaptureFinished{"/rec/a.mp4"}, kStart);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().state, SessionState{st::Starting{}});
    EXPECT_EQ(state_of(s, sid("a")), SessionState{st::Starting{}});

    // A report for an unknown session is accepted but yields no update.
    auto unknown = s.captured(sid("nobody"), ev::CaptureFinished{"/rec/x.mp4"}, kStart);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->has_value());

    // CaptureStarted moves Starting to Recording, taking the report's time as the start and the
    // report's path.
    auto started = s.captured(sid("a"), ev::CaptureStarted{"/rec/a.partial.mp4"}, kStart + 3s);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, update(m, st::Recording{kStart + 3s, "/rec/a.partial.mp4"}));
}

TEST(Scheduler, QuitStopsRecordingsAndMarksStartingOnes) {
    const auto now = kStart;
    const auto r = meeting("r", now);
    const auto b = meeting("b", now, kRoomA);
    Scheduler s(window(5, 15), false);
    s.refresh({r, b}, kNothingStored, now);
    s.tick(now);
    record(s, r, now, "/rec/r.mp4");
    // b joins through its room and stays Starting, because no capture report follows.
    s.detected(seen(Platform::Meet, kRoomA), now, utc());

    // quit stops a Recording capture with StopCapture. A Starting session becomes
    // LeftWhileStarting with no command. capturing stays true because a capture is still being
    // finalized.
    EXPECT_EQ(s.quit(now), (std::vector<Update>{
                               update(r, st::Finalizing{"/rec/r.mp4"}, {Command::StopCapture}),
                               update(b, st::LeftWhileStarting{}),
                           }));
    EXPECT_TRUE(s.capturing());
}

TEST(Scheduler, WidenedAndNarrowedWindowsReopenOrCloseSessions) {
    const auto m = meeting("a", kStart);
    // Widening after the meeting was missed, before the new closing.
    Scheduler wide(window(5, 15), false);
    wide.refresh({m}, kNothingStored, kStart + 20min);
    wide.tick(kStart + 20min);
    ASSERT_EQ(state_of(wide, sid("a")), SessionState{st::Missed{}});
    // Setting the same window again changes nothing.
    EXPECT_TRUE(wide.set_window(window(5, 15), kStart + 20min).empty());
    // Widened to 30 minutes after the start, the closing moves to start + 30, past now (start +
    // 20): Missed goes back to Scheduled, and the tick reopens it.
    EXPECT_EQ(wide.set_window(window(5, 30), kStart + 20min),
              std::vector<Update>{update(m, st::Scheduled{})});
    EXPECT_EQ(wide.tick(kStart + 20min), std::vector<Update>{update(m, st::Watching{})});

    // Narrowing so that a watching meeting falls outside and its closing has passed.
    Scheduler narrow(window(5, 30), false);
    narrow.refresh({m}, kNothingStored, kStart + 20min);
    narrow.tick(kStart + 20min);
    // Narrowed back to 15, the closing (start + 15) has passed: Watching goes to Scheduled, then
    // the tick makes it Missed.
    EXPECT_EQ(narrow.set_window(window(5, 15), kStart + 20min),
              std::vector<Update>{update(m, st::Scheduled{})});
    EXPECT_EQ(narrow.tick(kStart + 20min), std::vector<Update>{update(m, st::Missed{})});

    // Narrowing so that the opening moves later: back to scheduled until it opens.
    Scheduler early(window(30, 15), false);
    early.refresh({m}, kNothingStored, kStart - 20min);
    early.tick(kStart - 20min);
    // The opening moves from start − 30 to start − 5, after now (start − 20): back to Scheduled,
    // and the tick changes nothing until the new opening.
    EXPECT_EQ(early.set_window(window(5, 15), kStart - 20min),
              std::vector<Update>{update(m, st::Scheduled{})});
    EXPECT_TRUE(early.tick(kStart - 20min).empty());
}

// --- what the orchestrator and the status read ---

TEST(Scheduler, DetectingIdleActivityAndLive) {
    const auto now = kStart;
    const auto next = meeting("next", now + 1h);
    const auto w = meeting("w", now + 2min, kRoomA);
    const auto r = meeting("r", now - 1min);
    Scheduler s(window(5, 15), false);

    // With no sessions the activity is Idle with no next meeting.
    EXPECT_TRUE(s.idle());
    EXPECT_EQ(s.activity(), qov::Activity{act::Idle{}});

    s.refresh({next, w, r}, kNothingStored, now);
    // Before any tick, Next names r with its opening start − 5min, the earliest of the three (now
    // − 6min, against now − 3min for w), even though that opening has passed. Nothing is detected
    // until a tick opens a window.
    EXPECT_EQ(s.activity(), (qov::Activity{act::Idle{act::Next{r, r.range.start - 5min}}}));
    EXPECT_TRUE(s.detecting().empty());

    s.tick(now);
    EXPECT_FALSE(s.idle());
    // r is a Zoom meeting and w is a Meet meeting, so both platforms are watched.
    EXPECT_EQ(s.detecting(), (std::vector<Platform>{Platform::Zoom, Platform::Meet}));
    EXPECT_EQ(s.activity(), qov::Activity{act::Watching{r}});

    record(s, r, now, "/rec/r.mp4");
    EXPECT_TRUE(s.capturing());
    // Recording and live carry the capture's start time. After stop, live keeps the session with
    // no start time while it saves.
    EXPECT_EQ(s.activity(), (qov::Activity{act::Recording{SessionOrigin{r}, now}}));
    EXPECT_EQ(s.live(), (std::vector<qov::Live>{qov::Live{SessionOrigin{r}, now}}));

    s.stop(sid("r"), now);
    EXPECT_EQ(s.activity(), qov::Activity{act::Saving{SessionOrigin{r}}});
    EXPECT_EQ(s.live(), (std::vector<qov::Live>{qov::Live{SessionOrigin{r}, std::nullopt}}));
    // Zoom stays watched for the hold even though nothing of it is recording any more.
    EXPECT_EQ(s.detecting(), (std::vector<Platform>{Platform::Zoom, Platform::Meet}));

    s.captured(sid("r"), ev::CaptureFinished{"/rec/r-final.mp4"}, now);
    // After the capture finishes, nothing is capturing and live is empty.
    EXPECT_FALSE(s.capturing());
    EXPECT_TRUE(s.live().empty());
}

TEST(Scheduler, EndedLeavesTheSessionsOfThatPlatformOnly) {
    const auto now = kStart;
    const auto z = meeting("z", now);
    const auto m = meeting("m", now, kRoomA);
    Scheduler s(window(5, 15), false);
    s.refresh({z, m}, kNothingStored, now);
    s.tick(now);
    record(s, z, now, "/rec/z.mp4");
    record(s, m, now, "/rec/m.mp4");
    // Ended for Meet finalizes only the Meet recording; the Zoom recording keeps running.
    EXPECT_EQ(s.detected(qov::detection::Ended{Platform::Meet}, now, utc()),
              std::vector<Update>{update(m, st::Finalizing{"/rec/m.mp4"}, {Command::StopCapture})});
    EXPECT_TRUE(std::holds_alternative<st::Recording>(*state_of(s, sid("z"))));
}

// Leaving one Meet call and joining another: the first recording stops and the second meeting
// starts, each on the detector's events.
TEST(Scheduler, MeetCallFollowedByAnotherRoomRecordsBoth) {
    const auto now = kStart;
    const auto a = meeting("a", now, kRoomA);
    const auto b = meeting("b", now + 30min, kRoomB, 30min);
    // A 30-minute lead opens b (start now + 30) at now, so both meetings are Watching at now + 10.
    Scheduler s(window(30, 15), false);
    s.refresh({a, b}, kNothingStored, now + 10min);
    s.tick(now + 10min);
    record(s, a, now + 10min, "/rec/a.mp4");
    // No stop was asked, so no hold blocks the next room, and b joins from the detector alone.
    EXPECT_EQ(s.detected(qov::detection::Ended{Platform::Meet}, now + 12min, utc()).size(), 1u);
    auto joined = s.detected(seen(Platform::Meet, kRoomB, {kRoomB}), now + 12min, utc());
    EXPECT_EQ(joined, std::vector<Update>{update(b, st::Starting{}, {Command::StartCapture})});
}

}  // namespace

// --- a failed capture while its call goes on ---

// Which reports, in which state, are told as the activity.
TEST(Scheduler, AFailureIsToldOnlyWhileTheUserIsStillInTheCall) {
    const std::string kReason = "the recording could not be written: No space left on device";
    enum class Before { Starting, Recording, LeftWhileStarting, Finalizing };
    struct Row {
        Before before;
        ev::CaptureFailed failure;
        bool told;
    } rows[] = {
        {Before::Starting, {kReason, std::nullopt}, true},
        {Before::Recording, {kReason, "/rec/a (incomplete).mp4"}, true},
        // Left, stopped or quitting: the user no longer needs to hear it while in the call.
        {Before::LeftWhileStarting, {kReason, std::nullopt}, false},
        {Before::Finalizing, {kReason, "/rec/a (incomplete).mp4"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.before));
        const auto m = meeting("a", kStart);
        Scheduler s(window(5, 15), false);
        s.refresh({m}, kNothingStored, kStart);
        s.tick(kStart);
        s.detected(seen(Platform::Zoom), kStart, utc());
        if (row.before == Before::Recording || row.before == Before::Finalizing)
            s.captured(sid("a"), ev::CaptureStarted{"/rec/a.mp4"}, kStart);
        if (row.before == Before::LeftWhileStarting || row.before == Before::Finalizing)
            s.stop(sid("a"), kStart);

        // A failure applies in every row. Before a stop, the activity tells it and Zoom stays
        // watched, so the call's end can be seen. After a stop, the activity is Idle. In every row
        // nothing is capturing afterwards.
        auto failed = s.captured(sid("a"), row.failure, kStart + 1min);
        ASSERT_TRUE(failed.has_value() && failed->has_value());
        if (row.told) {
            EXPECT_EQ(s.activity(), (qov::Activity{act::Failed{SessionOrigin{m}, kReason}}));
            EXPECT_EQ(s.detecting(), std::vector<Platform>{Platform::Zoom});
        } else {
            EXPECT_EQ(s.activity(), qov::Activity{act::Idle{}});
        }
        EXPECT_FALSE(s.capturing());
    }
}

TEST(Scheduler, AToldFailureLastsUntilItsCallEndsOrANewRecordingStarts) {
    const auto z = meeting("z", kStart);
    const auto next = meeting("n", kStart + 3min);
    const act::Failed told{SessionOrigin{z}, "screen capture failed"};
    Scheduler s(window(5, 15), false);
    s.refresh({z, next}, kNothingStored, kStart);
    s.tick(kStart);
    // Zoom has no link, and z starts at now while n starts 3 minutes later, so z joins.
    s.detected(seen(Platform::Zoom), kStart, utc());
    s.captured(sid("z"), ev::CaptureFailed{"screen capture failed", std::nullopt}, kStart);
    // It outranks a meeting being watched.
    EXPECT_EQ(s.activity(), qov::Activity{told});

    // A call ending elsewhere changes nothing.
    s.detected(qov::detection::Ended{Platform::Meet}, kStart + 1min, utc());
    EXPECT_EQ(s.activity(), qov::Activity{told});
    // Only Ended for the failed session's platform clears it; the activity then falls back to the
    // watched meeting.
    s.detected(qov::detection::Ended{Platform::Zoom}, kStart + 2min, utc());
    EXPECT_EQ(s.activity(), qov::Activity{act::Watching{next}});

    // A new recording on the platform takes its place.
    Scheduler again(window(5, 15), false);
    again.refresh({z, next}, kNothingStored, kStart + 2min);
    again.tick(kStart + 2min);
    // At kStart + 2min, n (1 minute away) is nearer than z (2 minutes), so n joins first.
    again.detected(seen(Platform::Zoom), kStart + 2min, utc());
    // The nearer meeting joined first; its failure is told.
    again.captured(sid("n"), ev::CaptureFailed{"screen capture failed", std::nullopt},
                   kStart + 2min);
    EXPECT_TRUE(std::holds_alternative<act::Failed>(again.activity()));
    // n is now Failed, so the next Zoom detection joins z. The new join replaces the told failure,
    // and the activity shows Watching{z}.
    auto joined = again.detected(seen(Platform::Zoom), kStart + 3min, utc());
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].transition.state, SessionState{st::Starting{}});
    EXPECT_EQ(again.activity(), qov::Activity{act::Watching{z}});
}
