// A recording of a real compositor's screen: a headless sway run as an unprivileged user, the
// desktop portal and its wlroots backend on a private bus casting over a private PipeWire server,
// read by the Wayland capture host. Where the portal's backend cannot cast on this machine, the
// test is skipped with the failure it met.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/screencast_portal.h"
#include "testing/child_process.h"
#include "testing/portal_backends.h"
#include "testing/private_desktop.h"
#include "testing/recording_tracks.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::testing::Child;
using qov::testing::waitFor;

namespace {

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kWlrPortal = "/usr/libexec/xdg-desktop-portal-wlr";
// xdg-desktop-portal-wlr 0.7 on a headless wlroots output: the portal's Start reaches the
// backend, which never gets a picture format from the compositor.
constexpr const char* kKnownWlrFault = "unable to receive a valid format from wlr_screencopy";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

using qov::testing::read_file;

// The line of a log that holds `text`; empty when none does.
std::string lineWith(const std::string& log, const std::string& text) {
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const std::size_t from = log.rfind('\n', at);
    const std::size_t to = log.find('\n', at);
    return log.substr(
        from == std::string::npos ? 0 : from + 1,
        (to == std::string::npos ? log.size() : to) - (from == std::string::npos ? 0 : from + 1));
}

TEST(CompositorCast, RecordsAHeadlessSwayScreenThroughTheDesktopPortal) {
    if (!qov::testing::on_path("sway") || ::access(kPortal, X_OK) != 0 ||
        ::access(kWlrPortal, X_OK) != 0)
        GTEST_SKIP() << "sway, xdg-desktop-portal or xdg-desktop-portal-wlr is not installed";
    auto desktop = qov::testing::PrivateDesktop::start(
        {.bus = true, .sound = qov::testing::Sound::silent, .pipewire = true});
    ASSERT_TRUE(desktop) << desktop.error();
    auto& d = **desktop;

    // sway refuses to run as root: its home and runtime folder belong to the user it runs as.
    qov::testing::TempDir sway("qov-sway");
    const fs::path runtime = sway.path / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::chmod(sway.path.c_str(), 0711);
    {
        std::ofstream config(sway.path / "config");
        config << "output HEADLESS-1 mode " << kWidth << "x" << kHeight << "\n";
    }
    qov::testing::give_to_unprivileged(sway.path);
    std::vector<std::string> argv = {"sway", "-c", (sway.path / "config").string()};
    if (qov::testing::can_change_owner())
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    auto compositor = Child::spawn(
        argv,
        qov::testing::with_variables(
            d.environment(),
            {"HOME=" + sway.path.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
             "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"}),
        {}, d.folder() / "sway.log");
    ASSERT_TRUE(compositor) << compositor.error();
    fs::path socket;
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime, ec))
            if (e.path().filename().string().starts_with("wayland-") &&
                e.path().extension() != ".lock")
                socket = e.path();
        return !socket.empty() || !compositor->running();
    }));
    ASSERT_FALSE(socket.empty()) << "sway did not start: " << read_file(d.folder() / "sway.log");

    // The backend casts the one output without a chooser; both reach sway by its socket's path
    // and PipeWire in the desktop's runtime folder.
    const fs::path wlrConfig = d.folder() / "wlr-portal.conf";
    {
        std::ofstream config(wlrConfig);
        config << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
    }
    const auto backends = qov::testing::portalBackendsOnly(d.folder() / "portals", {"wlr"});
    ASSERT_TRUE(backends) << backends.error();
    const auto portalEnv = qov::testing::with_variables(
        d.environment(), {"WAYLAND_DISPLAY=" + socket.string(), "XDG_CURRENT_DESKTOP=sway",
                          "XDG_RUNTIME_DIR=" + d.pipewireFolder(), *backends});
    const fs::path wlrLog = d.folder() / "wlr-portal.log";
    auto backend = Child::spawn({kWlrPortal, "-r", "-l", "DEBUG", "-c", wlrConfig.string()},
                                portalEnv, {}, wlrLog);
    ASSERT_TRUE(backend) << backend.error();
    auto portal = Child::spawn({kPortal, "-r"}, portalEnv, {}, d.folder() / "portal.log");
    ASSERT_TRUE(portal) << portal.error();
    ASSERT_TRUE(waitFor([&] { return QovmarkMac::host::screenCastPortalPresent(d.busAddress()); }))
        << read_file(d.folder() / "portal.log") << read_file(wlrLog);

    qov::testing::TempDir dir("qov-cast");
    QovmarkMac::host::ScreenCastPortalOptions options;
    options.busAddress = d.busAddress();
    options.grantFile = dir.path / "data/screen-cast-grant";
    options.dialogLimit = 10s;
    options.restoreLimit = 3s;
    auto source = std::make_shared<QovmarkMac::host::ScreenCastPortal>(options);
    // A failed cast is the backend's known fault or this program's; its log tells which.
    auto skipOnKnownFault = [&] { return lineWith(read_file(wlrLog), kKnownWlrFault); };
    if (!source->request()) {
        if (auto known = skipOnKnownFault(); !known.empty()) GTEST_SKIP() << known;
        FAIL() << "the portal refused the cast: " << read_file(wlrLog);
    }
    QovmarkMac::LogRecorder log;
    QovmarkMac::RecorderEnvironment env;
    env.capture = std::make_shared<QovmarkMac::host::WaylandCaptureHost>(
        QovmarkMac::host::WaylandCaptureOptions{source, d.soundServer(), 2000ms, 5000ms});
    env.timeZone = [] { return date::locate_zone("UTC"); };
    QovmarkMac::Recorder recorder(std::move(env));
    auto started = recorder.start(dir.path / "Recordings", "Cast");
    if (!started) {
        if (auto known = skipOnKnownFault(); !known.empty()) GTEST_SKIP() << known;
        FAIL() << "the recording did not start: " << testing::PrintToString(log.lines())
               << read_file(wlrLog);
    }
    const auto begun = std::chrono::steady_clock::now();
    waitFor([&] { return std::chrono::steady_clock::now() - begun >= 5s; }, 6s);
    auto outcome = recorder.stop(started->id);
    const auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr) << testing::PrintToString(log.lines()) << read_file(wlrLog);
    const auto tracks = qov::testing::tracksOf(saved->file);
    // The screen, the system's sound and the microphone.
    EXPECT_EQ(tracks.streams, 3);
    EXPECT_EQ(tracks.width, kWidth);
    EXPECT_EQ(tracks.height, kHeight);
    // A still screen still gives a frame each second.
    EXPECT_GE(tracks.videoFrames, 5);
}

}  // namespace
