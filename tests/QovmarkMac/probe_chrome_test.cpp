#include "QovmarkMac/probe_chrome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QovmarkMac/detection_collector.h"
#include "testing/world_detection.h"

namespace {

using qov::snapshot::error_reading;
using qov::testing::AXNode;
using qov::testing::DetectionWorld;
using qov::testing::WorldTab;
using QovmarkMac::DetectionCollector;
using QovmarkMac::host::Descriptor;
using QovmarkMac::host::ScriptFailure;
namespace ax = qov::testing::ax;
namespace host = QovmarkMac::host;

constexpr std::int32_t kChrome = 10;
constexpr const char* kRoom = "https://meet.google.com/abc-defg-hij";

const qov::Wanted kButton{false, true, false, false};
const qov::Wanted kTabs{false, false, true, false};
const qov::Wanted kBoth{false, true, true, false};

// Chrome running with one Meet tab and the given accessibility tree under its application.
DetectionWorld chromeWorld(std::vector<AXNode> windows = {}) {
    DetectionWorld w;
    w.apps.push_back({kChrome, "com.google.Chrome"});
    w.chromeWindows = {{{kRoom, "Meet - abc-defg-hij"}}};
    auto app = ax::app(std::move(windows));
    app.flags["AXEnhancedUserInterface"] = false;
    w.axApps[kChrome] = app;
    return w;
}

std::string chromeJSON(DetectionCollector& c, const qov::Wanted& wanted) {
    qov::Snapshot s{std::vector<qov::AudioProcess>{}, {}, c.chrome(wanted), {}};
    auto text = qov::snapshot::to_json(s);
    return text.substr(std::string(R"({"audio":{"ok":[]},"chrome":)").size(),
                       text.size() - 1 - std::string(R"({"audio":{"ok":[]},"chrome":)").size());
}

TEST(ChromeProbe, MeetTabsAreThoseOnTheMeetHost) {
    struct Case {
        const char* url;
        bool meet;
    };
    const std::vector<Case> cases = {
        {"https://meet.google.com/abc-defg-hij", true},
        {"https://MEET.Google.COM/abc-defg-hij", true},
        {"https://meet.google.com/", true},
        {"https://meet.google.com/landing?authuser=1", true},
        {"https://user@meet.google.com:443/abc", true},
        {"https://meet.google.com.example.com/abc", false},
        {"https://notmeet.google.com/abc", false},
        {"https://google.com/meet.google.com", false},
        {"meet.google.com/abc-defg-hij", false},
        {"https://meet.google.com:99999/abc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QovmarkMac::isMeetTab({c.url, "t"}), c.meet) << c.url;
    }

    DetectionWorld w = chromeWorld();
    w.chromeWindows = {{{"https://example.com/", "Example"}, {"https://MEET.google.com/a", "A"}},
                       {{"not a url", "B"}, {"https://meet.google.com/b", "B"}}};
    DetectionCollector collector(w.detectionHost());
    auto chrome = collector.chrome(kTabs);
    EXPECT_EQ(chrome.meet_tab_urls,
              (qov::Reading<std::vector<std::string>>(std::vector<std::string>{
                  "https://MEET.google.com/a", "https://meet.google.com/b"})));
}

TEST(ChromeProbe, TabListFailuresGiveTheSameErrorToBothTabReadings) {
    using Answer = std::expected<std::optional<Descriptor>, ScriptFailure>;
    const Descriptor text{false, "x", {}, false};
    const Descriptor oneList{true, std::nullopt, {text}, false};
    const Descriptor missingItem{
        true, std::nullopt, {text, Descriptor{false, std::nullopt, {}, true}}, false};
    struct Case {
        const char* name;
        std::function<void(DetectionWorld&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"automation denied", [](DetectionWorld& w) { w.automation = -1743; },
         "Automation for Chrome not granted: OSStatus -1743"},
        {"script error",
         [](DetectionWorld& w) {
             w.scriptAnswer = Answer(std::unexpected(ScriptFailure{"Chrome got an error"}));
         },
         "AppleScript: Chrome got an error"},
        {"script error without text",
         [](DetectionWorld& w) {
             w.scriptAnswer = Answer(std::unexpected(ScriptFailure{std::nullopt}));
         },
         "AppleScript: failed"},
        {"nothing answered", [](DetectionWorld& w) { w.scriptAnswer = Answer(std::nullopt); },
         "AppleScript: failed"},
        {"one list", [&](DetectionWorld& w) { w.scriptAnswer = Answer(oneList); },
         "AppleScript returned no tab lists"},
        {"a list item missing", [&](DetectionWorld& w) { w.scriptAnswer = Answer(missingItem); },
         "AppleScript returned no tab lists"},
        {"not a list", [&](DetectionWorld& w) { w.scriptAnswer = Answer(text); },
         "AppleScript returned no tab lists"},
        // A title without text drops out of one list only.
        {"a title without text",
         [](DetectionWorld& w) {
             w.chromeWindows = {{{kRoom, "Meet"}, {"https://example.com/", std::nullopt}}};
         },
         "AppleScript tab URLs and titles differ in count"},
    };
    for (const auto& c : cases) {
        for (const auto& wanted : {kButton, kTabs, kBoth}) {
            DetectionWorld w =
                chromeWorld({ax::window({ax::webArea(kRoom, {ax::button("Leave call")})})});
            DetectionCollector collector(w.detectionHost());
            collector.chrome(kButton);  // turns the switch on
            ASSERT_TRUE(collector.enhancedChromePID()) << c.name;
            c.setup(w);
            auto chrome = collector.chrome(wanted);
            EXPECT_EQ(chrome.meet_tab_urls,
                      (qov::Reading<std::vector<std::string>>(error_reading(c.error))))
                << c.name;
            if (wanted.chromeTabs) {
                ASSERT_TRUE(chrome.meet_tabs) << c.name;
                EXPECT_EQ(*chrome.meet_tabs,
                          (qov::Reading<std::vector<qov::MeetTab>>(error_reading(c.error))))
                    << c.name;
            } else {
                EXPECT_FALSE(chrome.meet_tabs) << c.name;
            }
            EXPECT_FALSE(chrome.leave_call_button) << c.name;
            EXPECT_FALSE(chrome.call_url) << c.name;
            EXPECT_FALSE(collector.enhancedChromePID()) << c.name;
            EXPECT_EQ(w.flag(kChrome, "AXEnhancedUserInterface"), false) << c.name;
        }
    }
}

TEST(ChromeProbe, TabScriptIsCompiledOnceAndFlattensNestedLists) {
    DetectionWorld w = chromeWorld();
    w.chromeWindows = {{{kRoom, "Meet"}, {"https://example.com/", "Example"}},
                       {},
                       {{"https://meet.google.com/x", "X"}}};
    DetectionCollector c(w.detectionHost());
    auto first = c.chromeTabs();
    auto second = c.chromeTabs();
    EXPECT_EQ(w.compiles, 1);
    const std::vector<QovmarkMac::ChromeTab> expected = {
        {kRoom, "Meet"}, {"https://example.com/", "Example"}, {"https://meet.google.com/x", "X"}};
    EXPECT_EQ(first, (qov::Reading<std::vector<QovmarkMac::ChromeTab>>(expected)));
    EXPECT_EQ(second, first);

    w.scriptObjectMissing = true;  // a script object that could not be made is not made again
    DetectionCollector none(w.detectionHost());
    EXPECT_EQ(
        none.chromeTabs(),
        (qov::Reading<std::vector<QovmarkMac::ChromeTab>>(error_reading("AppleScript: failed"))));
    w.scriptObjectMissing = false;
    EXPECT_EQ(
        none.chromeTabs(),
        (qov::Reading<std::vector<QovmarkMac::ChromeTab>>(error_reading("AppleScript: failed"))));
    EXPECT_EQ(w.compiles, 2);
}

TEST(ChromeProbe, ChromeNotRunningOrWithoutMeetTabsReleasesTheSwitch) {
    struct Case {
        const char* name;
        std::function<void(DetectionWorld&)> change;
    };
    const std::vector<Case> cases = {
        {"not running", [](DetectionWorld& w) { w.apps.clear(); }},
        {"terminated", [](DetectionWorld& w) { w.apps[0].terminated = true; }},
        {"no meet tab",
         [](DetectionWorld& w) {
             w.chromeWindows = {{{"https://example.com/", "Example"}}};
         }},
    };
    for (const auto& c : cases) {
        DetectionWorld w =
            chromeWorld({ax::window({ax::webArea(kRoom, {ax::button("Leave call")})})});
        DetectionCollector collector(w.detectionHost());
        collector.chrome(kButton);
        ASSERT_EQ(w.flag(kChrome, "AXEnhancedUserInterface"), true);
        c.change(w);
        EXPECT_EQ(chromeJSON(collector, kBoth),
                  R"({"meet_tab_urls":{"ok":[]},"meet_tabs":{"ok":[]}})")
            << c.name;
        EXPECT_EQ(chromeJSON(collector, kButton), R"({"meet_tab_urls":{"ok":[]}})") << c.name;
        EXPECT_FALSE(collector.enhancedChromePID()) << c.name;
        EXPECT_EQ(w.flag(kChrome, "AXEnhancedUserInterface"), false) << c.name;
    }
}

TEST(ChromeProbe, LeaveCallButtonByTitleOrDescriptionWithTheTabURL) {
    const std::string other = "https://meet.google.com/zzz-zzzz-zzz";
    AXNode unreadable = ax::group({});
    unreadable.fails = host::kAXErrorCannotComplete;
    AXNode noURL = ax::webArea("", {});
    noURL.url.reset();
    struct Case {
        const char* name;
        std::vector<AXNode> windows;
        std::string chrome;
    };
    const std::vector<Case> cases = {
        {"title in a web area",
         {ax::window({ax::webArea(kRoom, {ax::group({ax::button("Leave call")})})})},
         R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"},
        {"description with a shortcut",
         {ax::window({ax::webArea(kRoom, {ax::button(std::nullopt, "Leave call (⌘D)")})})},
         R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"},
        {"lower-case title",
         {ax::window({ax::webArea(kRoom, {ax::button("leave call")})})},
         R"({"leave_call_button":{"ok":false},)"},
        {"other label",
         {ax::window({ax::webArea(kRoom, {ax::button("Leave call now")})})},
         R"({"leave_call_button":{"ok":false},)"},
        {"outside any web area",
         {ax::window({ax::button("Leave call")})},
         R"({"leave_call_button":{"ok":true},)"},
        {"in the menu bar",
         {ax::menuBar({ax::button("Leave call")})},
         R"({"leave_call_button":{"ok":false},)"},
        // A frame inside the page keeps the page's URL, which is the tab's.
        {"frame inside the page",
         {ax::window({ax::webArea(kRoom, {ax::webArea(other, {ax::button("Leave call")})})})},
         R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"},
        {"page without a URL",
         {ax::window(
             {[&] {
                 AXNode n = noURL;
                 n.children = {ax::webArea(other, {ax::button("Leave call")})};
                 return n;
             }()})},
         R"({"call_url":"https://meet.google.com/zzz-zzzz-zzz","leave_call_button":{"ok":true},)"},
        {"unreadable element before it",
         {ax::window({unreadable, ax::webArea(kRoom, {ax::button("Leave call")})})},
         R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"},
        {"inside a button that is not it",
         {ax::window({ax::webArea(kRoom, {[] {
                                      AXNode b = ax::button("More options");
                                      b.children = {ax::button("Leave call")};
                                      return b;
                                  }()})})},
         R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"},
    };
    for (const auto& c : cases) {
        DetectionWorld w = chromeWorld(c.windows);
        DetectionCollector collector(w.detectionHost());
        EXPECT_EQ(chromeJSON(collector, kButton),
                  c.chrome + R"("meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij"]}})")
            << c.name;
    }
}

TEST(ChromeProbe, LeaveCallSearchErrors) {
    auto wide = [](int children, double delay, double windowDelay) {
        std::vector<AXNode> kids(children, ax::group({}));
        for (auto& k : kids) k.delay = delay;
        auto window = ax::window(std::move(kids));
        window.delay = windowDelay;
        return window;
    };
    struct Case {
        const char* name;
        std::function<void(DetectionWorld&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not trusted", [](DetectionWorld& w) { w.axTrusted = false; },
         "Accessibility not granted"},
        {"application unreadable",
         [](DetectionWorld& w) { w.axApps[kChrome].fails = host::kAXErrorAPIDisabled; },
         "AX read of Chrome failed: -25211"},
        {"node budget",
         [&](DetectionWorld& w) { w.axApps[kChrome].children = {wide(10000, 0, 0)}; },
         "AX walk stopped after 10000 nodes"},
        // 0.125 s a message: switching on takes two, then the walk has 1.25 s for ten reads.
        {"time budget",
         [&](DetectionWorld& w) {
             w.axApps[kChrome].delay = 0.125;
             w.axApps[kChrome].children = {wide(50, 0.125, 0.125)};
         },
         "AX walk stopped after 10 nodes"},
        // Each stuck element costs only the 0.25 s time-out, so six of them use up 1.5 s.
        {"stuck elements",
         [&](DetectionWorld& w) { w.axApps[kChrome].children = {wide(20, 30, 0)}; },
         "AX walk stopped after 8 nodes"},
    };
    for (const auto& c : cases) {
        DetectionWorld w = chromeWorld();
        c.setup(w);
        DetectionCollector collector(w.detectionHost());
        auto [button, url] = collector.leaveCallButton(kChrome);
        EXPECT_EQ(button, (qov::Reading<bool>(error_reading(c.error)))) << c.name;
        EXPECT_FALSE(url) << c.name;
    }
}

TEST(ChromeProbe, EnhancedAccessibilityIsSwitchedOnlyWhenItWasOff) {
    struct Case {
        const char* name;
        std::optional<bool> before;  // none: the attribute cannot be read
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"off", false, true}, {"already on", true, false}, {"unreadable", std::nullopt, false}};
    for (const auto& c : cases) {
        DetectionWorld w =
            chromeWorld({ax::window({ax::webArea(kRoom, {ax::button("Leave call")})})});
        auto& app = w.axApps[kChrome];
        app.flags.erase("AXEnhancedUserInterface");
        if (c.before) app.flags["AXEnhancedUserInterface"] = *c.before;
        DetectionCollector collector(w.detectionHost());
        collector.chrome(kTabs);  // the tab strip never switches it
        EXPECT_TRUE(w.writes.empty()) << c.name;
        collector.chrome(kButton);
        collector.chrome(kButton);
        EXPECT_EQ(collector.enhancedChromePID().has_value(), c.recorded) << c.name;
        EXPECT_EQ(w.writes.size(), c.recorded ? 1u : 0u) << c.name;
        collector.release();
        // Only a switch this program turned on is turned off again.
        EXPECT_EQ(w.flag(kChrome, "AXEnhancedUserInterface"), c.before) << c.name;
    }
}

TEST(ChromeProbe, ReleaseAfterChromeQuitClearsTheRecord) {
    DetectionWorld w = chromeWorld({ax::window({ax::webArea(kRoom, {ax::button("Leave call")})})});
    DetectionCollector collector(w.detectionHost());
    collector.chrome(kButton);
    w.axApps.erase(kChrome);
    collector.releaseChrome();
    EXPECT_FALSE(collector.enhancedChromePID());
    ASSERT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writes[1], (qov::testing::AXWrite{kChrome, "AXEnhancedUserInterface", false,
                                                  host::kAXErrorInvalidUIElement}));
    collector.releaseChrome();
    EXPECT_EQ(w.writes.size(), 2u);
}

TEST(ChromeProbe, TabRecordingFromStripButtonTitles) {
    const std::string t = "Meet - abc-defg-hij";
    struct Case {
        std::vector<std::string> buttons;
        std::optional<bool> recording;
    };
    const std::vector<Case> cases = {
        {{t + " - Camera recording - Audio playing"}, true},
        {{t + " - Microphone recording"}, true},
        {{t + " - Camera and microphone recording"}, true},
        {{t + " - Desktop content shared"}, true},
        {{t + " - Tab being shared - High memory usage - 512 MB"}, true},
        {{t + " - Audio playing"}, false},
        {{t}, false},
        {{t + " - High memory usage - 512 MB"}, false},
        {{t + " - High memory usage"}, false},
        {{t + " - Muted"}, std::nullopt},
        {{t + " - Camera recording - Network error"}, std::nullopt},
        {{t + " - High memory usage - 5x MB"}, std::nullopt},
        {{t + " - High memory usage -  MB"}, std::nullopt},
        {{t + " - "}, std::nullopt},
        {{"Other"}, std::nullopt},
        {{t, t + " - Audio playing"}, std::nullopt},
        {{t + "x - Camera recording"}, std::nullopt},
    };
    const std::vector<std::string> titles = {t, "Example"};
    for (const auto& c : cases) {
        EXPECT_EQ(QovmarkMac::tabRecording(t, titles, c.buttons), c.recording) << c.buttons[0];
    }
    // Two tabs with the same title, or a title that begins another's, make the indicator unknown.
    EXPECT_EQ(QovmarkMac::tabRecording(t, {t, t}, {t + " - Camera recording"}), std::nullopt);
    EXPECT_EQ(QovmarkMac::tabRecording("Meet", {"Meet", "Meet - Camera recording"},
                                       {"Meet - Camera recording"}),
              std::nullopt);
    EXPECT_EQ(QovmarkMac::tabRecording("", {""}, {"", " - Camera recording"}), std::nullopt);
}

AXNode tabStrip(std::vector<AXNode> buttons) {
    return ax::window({ax::group({ax::group(std::move(buttons), "AXTabGroup")}),
                       ax::webArea(kRoom, {ax::tabButton("Inside the page - Camera recording")})});
}

// Several instances of the browser may run, each with its own profile; the call may be in any.
TEST(ChromeProbe, EveryRunningInstanceIsSearched) {
    static constexpr std::int32_t kSecond = 11;
    auto twoInstances = [](AXNode first, AXNode second) {
        DetectionWorld w = chromeWorld();
        w.apps.push_back({9, "com.google.Chrome", true});  // quit, not yet reaped
        w.apps.push_back({kSecond, "com.google.Chrome"});
        w.axApps[kChrome].children = {std::move(first)};
        w.axApps[kSecond] = ax::app({std::move(second)});
        w.axApps[kSecond].flags["AXEnhancedUserInterface"] = false;
        return w;
    };
    {
        DetectionWorld w =
            twoInstances(tabStrip({ax::tabButton("Example")}),
                         tabStrip({ax::tabButton("Meet - abc-defg-hij - Microphone recording")}));
        w.axApps[kSecond].children[0].children.push_back(
            ax::webArea(kRoom, {ax::button("Leave call")}));
        DetectionCollector collector(w.detectionHost());
        EXPECT_EQ(
            chromeJSON(collector, kBoth),
            R"({"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"
            R"("meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij"]},)"
            R"("meet_tabs":{"ok":[{"recording":true,"url":"https://meet.google.com/abc-defg-hij"}]}})");
    }
    {
        // Found nowhere: the first instance's answer, here its failure, stands.
        DetectionWorld w = twoInstances(ax::window({}), ax::window({}));
        w.axApps[kChrome].fails = host::kAXErrorAPIDisabled;
        DetectionCollector collector(w.detectionHost());
        EXPECT_EQ(chromeJSON(collector, kButton),
                  R"({"leave_call_button":{"error":"AX read of Chrome failed: -25211"},)"
                  R"("meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij"]}})");
        // The capture indicators come from the instances whose windows can be read.
        auto tabs = collector.chromeTabs();
        ASSERT_TRUE(tabs);
        EXPECT_TRUE(collector.readMeetCapture({kChrome, kSecond}, *tabs));
        EXPECT_EQ(collector.readMeetCapture({kChrome}, *tabs),
                  (qov::Reading<std::vector<qov::MeetTab>>(
                      error_reading("AX read of Chrome's windows failed"))));
    }
}

TEST(ChromeProbe, MeetTabsWithTheirIndicators) {
    DetectionWorld w =
        chromeWorld({tabStrip({ax::tabButton("Meet - abc-defg-hij - Camera recording"),
                               ax::tabButton("Example - Audio playing"), ax::tabButton("Lobby")})});
    w.chromeWindows = {
        {{kRoom, "Meet - abc-defg-hij"}, {"https://example.com/", "Example"}},
        {{"https://meet.google.com/landing", "Lobby"}, {"https://meet.google.com/x", "Elsewhere"}}};
    DetectionCollector collector(w.detectionHost());
    EXPECT_EQ(
        chromeJSON(collector, kTabs),
        R"({"meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij","https://meet.google.com/landing","https://meet.google.com/x"]},)"
        R"("meet_tabs":{"ok":[{"recording":true,"url":"https://meet.google.com/abc-defg-hij"},{"recording":false,"url":"https://meet.google.com/landing"},{"url":"https://meet.google.com/x"}]}})");
}

TEST(ChromeProbe, TabStripErrors) {
    AXNode unreadable = ax::group({});
    unreadable.fails = host::kAXErrorCannotComplete;
    AXNode childless = ax::group({});
    childless.errors["AXChildren"] = host::kAXErrorFailure;
    AXNode unsupported = ax::group({});
    unsupported.errors["AXChildren"] = host::kAXErrorAttributeUnsupported;
    struct Case {
        const char* name;
        std::function<void(DetectionWorld&)> setup;
        std::optional<std::string> error;  // none: read without error
    };
    const std::vector<Case> cases = {
        {"not trusted", [](DetectionWorld& w) { w.axTrusted = false; },
         "Accessibility not granted"},
        {"windows unreadable",
         [](DetectionWorld& w) { w.axApps[kChrome].errors["AXWindows"] = host::kAXErrorFailure; },
         "AX read of Chrome's windows failed"},
        {"button without title",
         [](DetectionWorld& w) {
             w.axApps[kChrome].children = {tabStrip({ax::tabButton(std::nullopt)})};
         },
         "tab title read failed"},
        {"unreadable inside the strip",
         [&](DetectionWorld& w) { w.axApps[kChrome].children = {tabStrip({unreadable})}; },
         "tab strip read failed"},
        {"children unreadable inside the strip",
         [&](DetectionWorld& w) { w.axApps[kChrome].children = {tabStrip({childless})}; },
         "tab strip read failed"},
        {"unreadable outside the strip",
         [&](DetectionWorld& w) {
             w.axApps[kChrome].children = {ax::window({unreadable, childless}), tabStrip({})};
         },
         std::nullopt},
        {"unsupported children are a leaf",
         [&](DetectionWorld& w) { w.axApps[kChrome].children = {tabStrip({unsupported})}; },
         std::nullopt},
        {"node budget",
         [](DetectionWorld& w) {
             w.axApps[kChrome].children = {ax::window(std::vector<AXNode>(3000, ax::group({})))};
         },
         "tab strip read stopped after 3000 nodes"},
        // The window read itself counts against the 0.5 s.
        {"time budget",
         [](DetectionWorld& w) {
             w.axApps[kChrome].delay = 0.25;
             w.axApps[kChrome].children = {ax::window({ax::group({})})};
             w.axApps[kChrome].children[0].delay = 0.25;
         },
         "tab strip read stopped after 1 nodes"},
    };
    for (const auto& c : cases) {
        DetectionWorld w = chromeWorld({tabStrip({ax::tabButton("Meet - abc-defg-hij")})});
        c.setup(w);
        DetectionCollector collector(w.detectionHost());
        auto tabs = collector.chromeTabs();
        ASSERT_TRUE(tabs) << c.name;
        auto capture = collector.readMeetCapture({kChrome}, *tabs);
        if (c.error) {
            EXPECT_EQ(capture, (qov::Reading<std::vector<qov::MeetTab>>(error_reading(*c.error))))
                << c.name;
        } else {
            EXPECT_TRUE(capture) << c.name << ": " << capture.error();
        }
    }
}

}  // namespace
