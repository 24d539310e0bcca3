#include "detection/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qov::Detector;
using qov::Snapshot;
using qov::Wanted;
using qov::detector::Event;
using qov::detector::Joined;
using qov::detector::Left;
using qov::detector::Monotonic;
using qov::detector::Platform;
namespace ds = qov::detector::session;

// --- snapshot texts, read through the strict reader as the engine reads them ---

// 'T' ok true, 'F' ok false, 'E' an error reading.
std::string r(char c) {
    switch (c) {
        case 'T':
            return R"({"ok":true})";
        case 'F':
            return R"({"ok":false})";
        default:
            return R"({"error":"not readable"})";
    }
}

std::string proc(const std::string& bundle, char mic, char output = 'F') {
    return R"({"app_bundle_id":")" + bundle + R"(","bundle_id":{"ok":")" + bundle + R"("},"mic":)" +
           r(mic) + R"(,"output":)" + r(output) + R"(,"pid":{"ok":100}})";
}
const std::string kChrome = "com.google.Chrome";
const std::string kZoomApp = "us.zoom.xos";
const std::string kSlackApp = "com.tinyspeck.slackmacgap";

std::string audio(const std::vector<std::string>& procs = {}) {
    std::string out = R"("audio":{"ok":[)";
    for (std::size_t i = 0; i < procs.size(); ++i) out += (i ? "," : "") + procs[i];
    return out + "]}";
}
const std::string kAudioError = R"("audio":{"error":"audio layer unreadable"})";

std::string zoom(char mw, char cpt) {
    return R"("zoom":{"cpt_host":)" + r(cpt) + R"(,"meeting_window":)" + r(mw) + "}";
}

struct Tab {
    std::string url;
    std::optional<bool> recording;
};

std::string chrome(const std::vector<std::string>& urls, std::optional<char> button = {},
                   std::optional<std::string> call_url = {},
                   std::optional<std::vector<Tab>> tabs = {}) {
    std::string out = R"("chrome":{"meet_tab_urls":{"ok":[)";
    for (std::size_t i = 0; i < urls.size(); ++i) out += (i ? ",\"" : "\"") + urls[i] + "\"";
    out += "]}";
    if (button) out += R"(,"leave_call_button":)" + r(*button);
    if (call_url) out += R"(,"call_url":")" + *call_url + "\"";
    if (tabs) {
        out += R"(,"meet_tabs":{"ok":[)";
        for (std::size_t i = 0; i < tabs->size(); ++i) {
            const auto& tab = (*tabs)[i];
            out += (i ? "," : "") + std::string(R"({"url":")") + tab.url + "\"";
            if (tab.recording)
                out += std::string(R"(,"recording":)") + (*tab.recording ? "true" : "false");
            out += "}";
        }
        out += "]}";
    }
    return out + "}";
}
const std::string kChromeUnreadable =
    R"("chrome":{"meet_tab_urls":{"error":"no automation"},"meet_tabs":{"error":"no automation"}})";

std::string slack(char button) {
    return R"("slack":{"leave_huddle_button":)" + r(button) + "}";
}

Snapshot snap(const std::vector<std::string>& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    text += "}";
    auto parsed = Snapshot::from_json(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().display());
    return parsed.value_or(Snapshot{});
}

Monotonic at(std::chrono::milliseconds ms) {
    return Monotonic{} + 1000s + ms;
}

const std::string kRoomA = "https://meet.google.com/abc-defg-hij";  // abcdefghij
const std::string kRoomB = "https://meet.google.com/klm-nopq-rst";  // klmnopqrst
const std::string kNotRoom = "https://meet.google.com/landing";

enum class Kind { Idle, Active, Over };
Kind kind_of(const qov::detector::Session& s) {
    if (std::holds_alternative<ds::Idle>(s)) return Kind::Idle;
    if (std::holds_alternative<ds::Active>(s)) return Kind::Active;
    return Kind::Over;
}

// One step of a sequence: the snapshot, when it is taken, and what must follow.
struct Step {
    std::vector<std::string> snapshot;
    std::chrono::milliseconds at;
    std::vector<Event> events;
    Kind session;
};

void run(Detector& detector, Platform platform, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        auto events = detector.step(snap(step.snapshot), at(step.at));
        EXPECT_EQ(events, step.events) << "step " << i;
        EXPECT_EQ(kind_of(detector.session(platform)), step.session)
            << "step " << i << ": " << qov::detector::diagnostic(detector.session(platform));
    }
}

const Event kZoomJoined = Joined{Platform::Zoom, std::nullopt, {}};
const Event kZoomLeft = Left{Platform::Zoom};
const Event kMeetLeft = Left{Platform::Meet};
const Event kSlackJoined = Joined{Platform::Slack, std::nullopt, {}};
const Event kSlackLeft = Left{Platform::Slack};

// --- fresh detector ---

TEST(Detector, AudioOnlySnapshotReportsQuietAppsAbsent) {
    Detector detector;
    EXPECT_TRUE(detector.step(snap({audio()}), at(0ms)).empty());
    EXPECT_EQ(detector.absent(), (std::vector<Platform>{Platform::Meet, Platform::Slack}));

    // Chrome on the microphone keeps Meet from being called absent.
    Detector heard;
    EXPECT_TRUE(heard.step(snap({audio({proc(kChrome, 'T')})}), at(0ms)).empty());
    EXPECT_EQ(heard.absent(), (std::vector<Platform>{Platform::Slack}));
    EXPECT_TRUE(heard.chrome_heard());

    // An unreadable audio list proves nothing absent.
    Detector blind;
    blind.step(snap({kAudioError}), at(0ms));
    EXPECT_TRUE(blind.absent().empty());
    EXPECT_TRUE(blind.chrome_heard());
    EXPECT_TRUE(blind.slack_heard());
}

// --- Zoom ---

TEST(Detector, ZoomJoinNeedsBothSignsAndLeavesAfterTwoNegativeSteps) {
    Detector detector;
    run(detector, Platform::Zoom,
        {
            {{audio(), zoom('T', 'F')}, 0ms, {}, Kind::Idle},
            {{audio(), zoom('T', 'E')}, 1000ms, {}, Kind::Idle},
            {{audio(), zoom('T', 'T')}, 2000ms, {kZoomJoined}, Kind::Active},
            {{audio(), zoom('T', 'T')}, 3000ms, {}, Kind::Active},
            {{audio(), zoom('F', 'F')}, 4000ms, {}, Kind::Active},
            {{audio(), zoom('F', 'F')}, 5000ms, {kZoomLeft}, Kind::Idle},
            {{audio(), zoom('T', 'T')}, 6000ms, {kZoomJoined}, Kind::Active},
        });
}

TEST(Detector, ZoomNegativeCountRestartsOnASignOfTheCall) {
    Detector detector;
    run(detector, Platform::Zoom,
        {
            {{audio(), zoom('T', 'T')}, 0ms, {kZoomJoined}, Kind::Active},
            {{audio(), zoom('F', 'F')}, 1000ms, {}, Kind::Active},
            {{audio(), zoom('F', 'T')}, 2000ms, {}, Kind::Active},
            {{audio(), zoom('F', 'F')}, 3000ms, {}, Kind::Active},
            {{audio(), zoom('F', 'F')}, 4000ms, {kZoomLeft}, Kind::Idle},
        });
}

TEST(Detector, ZoomUnreadableSignsEndTheCallAfterGraceUnlessZoomIsHeard) {
    Detector detector;
    run(detector, Platform::Zoom,
        {
            {{audio(), zoom('T', 'T')}, 0ms, {kZoomJoined}, Kind::Active},
            // Zoom audio refreshes the call while its signs cannot be read.
            {{audio({proc(kZoomApp, 'F', 'T')}), zoom('E', 'E')}, 1000ms, {}, Kind::Active},
            {{audio(), zoom('E', 'E')}, 3000ms, {}, Kind::Active},
            {{audio(), zoom('E', 'E')}, 3999ms, {}, Kind::Active},
            // Three whole seconds since the last sign at 1 s.
            {{audio(), zoom('E', 'E')}, 4000ms, {kZoomLeft}, Kind::Over},
            {{audio(), zoom('T', 'T')}, 5000ms, {}, Kind::Over},
            {{audio(), zoom('E', 'E')}, 6000ms, {}, Kind::Over},
            {{audio(), zoom('E', 'F')}, 7000ms, {}, Kind::Idle},
            {{audio(), zoom('T', 'T')}, 8000ms, {kZoomJoined}, Kind::Active},
        });
}

TEST(Detector, ZoomAbsentOnlyWhenBothSignsReadFalse) {
    Detector detector;
    detector.watch({Platform::Zoom});
    detector.step(snap({audio(), zoom('F', 'F')}), at(0ms));
    EXPECT_EQ(detector.absent(), std::vector<Platform>{Platform::Zoom});
    detector.step(snap({audio(), zoom('F', 'E')}), at(1000ms));
    EXPECT_TRUE(detector.absent().empty());
    detector.step(snap({audio()}), at(2000ms));
    EXPECT_TRUE(detector.absent().empty());
}

// --- Meet ---

TEST(Detector, MeetJoinNamesTheCallTabAndTheOpenRooms) {
    Detector detector;
    detector.step(snap({audio({proc(kChrome, 'T')})}), at(0ms));
    ASSERT_TRUE(detector.wanted().chrome);
    auto events = detector.step(
        snap({audio({proc(kChrome, 'T')}), chrome({kRoomA, kNotRoom, kRoomB}, 'T', kRoomB)}),
        at(1000ms));
    EXPECT_EQ(events, (std::vector<Event>{Joined{Platform::Meet, kRoomB, {kRoomA, kRoomB}}}));
    const auto& active = std::get<ds::Active>(detector.session(Platform::Meet));
    EXPECT_EQ(active.room, "klmnopqrst");
    EXPECT_FALSE(active.confirmed);
}

TEST(Detector, MeetJoinEvidenceTable) {
    const auto mic = proc(kChrome, 'T');
    struct Case {
        std::string name;
        std::vector<std::string> snapshot;
        bool joins;
    };
    const std::vector<Case> cases = {
        {"button shown", {audio({mic}), chrome({kRoomA}, 'T', kRoomA)}, true},
        {"button without call tab", {audio({mic}), chrome({kRoomA}, 'T')}, true},
        {"button not shown", {audio({mic}), chrome({kRoomA}, 'F')}, false},
        {"button unreadable", {audio({mic}), chrome({kRoomA}, 'E')}, false},
        {"no room tab", {audio({mic}), chrome({kNotRoom})}, false},
        {"tab list unreadable", {audio({mic}), kChromeUnreadable}, false},
        {"no chrome record", {audio({mic})}, false},
    };
    for (const auto& c : cases) {
        Detector detector;
        auto events = detector.step(snap(c.snapshot), at(0ms));
        EXPECT_EQ(events.size(), c.joins ? 1u : 0u) << c.name;
    }
}

TEST(Detector, MeetWithoutCallTabEndsWhenNoRoomTabRemains) {
    const auto mic = proc(kChrome, 'T');
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T', kNotRoom)},
             0ms,
             {Joined{Platform::Meet, std::nullopt, {kRoomA}}},
             Kind::Active},
            {{audio({mic}), chrome({kNotRoom}, std::nullopt, std::nullopt, std::vector<Tab>{})},
             1000ms,
             {},
             Kind::Active},
            {{audio({mic}), chrome({}, std::nullopt, std::nullopt, std::vector<Tab>{})},
             2000ms,
             {kMeetLeft},
             Kind::Over},
        });
}

TEST(Detector, MeetWithoutCallTabEndsThreeSecondsAfterChromeWasLastHeard) {
    const auto mic = proc(kChrome, 'T');
    const auto tabs =
        chrome({kRoomA}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomA, true}});
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T')},
             0ms,
             {Joined{Platform::Meet, std::nullopt, {kRoomA}}},
             Kind::Active},
            // Without a room the tab strip cannot confirm the call; only Chrome audio keeps it.
            {{audio({mic}), tabs}, 1000ms, {}, Kind::Active},
            {{audio(), tabs}, 2000ms, {}, Kind::Active},
            {{audio(), tabs}, 3500ms, {}, Kind::Active},
            {{audio(), tabs}, 4000ms, {kMeetLeft}, Kind::Over},
        });
}

TEST(Detector, MeetConfirmedCallLeftWhenItsTabIsGoneTwice) {
    const auto mic = proc(kChrome, 'T');
    Detector detector;
    detector.watch({Platform::Meet});
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T', kRoomA)},
             0ms,
             {Joined{Platform::Meet, kRoomA, {kRoomA}}},
             Kind::Active},
            {{audio(),
              chrome({kRoomA}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomA, true}})},
             1000ms,
             {},
             Kind::Active},
        });
    EXPECT_TRUE(std::get<ds::Active>(detector.session(Platform::Meet)).confirmed);
    run(detector, Platform::Meet,
        {
            {{audio(),
              chrome({kRoomB}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomB, false}})},
             2000ms,
             {},
             Kind::Active},
            {{audio(),
              chrome({kRoomB}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomB, false}})},
             3000ms,
             {kMeetLeft},
             Kind::Over},
        });
    EXPECT_EQ(detector.absent(), std::vector<Platform>{Platform::Meet});
    // Chrome is silent, so only the tab list is read; with no room tab left, Meet is idle.
    detector.step(snap({audio(), chrome({})}), at(4000ms));
    EXPECT_EQ(kind_of(detector.session(Platform::Meet)), Kind::Idle);
}

TEST(Detector, MeetConfirmedCallLeftWhenItsTabsStopCapturing) {
    const auto mic = proc(kChrome, 'T');
    auto tabs = [](std::optional<bool> recording) {
        return chrome({kRoomA}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomA, recording}});
    };
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T', kRoomA)},
             0ms,
             {Joined{Platform::Meet, kRoomA, {kRoomA}}},
             Kind::Active},
            {{audio({mic}), tabs(true)}, 1000ms, {}, Kind::Active},
            {{audio({mic}), tabs(false)}, 2000ms, {}, Kind::Active},
            // An undetermined indicator is no sign either way: the count starts again.
            {{audio({mic}), tabs(std::nullopt)}, 3000ms, {}, Kind::Active},
            {{audio({mic}), tabs(false)}, 4000ms, {}, Kind::Active},
            {{audio({mic}), tabs(false)}, 5000ms, {kMeetLeft}, Kind::Over},
        });
}

TEST(Detector, MeetUnconfirmedCallIgnoresStoppedIndicatorWhileChromeIsHeard) {
    const auto mic = proc(kChrome, 'T');
    const auto off =
        chrome({kRoomA}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomA, false}});
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T', kRoomA)},
             0ms,
             {Joined{Platform::Meet, kRoomA, {kRoomA}}},
             Kind::Active},
            {{audio({mic}), off}, 1000ms, {}, Kind::Active},
            {{audio({mic}), off}, 2000ms, {}, Kind::Active},
            {{audio({mic}), off}, 3000ms, {}, Kind::Active},
            {{audio(), off}, 5000ms, {}, Kind::Active},
            {{audio(), off}, 6000ms, {kMeetLeft}, Kind::Over},
        });
}

// Leaving one Meet call and joining another in a different room without any step in between
// that reads Meet as absent: the new call is joined, rather than Meet staying over.
TEST(Detector, MeetCallInAnotherRoomIsJoinedStraightAfterLeaving) {
    const auto mic = proc(kChrome, 'T');
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T', kRoomA)},
             0ms,
             {Joined{Platform::Meet, kRoomA, {kRoomA}}},
             Kind::Active},
            {{audio({mic}),
              chrome({kRoomB}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomB, true}})},
             1000ms,
             {},
             Kind::Active},
            {{audio({mic}),
              chrome({kRoomB}, std::nullopt, std::nullopt, std::vector<Tab>{{kRoomB, true}})},
             2000ms,
             {kMeetLeft},
             Kind::Over},
        });
    EXPECT_TRUE(detector.wanted().chrome);
    // Back in the same room: still the call that was left, not joined again.
    detector.step(snap({audio({mic}), chrome({kRoomA}, 'T', kRoomA)}), at(3000ms));
    EXPECT_EQ(kind_of(detector.session(Platform::Meet)), Kind::Over);
    // A call tab that is not known: the rooms cannot be told apart, so Meet stays over.
    detector.step(snap({audio({mic}), chrome({kRoomB}, 'T')}), at(4000ms));
    EXPECT_EQ(kind_of(detector.session(Platform::Meet)), Kind::Over);
    auto events = detector.step(snap({audio({mic}), chrome({kRoomB}, 'T', kRoomB)}), at(5000ms));
    EXPECT_EQ(events, (std::vector<Event>{Joined{Platform::Meet, kRoomB, {kRoomB}}}));
    EXPECT_EQ(std::get<ds::Active>(detector.session(Platform::Meet)).room, "klmnopqrst");
}

TEST(Detector, MeetLeftWithoutKnownRoomWaitsForAbsentEvidence) {
    const auto mic = proc(kChrome, 'T');
    Detector detector;
    run(detector, Platform::Meet,
        {
            {{audio({mic}), chrome({kRoomA}, 'T')},
             0ms,
             {Joined{Platform::Meet, std::nullopt, {kRoomA}}},
             Kind::Active},
            {{audio({mic}), chrome({}, std::nullopt, std::nullopt, std::vector<Tab>{})},
             1000ms,
             {},
             Kind::Active},
            {{audio({mic}), chrome({}, std::nullopt, std::nullopt, std::vector<Tab>{})},
             2000ms,
             {kMeetLeft},
             Kind::Over},
            {{audio({mic}), chrome({kRoomB}, 'T', kRoomB)}, 3000ms, {}, Kind::Over},
            {{audio({mic}), chrome({kRoomB}, 'F')}, 4000ms, {}, Kind::Idle},
            {{audio({mic}), chrome({kRoomB}, 'T', kRoomB)},
             5000ms,
             {Joined{Platform::Meet, kRoomB, {kRoomB}}},
             Kind::Active},
        });
}

// --- Slack ---

TEST(Detector, SlackHuddleEndsThreeSecondsAfterTheButtonWasLastShown) {
    Detector detector;
    detector.watch({Platform::Slack});
    run(detector, Platform::Slack,
        {
            {{audio(), slack('T')}, 0ms, {kSlackJoined}, Kind::Active},
            {{audio(), slack('T')}, 1000ms, {}, Kind::Active},
            {{audio(), slack('F')}, 2000ms, {}, Kind::Active},
            {{audio(), slack('F')}, 3000ms, {}, Kind::Active},
            {{audio(), slack('F')}, 4000ms, {kSlackLeft}, Kind::Idle},
        });
    EXPECT_EQ(detector.absent(), std::vector<Platform>{Platform::Slack});
}

TEST(Detector, SlackUnreadableButtonGraceFollowsTheLastReadableAnswer) {
    Detector shown;
    shown.watch({Platform::Slack});
    run(shown, Platform::Slack,
        {
            {{audio(), slack('T')}, 0ms, {kSlackJoined}, Kind::Active},
            {{audio(), slack('E')}, 10000ms, {}, Kind::Active},
            {{audio(), slack('E')}, 29999ms, {}, Kind::Active},
            {{audio(), slack('E')}, 30000ms, {kSlackLeft}, Kind::Idle},
        });
    EXPECT_TRUE(shown.absent().empty()) << "a failed probe proves nothing";

    Detector gone;
    run(gone, Platform::Slack,
        {
            {{audio(), slack('T')}, 0ms, {kSlackJoined}, Kind::Active},
            {{audio(), slack('F')}, 1000ms, {}, Kind::Active},
            {{audio(), slack('E')}, 2000ms, {}, Kind::Active},
            {{audio(), slack('E')}, 3000ms, {kSlackLeft}, Kind::Idle},
        });
    EXPECT_TRUE(gone.slack_gone());
    gone.watch({Platform::Zoom, Platform::Meet});
    EXPECT_FALSE(gone.slack_gone());
}

// --- watching and probes ---

TEST(Detector, UnwatchedPlatformForgetsItsCallWithoutAnEvent) {
    const auto mic = proc(kChrome, 'T');
    Detector detector;
    detector.step(snap({audio({mic}), chrome({kRoomA}, 'T', kRoomA)}), at(0ms));
    ASSERT_EQ(kind_of(detector.session(Platform::Meet)), Kind::Active);
    detector.watch({Platform::Zoom, Platform::Slack});
    EXPECT_EQ(kind_of(detector.session(Platform::Meet)), Kind::Idle);
    // Unwatched platforms take no turn at all.
    EXPECT_TRUE(detector.step(snap({audio(), chrome({})}), at(1000ms)).empty());
    EXPECT_EQ(detector.absent(), std::vector<Platform>{Platform::Slack});
}

TEST(Detector, WantedProbesFollowWatchedPlatformsSessionsAndHeardFlags) {
    const auto chrome_mic = proc(kChrome, 'T');
    const auto slack_mic = proc(kSlackApp, 'T');
    struct Case {
        std::string name;
        std::vector<Platform> watched;
        std::vector<std::vector<std::string>> before;  // snapshots stepped first
        Wanted wanted;
    };
    const std::vector<Case> cases = {
        {"fresh",
         {Platform::Zoom, Platform::Meet, Platform::Slack},
         {},
         {true, false, false, false}},
        {"nothing watched", {}, {{audio({chrome_mic, slack_mic})}}, {false, false, false, false}},
        {"chrome heard", {Platform::Meet}, {{audio({chrome_mic})}}, {false, true, false, false}},
        {"chrome output only",
         {Platform::Meet},
         {{audio({proc(kChrome, 'F', 'T')})}},
         {false, false, false, false}},
        {"meet active",
         {Platform::Meet},
         {{audio({chrome_mic}), chrome({kRoomA}, 'T', kRoomA)}},
         {false, false, true, false}},
        {"meet active, chrome silent",
         {Platform::Meet},
         {{audio({chrome_mic}), chrome({kRoomA}, 'T', kRoomA)}, {audio()}},
         {false, false, true, false}},
        {"slack heard", {Platform::Slack}, {{audio({slack_mic})}}, {false, false, false, true}},
        {"slack active, silent",
         {Platform::Slack},
         {{audio(), slack('T')}},
         {false, false, false, true}},
        {"audio unreadable",
         {Platform::Meet, Platform::Slack},
         {{kAudioError}},
         {false, true, false, true}},
    };
    for (const auto& c : cases) {
        Detector detector;
        detector.watch(c.watched);
        for (std::size_t i = 0; i < c.before.size(); ++i)
            detector.step(snap(c.before[i]), at(std::chrono::milliseconds(1000 * i)));
        EXPECT_EQ(detector.wanted(), c.wanted) << c.name;
    }
}

// --- process identity ---

TEST(Detector, ProcessIdentityTable) {
    auto process = [](std::string json) {
        auto s = Snapshot::from_json(R"({"audio":{"ok":[)" + json + "]}}");
        EXPECT_TRUE(s.has_value()) << json;
        return s.value().audio.value().at(0);
    };
    const std::string rest = R"(,"mic":{"ok":true},"output":{"ok":false})";
    struct Case {
        std::string name;
        std::string json;
        bool chrome;
    };
    const std::vector<Case> cases = {
        {"app identity",
         R"({"app_bundle_id":"com.google.Chrome","bundle_id":{"ok":null},"pid":{"ok":1})" + rest +
             "}",
         true},
        {"app identity with suffix",
         R"({"app_bundle_id":"com.google.Chrome.helper.Renderer","bundle_id":{"ok":null},"pid":{"ok":1})" +
             rest + "}",
         true},
        {"app identity glued letters",
         R"({"app_bundle_id":"com.google.Chromex","bundle_id":{"ok":"com.google.Chrome"},"pid":{"ok":1})" +
             rest + "}",
         false},
        {"audio identity",
         R"({"bundle_id":{"ok":"com.google.Chrome.helper"},"pid":{"ok":1})" + rest + "}", true},
        {"other app", R"({"bundle_id":{"ok":"us.zoom.xos"},"pid":{"ok":1})" + rest + "}", false},
        {"identity unreadable", R"({"bundle_id":{"error":"x"},"pid":{"ok":1})" + rest + "}", true},
        {"no identity, pid read", R"({"bundle_id":{"ok":null},"pid":{"ok":1})" + rest + "}", false},
        {"no identity, pid unreadable",
         R"({"bundle_id":{"ok":null},"pid":{"error":"x"})" + rest + "}", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qov::belongs_to(process(c.json), "com.google.Chrome"), c.chrome) << c.name;
    }
}

TEST(Detector, AppHeardCountsUnreadableReadingsAsSound) {
    struct Case {
        std::string name;
        std::vector<std::string> snapshot;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"empty list", {audio()}, false},
        {"list unreadable", {kAudioError}, true},
        {"mic on", {audio({proc(kZoomApp, 'T')})}, true},
        {"output on", {audio({proc(kZoomApp, 'F', 'T')})}, true},
        {"mic unreadable", {audio({proc(kZoomApp, 'E')})}, true},
        {"silent", {audio({proc(kZoomApp, 'F', 'F')})}, false},
        {"another app", {audio({proc(kChrome, 'T', 'T')})}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qov::app_heard(snap(c.snapshot), kZoomApp), c.heard) << c.name;
}

TEST(Detector, MeetRoomOfUrls) {
    EXPECT_EQ(qov::meet_room(kRoomA), "abcdefghij");
    EXPECT_EQ(qov::meet_room("https://zoom.us/j/123456"), std::nullopt);
    EXPECT_EQ(qov::meet_room(kNotRoom), std::nullopt);
    EXPECT_EQ(qov::meet_room("not a url"), std::nullopt);
}

TEST(Detector, EventsBecomeDetectionsWithOnlyValidLinks) {
    auto seen = std::get<qov::detection::Seen>(qov::detector::to_detection(
        Joined{Platform::Meet, kRoomB, {kRoomA, "https://example.com/x", kRoomB}}));
    EXPECT_EQ(seen.platform, qov::meeting::Platform::Meet);
    ASSERT_TRUE(seen.current.has_value());
    EXPECT_EQ(seen.current->meet_code(), "klmnopqrst");
    ASSERT_EQ(seen.urls.size(), 2u);
    EXPECT_EQ(seen.urls[0].meet_code(), "abcdefghij");

    auto bad = std::get<qov::detection::Seen>(
        qov::detector::to_detection(Joined{Platform::Meet, "not a link", {}}));
    EXPECT_FALSE(bad.current.has_value());

    EXPECT_EQ(qov::detector::to_detection(Left{Platform::Slack}),
              qov::Detection(qov::detection::Ended{qov::meeting::Platform::Slack}));
}

}  // namespace
