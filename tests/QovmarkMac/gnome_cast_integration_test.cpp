// A recording of a real GNOME session's screen: headless gnome-shell run as an unprivileged user,
// with the desktop portal and GNOME's backend, whose share dialog is answered through its
// accessibility tree. Each recording runs in a process of its own, as the session's user: the
// second one must find the grant the first one's dialog gave, and show no dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/screencast_portal.h"
#include "base/thread.h"
#include "testing/gnome_session.h"
#include "testing/recording_tracks.h"
#include "testing/unprivileged.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::testing::GnomeSession;

namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr auto kLength = 5s;

// The longest time between two pictures in a row, in seconds.
double longestGap(const std::vector<double>& times) {
    double longest = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        longest = std::max(longest, times[i] - times[i - 1]);
    return longest;
}

// What a recording run as the session's user tells: the file it saved, or why it saved none.
struct UserRecording {
    std::string file;
    bool dialogSeen = false;
    std::string diagnosis;
};

// One recording of `kLength`, in a new process of the session's user. With `answer`, the grant is
// asked for first and its dialog answered; without, the grant of an earlier run is used and any
// dialog shown meanwhile is noted.
UserRecording recordAsUser(const GnomeSession& session, bool answer) {
    const std::string out = qov::testing::unprivileged([&]() -> std::string {
        // The sound server's client reads its cookie from the home.
        setenv("HOME", session.home().c_str(), 1);
        QovmarkMac::LogRecorder log;
        QovmarkMac::host::ScreenCastPortalOptions options;
        options.busAddress = session.desktop().busAddress();
        options.grantFile = session.home() / ".local/share/qovmark-test/screen-cast-grant";
        options.dialogLimit = 60s;
        // A loaded machine's portal may take longer than a desktop's to honour the grant; a
        // dialog shown meanwhile is still seen, and fails the test.
        options.restoreLimit = 20s;
        auto source = std::make_shared<QovmarkMac::host::ScreenCastPortal>(options);

        std::atomic<bool> done{false};
        std::atomic<bool> dialogSeen{false};
        std::string tree;
        std::thread dialog = qov::start_thread_or_throw("qov-test-dialog", [&] {
            if (answer) {
                qov::testing::answerShareDialog(60s, tree);
                return;
            }
            qov::testing::waitFor(
                [&] {
                    if (qov::testing::shareDialogShown()) dialogSeen = true;
                    return done.load();
                },
                120s);
        });
        std::string result;
        auto finish = [&](std::string text) {
            done = true;
            dialog.join();
            std::string lines;
            for (const auto& line : log.lines()) lines += line + "\n";
            return std::string(dialogSeen ? "1" : "0") + "\n" + text + "\n" + lines + "dialog:\n" +
                   tree;
        };
        if (answer ? !source->request() : !source->granted()) return finish("\nno grant");

        QovmarkMac::RecorderEnvironment env;
        env.capture = std::make_shared<QovmarkMac::host::WaylandCaptureHost>(
            QovmarkMac::host::WaylandCaptureOptions{source, session.desktop().soundServer(), 2000ms,
                                                    10000ms});
        env.timeZone = [] { return date::locate_zone("UTC"); };
        QovmarkMac::Recorder recorder(std::move(env));
        auto started = recorder.start(session.home() / "Videos", "Cast");
        if (!started) return finish("\nthe recording did not start");
        const auto begun = std::chrono::steady_clock::now();
        qov::testing::waitFor([&] { return std::chrono::steady_clock::now() - begun >= kLength; },
                              kLength + 1s);
        auto outcome = recorder.stop(started->id);
        const auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
        return finish(saved ? saved->file.string() + "\n" : "\nthe recording was not saved");
    });
    UserRecording run;
    const auto first = out.find('\n');
    const auto second = out.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        run.diagnosis = out;
        return run;
    }
    run.dialogSeen = out.substr(0, first) == "1";
    run.file = out.substr(first + 1, second - first - 1);
    run.diagnosis = out.substr(second + 1);
    return run;
}

TEST(GnomeCast, TheShareDialogsGrantRecordsTheScreenAndALaterRecordingAsksNoMore) {
    if (auto lacking = GnomeSession::missing({})) GTEST_SKIP() << *lacking;
    auto started = GnomeSession::start({.width = kScreenWidth, .height = kScreenHeight});
    ASSERT_TRUE(started) << started.error();
    const auto& session = **started;
    session.useInThisProcess();

    const UserRecording first = recordAsUser(session, true);
    ASSERT_FALSE(first.file.empty()) << first.diagnosis << session.logs();
    auto tracks = qov::testing::tracksOf(first.file);
    // The screen in HEVC at the monitor's size, the system's sound and the microphone.
    EXPECT_EQ(tracks.streams, 3);
    EXPECT_EQ(tracks.audioStreams, 2);
    EXPECT_EQ(tracks.videoCodec, AV_CODEC_ID_HEVC);
    EXPECT_EQ(tracks.width, kScreenWidth);
    EXPECT_EQ(tracks.height, kScreenHeight);
    // A still screen still gives a picture each second, from the first on, also when the shell
    // drew a few new ones at the start.
    EXPECT_GE(tracks.videoFrames, 5);
    EXPECT_LT(longestGap(tracks.videoTimes), 1.1)
        << testing::PrintToString(tracks.videoTimes) << "\n"
        << first.diagnosis;
    EXPECT_GT(fs::file_size(first.file), 10'000u);

    const UserRecording second = recordAsUser(session, false);
    EXPECT_FALSE(second.dialogSeen) << second.diagnosis;
    ASSERT_FALSE(second.file.empty()) << second.diagnosis << session.logs();
    tracks = qov::testing::tracksOf(second.file);
    EXPECT_EQ(tracks.streams, 3);
    EXPECT_EQ(tracks.width, kScreenWidth);
    EXPECT_GE(tracks.videoFrames, 5);
    EXPECT_LT(longestGap(tracks.videoTimes), 1.1)
        << testing::PrintToString(tracks.videoTimes) << "\n"
        << second.diagnosis;
}

}  // namespace
