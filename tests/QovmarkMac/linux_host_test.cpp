// The Linux detection host's own logic, without a desktop: the executable table over a made-up
// /proc, the grouping of sound streams, the assembly of accessibility trees, the shared
// accessibility switch and the tab list's memory.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "QovmarkMac/detection_collector.h"
#include "QovmarkMac/host/linux/atspi_accessibility.h"
#include "QovmarkMac/host/linux/chrome_tabs.h"
#include "QovmarkMac/host/linux/proc_apps.h"
#include "QovmarkMac/host/linux/pulse_audio_users.h"
#include "testing/temp_dir.h"
#include "testing/world_detection.h"

namespace {

namespace host = QovmarkMac::host;
namespace fs = std::filesystem;

// A made-up /proc: each process has stat, cmdline and an exe link.
class FakeProc {
  public:
    void add(int pid, int ppid, const std::string& exe, const std::string& cmdline = "",
             char state = 'S', const std::string& comm = "proc") {
        const fs::path d = dir.path / std::to_string(pid);
        fs::create_directories(d);
        if (!exe.empty()) fs::create_symlink(exe, d / "exe");
        std::ofstream(d / "stat") << pid << " (" << comm << ") " << state << " " << ppid
                                  << " 1 1 0 -1\n";
        std::ofstream(d / "cmdline", std::ios::binary) << cmdline;
        std::ofstream(d / "comm") << comm << "\n";
    }
    void environ(int pid, const std::string& text) {
        std::ofstream(dir.path / std::to_string(pid) / "environ", std::ios::binary) << text;
    }
    qov::testing::TempDir dir{"qov-proc"};
};

TEST(LinuxApps, TheTableMapsInstallsToApplicationsAndTheirHelpers) {
    struct Case {
        const char* exe;
        bool typed;
        std::optional<std::string> bundle;
        std::string name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/opt/zoom/zoom", false, "us.zoom.xos", "zoom.us", "/opt/zoom.us.app/zoom"},
        {"/opt/zoom/cpthost", false, "us.zoom.xos.helper", "CptHost", "/opt/zoom.us.app/cpthost"},
        {"/app/extra/zoom/zoom", false, "us.zoom.xos", "zoom.us", "/app/extra/zoom.us.app/zoom"},
        {"/usr/lib/chromium/chromium", false, "com.google.Chrome", "Chromium",
         "/usr/lib/Chromium.app/chromium"},
        {"/usr/lib/chromium/chromium", true, "com.google.Chrome.helper", "Chromium",
         "/usr/lib/Chromium.app/chromium"},
        {"/opt/google/chrome/chrome (deleted)", false, "com.google.Chrome", "Google Chrome",
         "/opt/google/Google Chrome.app/chrome"},
        {"/usr/lib/slack/slack", true, "com.tinyspeck.slackmacgap.helper", "Slack",
         "/usr/lib/Slack.app/slack"},
        // The file name alone is not enough.
        {"/usr/bin/zoom", false, std::nullopt, "", ""},
        {"/opt/zoom/CptHost", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto id = host::identify(c.exe, c.typed);
        ASSERT_EQ(id.has_value(), c.bundle.has_value()) << c.exe;
        if (!id) continue;
        EXPECT_EQ(id->bundleID, *c.bundle) << c.exe;
        EXPECT_EQ(id->name, c.name) << c.exe;
        EXPECT_EQ(id->path, c.path) << c.exe;
    }
}

TEST(LinuxApps, RunningApplicationsAreTheDesktopsMainProcesses) {
    FakeProc proc;
    proc.add(100, 1, "/usr/lib/chromium/chromium", std::string("chromium\0--flag\0", 16));
    // Chromium rewrites a helper's command line as one text.
    proc.add(101, 100, "/usr/lib/chromium/chromium", "chromium --type=renderer --lang=en");
    proc.add(102, 1, "/usr/lib/chromium/chromium", std::string("chromium\0", 9), 'Z');
    proc.add(103, 1, "/usr/lib/chromium/chromium", "chromium");  // another display's browser
    proc.add(200, 1, "/usr/lib/slack/slack", "slack");
    std::set<std::int32_t> desktop = {100, 101, 102, 200};
    host::ProcApps apps(proc.dir.path, [&] { return std::optional(desktop); });

    const auto chrome = apps.withBundleID("com.google.Chrome");
    ASSERT_EQ(chrome.size(), 2u);
    EXPECT_EQ(chrome[0].pid, 100);
    EXPECT_FALSE(chrome[0].terminated);
    EXPECT_EQ(chrome[1].pid, 102);
    EXPECT_TRUE(chrome[1].terminated);
    EXPECT_EQ(apps.bundleIDOf(101), "com.google.Chrome.helper");
    EXPECT_EQ(apps.bundleIDOf(103), "com.google.Chrome");  // still known by its executable
    EXPECT_EQ(apps.ownerName(200), "Slack");

    // When the desktop cannot be read every process counts.
    host::ProcApps anywhere(proc.dir.path, [] { return std::optional<std::set<std::int32_t>>(); });
    EXPECT_EQ(anywhere.withBundleID("com.google.Chrome").size(), 3u);
}

// A native Wayland browser owns no X window: it counts when its environment names this
// program's Wayland display.
TEST(LinuxApps, NativeWaylandProgramsOfThisDisplayRunToo) {
    using namespace std::string_literals;
    FakeProc proc;
    proc.add(100, 1, "/usr/lib/chromium/chromium", "chromium");  // on X
    proc.add(110, 1, "/usr/lib/chromium/chromium", "chromium");
    proc.environ(110, "HOME=/h\0WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR=/run/user/7\0"s);
    proc.add(111, 1, "/usr/lib/chromium/chromium", "chromium");
    proc.environ(111, "WAYLAND_DISPLAY=/run/user/7/wayland-0"s);
    proc.add(120, 1, "/usr/lib/chromium/chromium", "chromium");  // another session's
    proc.environ(120, "WAYLAND_DISPLAY=wayland-1\0XDG_RUNTIME_DIR=/run/user/7\0"s);
    proc.add(121, 1, "/usr/lib/chromium/chromium", "chromium");  // another user's
    proc.environ(121, "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR=/run/user/8\0"s);
    proc.add(130, 1, "/usr/lib/chromium/chromium", "chromium");  // no environment readable
    proc.add(140, 110, "/usr/lib/chromium/chromium", "chromium --type=gpu-process");
    proc.environ(140, "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR=/run/user/7\0"s);
    const std::set<std::int32_t> desktop = {100};
    host::ProcApps apps(
        proc.dir.path, [&] { return std::optional(desktop); }, "/run/user/7/wayland-0");
    std::vector<std::int32_t> found;
    for (const auto& a : apps.withBundleID("com.google.Chrome")) found.push_back(a.pid);
    EXPECT_EQ(found, (std::vector<std::int32_t>{100, 110, 111}));
    // Without a Wayland display of its own only X windows tell.
    host::ProcApps x11(proc.dir.path, [&] { return std::optional(desktop); });
    EXPECT_EQ(x11.withBundleID("com.google.Chrome").size(), 1u);

    struct Case {
        std::optional<std::string_view> display, runtime;
        std::optional<std::string> socket;
    };
    const std::vector<Case> cases = {
        {"wayland-0", "/run/user/7", "/run/user/7/wayland-0"},
        {"wayland-0", "/run/user/7/", "/run/user/7/wayland-0"},
        {"/tmp/w/wayland-5", std::nullopt, "/tmp/w/wayland-5"},
        {"wayland-0", std::nullopt, std::nullopt},
        {"wayland-0", "relative", std::nullopt},
        {"", "/run/user/7", std::nullopt},
        {std::nullopt, "/run/user/7", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::waylandSocket(c.display, c.runtime), c.socket)
            << c.display.value_or("(none)") << " in " << c.runtime.value_or("(none)");
    }
    const std::string env = "A=1\0WAYLAND_DISPLAY_X=no\0WAYLAND_DISPLAY=w\0EMPTY=\0LAST=z"s;
    EXPECT_EQ(host::environmentValue(env, "WAYLAND_DISPLAY"), "w");
    EXPECT_EQ(host::environmentValue(env, "EMPTY"), "");
    EXPECT_EQ(host::environmentValue(env, "LAST"), "z");
    EXPECT_EQ(host::environmentValue(env, "MISSING"), std::nullopt);
}

TEST(LinuxApps, ProcessTableReadsParentsNamesAndPaths) {
    FakeProc proc;
    proc.add(10, 1, "/opt/zoom/zoom");
    proc.add(11, 10, "/opt/zoom/cpthost");
    proc.add(12, 10, "", "", 'S', "kworker/0:1 (x) y");  // no executable; a name with ") "
    host::ProcApps apps(proc.dir.path);

    EXPECT_EQ(apps.allPIDs(), (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(apps.parentOf(11), 10);
    EXPECT_EQ(apps.parentOf(12), 10);
    EXPECT_EQ(apps.parentOf(99), std::nullopt);
    EXPECT_EQ(apps.nameOf(11), "CptHost");
    EXPECT_EQ(apps.nameOf(12), "kworker/0:1 (x) y");
    // Zoom's install folder stands for its application bundle.
    EXPECT_EQ(apps.executablePathOf(11), "/opt/zoom.us.app/cpthost");
    EXPECT_EQ(apps.executablePathOf(12), std::nullopt);
    EXPECT_TRUE(host::ProcApps(proc.dir.path / "missing").allPIDs().empty());
}

TEST(LinuxApps, TheCollectorFindsZoomsHelperAndClimbsFromChromesAudioProcess) {
    FakeProc proc;
    proc.add(10, 1, "/opt/zoom/zoom");
    proc.add(11, 10, "/opt/zoom/cpthost");
    proc.add(20, 1, "/usr/lib/chromium/chromium", "chromium");
    proc.add(21, 20, "/usr/lib/chromium/chromium", "chromium --type=zygote");
    proc.add(22, 21, "/usr/lib/chromium/chromium", "chromium --type=utility");
    host::ProcApps apps(proc.dir.path);
    qov::testing::DetectionWorld world;
    QovmarkMac::DetectionCollector collector(
        QovmarkMac::DetectionHost{apps, apps, world, world, world, world, world});

    EXPECT_EQ(collector.cptHostRunning(), true);
    EXPECT_EQ(collector.owningApp(22), "com.google.Chrome");
    EXPECT_EQ(collector.owningApp(11), "us.zoom.xos");
}

TEST(LinuxApps, AReusedPIDOrAnotherProgramInTheSameProcessIsReadAfresh) {
    FakeProc proc;
    proc.add(30, 1, "/usr/lib/chromium/chromium", "chromium");
    proc.add(31, 1, "/usr/bin/dash", "sh /usr/bin/zoom");
    proc.add(32, 2, "", "", 'S', "kworker/0:1");
    host::ProcApps apps(proc.dir.path);
    EXPECT_EQ(apps.bundleIDOf(30), "com.google.Chrome");
    EXPECT_EQ(apps.nameOf(31), "dash");
    EXPECT_EQ(apps.nameOf(32), "kworker/0:1");

    // A new process under an old PID has a new folder: made before the old one goes, as the
    // kernel does, so that it cannot get the old folder's inode.
    FakeProc fresh;
    fresh.add(30, 1, "/usr/lib/chromium/chromium", "chromium --type=renderer");
    fresh.add(32, 2, "", "", 'S', "kworker/1:2");
    for (int pid : {30, 32}) {
        fs::remove_all(proc.dir.path / std::to_string(pid));
        fs::rename(fresh.dir.path / std::to_string(pid), proc.dir.path / std::to_string(pid));
    }
    // The wrapper script runs the client in its own process.
    fs::remove(proc.dir.path / "31" / "exe");
    fs::create_symlink("/opt/zoom/zoom", proc.dir.path / "31" / "exe");

    EXPECT_EQ(apps.bundleIDOf(30), "com.google.Chrome.helper");
    EXPECT_EQ(apps.nameOf(31), "zoom.us");
    EXPECT_EQ(apps.bundleIDOf(31), "us.zoom.xos");
    EXPECT_EQ(apps.nameOf(32), "kworker/1:2");
    // A process that ended is no longer answered for.
    fs::remove_all(proc.dir.path / "30");
    EXPECT_EQ(apps.bundleIDOf(30), std::nullopt);
    EXPECT_EQ(apps.allPIDs(), (std::vector<std::int32_t>{31, 32}));
}

TEST(LinuxApps, AScanTellsAReusedPIDByItsListing) {
    // A scan looks at each process through the listing it just read, not the folder itself.
    FakeProc proc;
    proc.add(40, 1, "/usr/lib/chromium/chromium", "chromium");
    proc.add(41, 2, "", "", 'S', "kworker/0:1");
    host::ProcApps apps(proc.dir.path);
    apps.allPIDs();
    EXPECT_EQ(apps.bundleIDOf(40), "com.google.Chrome");
    EXPECT_EQ(apps.nameOf(41), "kworker/0:1");

    // The same executable in a new process, and a kernel thread's PID taken by a program.
    FakeProc fresh;
    fresh.add(40, 1, "/usr/lib/chromium/chromium", "chromium --type=renderer");
    fresh.add(41, 1, "/usr/bin/dash", "sh");
    for (int pid : {40, 41}) {
        fs::remove_all(proc.dir.path / std::to_string(pid));
        fs::rename(fresh.dir.path / std::to_string(pid), proc.dir.path / std::to_string(pid));
    }
    EXPECT_EQ(apps.allPIDs(), (std::vector<std::int32_t>{40, 41}));
    EXPECT_EQ(apps.bundleIDOf(40), "com.google.Chrome.helper");
    EXPECT_EQ(apps.nameOf(41), "dash");
    // One that ended since the listing has no name.
    fs::remove_all(proc.dir.path / "41");
    EXPECT_EQ(apps.nameOf(41), std::nullopt);
}

TEST(LinuxAudio, StreamsAreGroupedByProcessAndCorkedOnesAreSilent) {
    const std::vector<host::PulseStream> streams = {
        {true, false, 7, 1},             // 7 records
        {false, true, 7, 1},             // and has a corked playback stream
        {false, false, 9, 2},            // 9 plays
        {true, true, 9, 3},              // and has a corked recording
        {true, false, std::nullopt, 4},  // a client that names no process
        {false, true, std::nullopt, 5},  // another, silent
    };
    const std::vector<host::AudioProcessObject> expected = {
        {7, 1, true, false},
        {9, 2, false, true},
        {std::nullopt, 4, true, false},
        {std::nullopt, 5, false, false},
    };
    EXPECT_EQ(host::groupByProcess(streams), expected);
}

host::AtspiItem item(std::string path, std::string parent, int index, int count, std::uint32_t role,
                     std::string name = "") {
    host::AtspiItem i;
    i.path = std::move(path);
    i.parent = std::move(parent);
    i.index = index;
    i.childCount = count;
    i.node.role = role;
    i.node.name = std::move(name);
    return i;
}

TEST(LinuxAccessibility, TreesAreAssembledInChildOrderAndShortListsAreLeftToSingleReads) {
    auto tree = host::assembleTree({
        item("/b", "/root", 1, 0, ATSPI_ROLE_PUSH_BUTTON, "Leave call"),
        item("/a", "/root", 0, 1, ATSPI_ROLE_FRAME),
        item("/root", "/", 0, 2, ATSPI_ROLE_APPLICATION),
        // /a and /d say they have more children than the list holds (an element that manages
        // its descendants lists none of them).
        item("/c", "/d", 0, 0, ATSPI_ROLE_PANEL),
        item("/d", "/root2", 0, 2, ATSPI_ROLE_PANEL),
    });
    ASSERT_TRUE(tree.contains("/root"));
    EXPECT_EQ(tree["/root"].children, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(tree["/b"].name, "Leave call");
    EXPECT_FALSE(tree.contains("/a"));
    EXPECT_FALSE(tree.contains("/d"));  // one of two children listed
    EXPECT_TRUE(tree.contains("/c"));
}

TEST(LinuxAccessibility, RolesGetTheNamesTheProbesKnow) {
    EXPECT_EQ(host::axRole(ATSPI_ROLE_PUSH_BUTTON), "AXButton");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_DOCUMENT_WEB), "AXWebArea");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_PAGE_TAB), "AXRadioButton");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_PAGE_TAB_LIST), "AXTabGroup");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_MENU_BAR), "AXMenuBar");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_FRAME), "AXWindow");
    EXPECT_EQ(host::axRole(ATSPI_ROLE_TOGGLE_BUTTON), "AXCheckBox");
}

struct FakeBus {
    bool enabled = false;
    bool client = false;
    std::vector<bool> writes;
    host::EnabledSwitch sw{[this] { return std::expected<bool, std::int32_t>(enabled); },
                           [this](bool on) {
                               writes.push_back(on);
                               enabled = on;
                               return host::kAXSuccess;
                           },
                           [this](bool present) {
                               client = present;
                               return host::kAXSuccess;
                           }};
};

TEST(LinuxAccessibility, TheSharedSwitchIsTurnedOffOnlyAfterItsLastUser) {
    FakeBus bus;
    EXPECT_EQ(bus.sw.set(10, "AXEnhancedUserInterface", true), host::kAXSuccess);
    EXPECT_EQ(bus.sw.set(20, "AXManualAccessibility", true), host::kAXSuccess);
    EXPECT_EQ(bus.writes, std::vector<bool>{true});
    EXPECT_TRUE(bus.client);
    bus.sw.set(10, "AXEnhancedUserInterface", false);
    EXPECT_TRUE(bus.enabled);  // Slack's switch still wants it
    EXPECT_TRUE(bus.client);
    bus.sw.set(20, "AXManualAccessibility", false);
    EXPECT_FALSE(bus.enabled);
    EXPECT_FALSE(bus.client);
    EXPECT_EQ(bus.writes, (std::vector<bool>{true, false}));
    // A release with nothing on writes nothing.
    bus.sw.set(20, "AXManualAccessibility", false);
    EXPECT_EQ(bus.writes.size(), 2u);
}

TEST(LinuxAccessibility, AnAssistiveProgramsSettingIsNeverUndone) {
    FakeBus bus;
    bus.enabled = true;  // a screen reader runs
    EXPECT_EQ(bus.sw.set(20, "AXManualAccessibility", true), host::kAXSuccess);
    EXPECT_TRUE(bus.client);  // the trees are asked for all the same
    bus.sw.set(20, "AXManualAccessibility", false);
    EXPECT_TRUE(bus.enabled);
    EXPECT_FALSE(bus.client);
    EXPECT_TRUE(bus.writes.empty());
}

TEST(LinuxAccessibility, ARefusedSwitchIsNotRecordedAndAnUnansweredOneIsUndoneOnRelease) {
    struct Case {
        std::int32_t answer;
        std::vector<bool> writes;  // the switch, then the release
        bool client;
    };
    const Case cases[] = {
        {host::kAXErrorFailure, {true}, false},
        {host::kAXErrorInvalidUIElement, {true}, false},
        // A time-out says nothing of the outcome: the bus may switch on after it.
        {host::kAXErrorCannotComplete, {true, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::vector<bool> writes;
        bool client = false;
        host::EnabledSwitch sw([] { return std::expected<bool, std::int32_t>(false); },
                               [&](bool on) {
                                   writes.push_back(on);
                                   return on ? c.answer : host::kAXSuccess;
                               },
                               [&](bool present) {
                                   client = present;
                                   return host::kAXSuccess;
                               });
        EXPECT_EQ(sw.set(10, "AXEnhancedUserInterface", true), c.answer);
        EXPECT_EQ(client, c.client);
        sw.set(10, "AXEnhancedUserInterface", false);
        EXPECT_EQ(writes, c.writes);
        EXPECT_FALSE(sw.ours());
        EXPECT_FALSE(client);
    }
}

std::vector<std::vector<std::string>> texts(const host::Descriptor& lists) {
    std::vector<std::vector<std::string>> out;
    for (const auto& window : lists.items) {
        out.emplace_back();
        for (const auto& t : window.items) out.back().push_back(t.text.value_or("<none>"));
    }
    return out;
}

TEST(LinuxTabs, BackgroundTabsKeepWhatTheyShowedWhenActive) {
    using Tab = host::BrowserWindow::Tab;
    host::TabMemory memory;
    const std::string room = "https://meet.google.com/abc-defg-hij";
    // The Meet tab is shown; the tab strip's name carries Chromium's notes.
    host::BrowserWindow w{
        "Meet - abc-defg-hij - Chromium",
        {Tab{"t1", "Meet - abc-defg-hij - Microphone recording", true}, Tab{"t2", "Docs", false}},
        room,
        "Meet - abc-defg-hij"};
    auto first = memory.answer({w});
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(texts(first.items[0]), (std::vector<std::vector<std::string>>{{room, ""}}));
    EXPECT_EQ(texts(first.items[1]),
              (std::vector<std::vector<std::string>>{{"Meet - abc-defg-hij", "Docs"}}));

    // The user switches to the other tab: the call's tab keeps its address.
    w.tabs[0].selected = false;
    w.tabs[1].selected = true;
    w.url = "https://docs.example/d";
    w.pageTitle = "Docs";
    auto second = memory.answer({w});
    EXPECT_EQ(texts(second.items[0]),
              (std::vector<std::vector<std::string>>{{room, "https://docs.example/d"}}));

    // Once the call's tab is closed it is forgotten, even if a new tab takes its key.
    w.tabs = {Tab{"t2", "Docs", true}};
    memory.answer({w});
    w.tabs = {Tab{"t1", "New Tab", false}, Tab{"t2", "Docs", true}};
    auto fourth = memory.answer({w});
    EXPECT_EQ(texts(fourth.items[0]),
              (std::vector<std::vector<std::string>>{{"", "https://docs.example/d"}}));
}

TEST(LinuxTabs, WindowsWithoutATabStripAreOneTabAndHiddenOnesAreLeftOut) {
    host::TabMemory memory;
    const std::vector<host::BrowserWindow> windows = {
        {"Meet - abc-defg-hij - Google Chrome", {}, std::nullopt, std::nullopt},
        {"", {}, std::nullopt, std::nullopt},  // the browser's hidden helper windows
        {"Meet", {}, "https://meet.google.com/abc-defg-hij", "Meet - abc-defg-hij"},
    };
    auto answer = memory.answer(windows);
    EXPECT_EQ(texts(answer.items[0]), (std::vector<std::vector<std::string>>{
                                          {""}, {"https://meet.google.com/abc-defg-hij"}}));
    EXPECT_EQ(texts(answer.items[1]), (std::vector<std::vector<std::string>>{
                                          {"Meet - abc-defg-hij"}, {"Meet - abc-defg-hij"}}));
}

}  // namespace

namespace {

TEST(LinuxAccessibility, WithoutAnAccessibilityBusTheProbesGetTheirErrors) {
    qov::testing::TempDir dir("qov-nobus");
    // A session bus that is not there; the one of this process comes back afterwards.
    struct Restore {
        std::optional<std::string> old;
        ~Restore() {
            if (old)
                setenv("DBUS_SESSION_BUS_ADDRESS", old->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } restore{std::getenv("DBUS_SESSION_BUS_ADDRESS")
                  ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                  : std::nullopt};
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path / "bus").string()).c_str(), 1);
    host::AtspiAccessibility ax;
    qov::testing::DetectionWorld world;
    world.apps = {{10, "com.google.Chrome"}, {20, "com.tinyspeck.slackmacgap"}};
    host::ChromeTabs tabs(world, ax, "com.google.Chrome");
    QovmarkMac::DetectionCollector collector(
        QovmarkMac::DetectionHost{world, world, world, world, ax, tabs, world});

    EXPECT_FALSE(ax.trusted());
    const std::string denied = R"({"error":"Automation for Chrome not granted: OSStatus -1743"})";
    EXPECT_EQ(collector.snapshotJSON({false, true, true, true}),
              R"({"audio":{"ok":[]},"chrome":{"meet_tab_urls":)" + denied + R"(,"meet_tabs":)" +
                  denied +
                  R"(},"slack":{"leave_huddle_button":{"error":"Accessibility not granted"}}})");
    EXPECT_EQ(ax.setBool(ax.application(10), "AXEnhancedUserInterface", true),
              host::kAXErrorAPIDisabled);
}

}  // namespace
