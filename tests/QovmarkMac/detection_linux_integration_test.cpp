// Detection on a private Linux desktop: a Meet call in Chromium and a Zoom meeting are joined
// and left as the detector sees them through the native detection snapshot. On a headless GNOME
// session, Chromium runs natively on Wayland, with no X window.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/detection_entry.h"
#include "QovmarkMac/host/linux/detection_host.h"
#include "QovmarkMac/host/linux/pulse_format.h"
#include "detection/detector.h"
#include "detection/snapshot.h"
#include "testing/gnome_session.h"
#include "testing/meet_browser.h"
#include "testing/private_desktop.h"
#include "testing/wait.h"
#include "testing/zoom_window.h"

namespace {

using namespace std::chrono_literals;
using qov::testing::Child;
using qov::testing::PrivateDesktop;
using Platform = qov::meeting::Platform;

// Copies of this test program stand in for the Zoom client: "meeting" shows the meeting window
// and records from the microphone, "helper" is Zoom's in-meeting helper process.
constexpr const char* kFakeZoom = "QOV_FAKE_ZOOM";

// Runs as the fake meeting process. It shows a 640 by 480 meeting window on the X display, then
// records from the default PulseAudio source forever. It never returns, and the exit codes 2, 3
// and 4 tell apart a failed X connection, a failed main loop and a context that went bad.
[[noreturn]] void zoomMeeting() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) std::_Exit(2);
    qov::testing::showZoomMeetingWindow(c, 640, 480);

    // Records from the default source until ended, reading what arrives.
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "zoom");
    // NOAUTOSPAWN makes the connection fail rather than start a sound server when none is running,
    // which the state check below turns into exit code 4.
    pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_stream* stream = nullptr;
    while (true) {
        // Blocks for at least one event per pass; a negative answer means the loop failed or was
        // told to quit.
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) std::_Exit(3);
        const auto state = pa_context_get_state(ctx);
        if (!PA_CONTEXT_IS_GOOD(state)) std::_Exit(4);
        // The stream is made only once, on the first pass that finds the context ready.
        if (state == PA_CONTEXT_READY && !stream) {
            const auto format = QovmarkMac::host::floatFormat(1);
            stream = pa_stream_new(ctx, "microphone", &format, nullptr);
            pa_stream_set_read_callback(
                stream,
                [](pa_stream* s, std::size_t, void*) {
                    const void* data = nullptr;
                    std::size_t size = 0;
                    // Drains every readable fragment and drops each one so the server keeps
                    // delivering. A peek of size zero means nothing is buffered, and dropping then
                    // would fail, so the loop stops there.
                    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0) {
                        if (size == 0) break;
                        pa_stream_drop(s);
                    }
                },
                nullptr);
            pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_NOFLAGS);
        }
    }
}

// Runs before the tests when this program was started as the fake Zoom client.
[[maybe_unused]] const bool kRanAsZoom = [] {
    // The role comes from the environment that the Zoom test sets when it spawns copies of this
    // program; with no role, the program goes on to run its tests.
    const char* role = std::getenv(kFakeZoom);
    if (!role) return false;
    // The meeting role never returns. Any other role, such as helper, idles in pause forever, so
    // it only exists as a running process.
    if (std::strcmp(role, "meeting") == 0) zoomMeeting();
    while (true) pause();
}();

// Takes snapshots the way the engine does, about five a second, until `done` says so.
class Watcher {
  public:
    // The platforms given here decide what the detector later asks for through wanted().
    explicit Watcher(std::vector<Platform> platforms) { detector_.watch(platforms); }

    // Takes snapshots until an event matches `wanted` or `limit` passes, and answers the match or
    // nothing. The detector keeps its state between calls, so a later call continues from what an
    // earlier one saw, for example from a join to the leave.
    std::optional<qov::detector::Event> until(
        const std::function<bool(const qov::detector::Event&)>& wanted,
        std::chrono::seconds limit) {
        std::optional<qov::detector::Event> found;
        // A snapshot walks the desktop's trees, so it is taken five times a second.
        qov::testing::waitFor(
            [&] {
                // Asks the detector each round which sections it needs, so only those are
                // requested from the native snapshot.
                const qov::Wanted w = detector_.wanted();
                const std::string json =
                    QovmarkMac::detection_snapshot(w.zoom, w.chrome, w.chromeTabs, w.slack);
                auto snapshot = qov::Snapshot::from_json(json);
                EXPECT_TRUE(snapshot.has_value()) << json;
                // A snapshot that does not parse has already failed the expectation above;
                // returning true ends the wait instead of polling on.
                if (!snapshot) return true;
                // Kept for the failure message when no matching event arrives in time.
                last = json;
                // One step may yield several events; the first wanted one ends the wait, and any
                // events after it in the same step are not looked at.
                for (auto& e : detector_.step(*snapshot, std::chrono::steady_clock::now())) {
                    if (wanted(e)) found = e;
                    if (found) return true;
                }
                return false;
            },
            limit, 200ms);
        return found;
    }

    std::string last;

  private:
    qov::Detector detector_;
};

// Takes snapshots with `wanted` until one holds `text`; fails with the last one taken.
::testing::AssertionResult snapshotShows(const qov::Wanted& wanted, const std::string& text,
                                         std::chrono::seconds limit) {
    std::string last;
    if (qov::testing::waitFor(
            [&] {
                last = QovmarkMac::detection_snapshot(wanted.zoom, wanted.chrome, wanted.chromeTabs,
                                                      wanted.slack);
                // Matching is by substring, so `text` can be a single JSON member without the rest
                // of the snapshot.
                return last.find(text) != std::string::npos;
            },
            limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no snapshot with " << text << "; last: " << last;
}

// True only for a Joined event on platform `p`; for any other kind of event get_if gives a null
// pointer.
bool joined(const qov::detector::Event& e, Platform p) {
    const auto* j = std::get_if<qov::detector::Joined>(&e);
    return j && j->platform == p;
}

// Same as joined, but for Left events.
bool left(const qov::detector::Event& e, Platform p) {
    const auto* l = std::get_if<qov::detector::Left>(&e);
    return l && l->platform == p;
}

// Each test gets a fresh private desktop that this process uses, and a Linux detection host that
// the entry points use from then on.
class LinuxDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = PrivateDesktop::start(qov::testing::kWholeDesktop);
        ASSERT_TRUE(d.has_value()) << d.error();
        desktop = std::move(*d);
        desktop->useInThisProcess();
        host.emplace();
        QovmarkMac::useDetectionHost(host->host());
    }
    void TearDown() override {
        // Turns off whatever switches the test's snapshots turned on; skipped when SetUp failed
        // before a host was made.
        if (host) QovmarkMac::detection_release();
    }

    std::unique_ptr<PrivateDesktop> desktop;
    std::optional<QovmarkMac::host::LinuxDetection> host;
};

TEST_F(LinuxDetection, MeetCallInChromiumIsJoinedWithItsRoomAndEndsWhenTheTabCloses) {
    // Serves the test's pages under the Meet host name, so the browser loads them for those URLs.
    auto server = qov::testing::PageServer::start(desktop->folder(), std::string(qov::kMeetHost));
    ASSERT_TRUE(server.has_value()) << server.error();
    (*server)->page("/abc-defg-hij",
                    qov::testing::meetPage("Meet - abc-defg-hij",
                                           "<main><h1>Team sync</h1><div role=\"toolbar\">"
                                           "<button aria-label=\"Turn off microphone\">m</button>"
                                           "<button aria-label=\"Leave call\">x</button>"
                                           "</div></main>"));
    (*server)->page("/", "<!doctype html><title>Elsewhere</title><p>Another tab</p>");
    const std::string room = "https://meet.google.com/abc-defg-hij";
    const auto started = desktop->accessibilityEnabled();
    // The desktop has to start with accessibility off, so the last check shows release undoing
    // what the button search turned on.
    ASSERT_EQ(started, false);
    auto chromium =
        qov::testing::startChromium(*desktop, **server, {room, "https://meet.google.com/"});
    ASSERT_TRUE(chromium.has_value()) << chromium.error();

    Watcher watcher({Platform::Meet});
    auto join = watcher.until([](const auto& e) { return joined(e, Platform::Meet); }, 120s);
    ASSERT_TRUE(join.has_value()) << "no join; last snapshot " << watcher.last;
    const auto& j = std::get<qov::detector::Joined>(*join);
    EXPECT_EQ(j.room, room);
    // open_rooms lists only the call, not the landing page.
    EXPECT_EQ(j.open_rooms, std::vector<std::string>{room});

    (*server)->setState("close");
    auto leave = watcher.until([](const auto& e) { return left(e, Platform::Meet); }, 60s);
    ASSERT_TRUE(leave.has_value()) << "no leave; last snapshot " << watcher.last;
    // The other tab stays: the call ended with its tab, not with the browser.
    const std::string landing = "\"meet_tab_urls\":{\"ok\":[\"https://meet.google.com/\"]}";
    // The requests {false, false, true, false} ask only for the tab URLs, which must now list just
    // the landing page.
    EXPECT_TRUE(snapshotShows({false, false, true, false}, landing, 30s));

    // The search for the button switched the desktop's accessibility on; it is off again.
    // The bus launcher takes the change asynchronously, so a loaded machine may answer the old
    // value for a moment.
    QovmarkMac::detection_release();
    EXPECT_TRUE(qov::testing::waitFor([&] { return desktop->accessibilityEnabled() == false; }))
        << "the desktop's accessibility stayed on";
}

// Each profile runs its own browser instance; a call in the one started second is seen.
TEST_F(LinuxDetection, MeetCallInASecondChromiumInstanceIsJoined) {
    auto server = qov::testing::PageServer::start(desktop->folder(), std::string(qov::kMeetHost));
    ASSERT_TRUE(server.has_value()) << server.error();
    (*server)->page("/", "<!doctype html><title>Meet</title><p>Landing</p>");
    (*server)->page("/abc-defg-hij",
                    qov::testing::meetPage("Meet - abc-defg-hij",
                                           "<button aria-label=\"Leave call\">x</button>"));
    auto first = qov::testing::startChromium(*desktop, **server, {"https://meet.google.com/"});
    ASSERT_TRUE(first.has_value()) << first.error();
    // The first instance is up before the second starts, so that it is listed first.
    ASSERT_TRUE(snapshotShows({false, false, true, false},
                              "\"meet_tab_urls\":{\"ok\":[\"https://meet.google.com/\"]}", 120s));
    const std::string room = "https://meet.google.com/abc-defg-hij";
    auto second = qov::testing::startChromium(*desktop, **server, {room}, true, "second-profile");
    ASSERT_TRUE(second.has_value()) << second.error();

    Watcher watcher({Platform::Meet});
    auto join = watcher.until([](const auto& e) { return joined(e, Platform::Meet); }, 120s);
    ASSERT_TRUE(join.has_value()) << "no join; last snapshot " << watcher.last;
    EXPECT_EQ(std::get<qov::detector::Joined>(*join).room, room);
}

TEST_F(LinuxDetection, ChromiumWithoutAnAccessibilityTreeRefusesItsTabs) {
    auto server = qov::testing::PageServer::start(desktop->folder(), std::string(qov::kMeetHost));
    ASSERT_TRUE(server.has_value()) << server.error();
    (*server)->page("/abc-defg-hij", qov::testing::meetPage("Meet - abc-defg-hij", "<p>call</p>"));
    auto chromium = qov::testing::startChromium(*desktop, **server,
                                                {"https://meet.google.com/abc-defg-hij"}, false);
    ASSERT_TRUE(chromium.has_value()) << chromium.error();

    // Until its window is up the browser does not run on this desktop.
    const std::string denied = "{\"error\":\"Automation for Chrome not granted: OSStatus -1743\"}";
    const std::string expected =
        "\"chrome\":{\"meet_tab_urls\":" + denied + ",\"meet_tabs\":" + denied + "}";
    EXPECT_TRUE(snapshotShows({false, false, true, false}, expected, 120s));
}

TEST_F(LinuxDetection, ZoomMeetingIsJoinedAndEndsWhenItsWindowAndHelperGo) {
    const auto folder = desktop->folder() / "zoom";
    // Copies this test binary under two names. Each copy runs as the client or as its helper,
    // according to the role set in its environment.
    std::filesystem::create_directories(folder);
    for (const char* name : {"zoom", "cpthost"})
        std::filesystem::copy_file("/proc/self/exe", folder / name);
    auto env = desktop->environment();
    auto meetingEnv = env;
    meetingEnv.push_back(std::string(kFakeZoom) + "=meeting");
    auto helperEnv = env;
    helperEnv.push_back(std::string(kFakeZoom) + "=helper");
    auto meeting =
        Child::spawn({(folder / "zoom").string()}, meetingEnv, {}, desktop->folder() / "zoom.log");
    ASSERT_TRUE(meeting.has_value()) << meeting.error();
    auto helper = Child::spawn({(folder / "cpthost").string()}, helperEnv);
    ASSERT_TRUE(helper.has_value()) << helper.error();

    Watcher watcher({Platform::Zoom});
    auto join = watcher.until([](const auto& e) { return joined(e, Platform::Zoom); }, 60s);
    ASSERT_TRUE(join.has_value()) << "no join; last snapshot " << watcher.last;
    // A Zoom join carries no room.
    EXPECT_EQ(std::get<qov::detector::Joined>(*join).room, std::nullopt);

    // The client's microphone use is told apart from everyone else's.
    const std::string zoomMic =
        "\"app_bundle_id\":\"us.zoom.xos\",\"bundle_id\":{\"ok\":\"us.zoom.xos\"},"
        "\"mic\":{\"ok\":true}";
    // Empty requests ask for nothing but the audio section, which every snapshot holds and where
    // the client's microphone use shows.
    EXPECT_TRUE(snapshotShows({}, zoomMic, 30s));

    meeting->stop();
    // By the test's name, both the window and the helper have to go before a leave is expected.
    helper->stop();
    auto leave = watcher.until([](const auto& e) { return left(e, Platform::Zoom); }, 60s);
    ASSERT_TRUE(leave.has_value()) << "no leave; last snapshot " << watcher.last;
}

class GnomeDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips rather than fails where a GNOME session cannot run; missing names what is lacking.
        if (auto lacking = qov::testing::GnomeSession::missing({})) GTEST_SKIP() << *lacking;
        auto started = qov::testing::GnomeSession::start({});
        ASSERT_TRUE(started.has_value()) << started.error();
        session = std::move(*started);
        session->useInThisProcess();
        host.emplace();
        QovmarkMac::useDetectionHost(host->host());
        auto s = qov::testing::PageServer::start(session->folder(), std::string(qov::kMeetHost));
        ASSERT_TRUE(s.has_value()) << s.error();
        server = std::move(*s);
    }
    void TearDown() override {
        if (host) QovmarkMac::detection_release();
    }

    // Debian's Chromium as the session's clients start it: no flag chooses its platform, and
    // with no X display it can only be Wayland. Its files go to a home of its own, since it runs
    // as the test does and the session's home is its user's.
    std::expected<Child, std::string> chromium(const std::vector<std::string>& urls,
                                               const std::string& profile) {
        // The browser's home and XDG folders all point inside the session's folder.
        const auto home = session->folder() / "browser-home";
        std::filesystem::create_directories(home);
        auto env = qov::testing::with_variables(
            session->environment(),
            {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
             "XDG_CACHE_HOME=" + (home / ".cache").string(),
             "XDG_DATA_HOME=" + (home / ".local/share").string()});
        // Only checked, not removed: the session's own environment must already lack DISPLAY.
        EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                                 [](const std::string& e) { return e.starts_with("DISPLAY="); }));
        // This overload takes the folder and environment directly instead of a private desktop.
        return qov::testing::startChromium(session->folder(), std::move(env), *server, urls, true,
                                           profile);
    }

    std::unique_ptr<qov::testing::GnomeSession> session;
    std::optional<QovmarkMac::host::LinuxDetection> host;
    std::unique_ptr<qov::testing::PageServer> server;
};

TEST_F(GnomeDetection, MeetCallInNativeWaylandChromiumIsJoinedAndLeft) {
    server->page("/abc-defg-hij",
                 qov::testing::meetPage("Meet - abc-defg-hij",
                                        "<button aria-label=\"Leave call\">x</button>"));
    server->page("/", "<!doctype html><title>Meet</title><p>Landing</p>");
    const std::string room = "https://meet.google.com/abc-defg-hij";
    auto browser = chromium({room, "https://meet.google.com/"}, "chromium-profile");
    ASSERT_TRUE(browser.has_value()) << browser.error();

    Watcher watcher({Platform::Meet});
    auto join = watcher.until([](const auto& e) { return joined(e, Platform::Meet); }, 120s);
    ASSERT_TRUE(join.has_value()) << "no join; last snapshot " << watcher.last;
    EXPECT_EQ(std::get<qov::detector::Joined>(*join).room, room);

    server->setState("close");
    auto leave = watcher.until([](const auto& e) { return left(e, Platform::Meet); }, 60s);
    ASSERT_TRUE(leave.has_value()) << "no leave; last snapshot " << watcher.last;
    // The landing tab survives the call, as in the private-desktop test.
    EXPECT_TRUE(snapshotShows({false, false, true, false},
                              "\"meet_tab_urls\":{\"ok\":[\"https://meet.google.com/\"]}", 30s));
}

TEST_F(GnomeDetection, MeetCallInASecondNativeWaylandChromiumInstanceIsJoined) {
    server->page("/", "<!doctype html><title>Meet</title><p>Landing</p>");
    server->page("/abc-defg-hij",
                 qov::testing::meetPage("Meet - abc-defg-hij",
                                        "<button aria-label=\"Leave call\">x</button>"));
    auto first = chromium({"https://meet.google.com/"}, "chromium-profile");
    ASSERT_TRUE(first.has_value()) << first.error();
    // The first instance's landing tab must show before the second instance starts.
    ASSERT_TRUE(snapshotShows({false, false, true, false},
                              "\"meet_tab_urls\":{\"ok\":[\"https://meet.google.com/\"]}", 120s));
    const std::string room = "https://meet.google.com/abc-defg-hij";
    auto second = chromium({room}, "second-profile");
    ASSERT_TRUE(second.has_value()) << second.error();

    Watcher watcher({Platform::Meet});
    auto join = watcher.until([](const auto& e) { return joined(e, Platform::Meet); }, 120s);
    ASSERT_TRUE(join.has_value()) << "no join; last snapshot " << watcher.last;
    EXPECT_EQ(std::get<qov::detector::Joined>(*join).room, room);
}

}  // namespace
