/*
 * Tests the bridge between the application and the native module. It covers how native error codes
 * become messages and stop causes, how native seconds become losses and durations, how a
 * permission report is parsed, and how audio chunk bytes read back. Calls that must run on the
 * main thread post closures to a PumpedMainThread, which the test pumps, drops or refuses to check
 * each outcome. Process exits go to a list instead of ending the process. Further tests cover the
 * login-item decision tables, the desktop opener, capture, extraction and the log folder, using
 * scripted hosts that are installed and removed around each test.
 */
#include "bridge/macos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/codes.h"
#include "QovmarkMac/detection_entry.h"
#include "QovmarkMac/host/linux/autostart.h"
#include "QovmarkMac/host/linux/desktop_open.h"
#include "QovmarkMac/permissions.h"
#include "QovmarkMac/quit_guard.h"
#include "QovmarkMac/recorded_audio.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/user_folders.h"
#include "bridge/native.h"
#include "media/align.h"
#include "testing/capture_synthetic.h"
#include "testing/pumped_main_thread.h"
#include "testing/scripted_desktop.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"
#include "testing/world_detection.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::bridge::CaptureError;
using qov::bridge::MacOs;
using qov::testing::PumpedMainThread;
using qov::testing::ScriptedLoginItem;
using QovmarkMac::host::LoginItemStatus;

namespace {

// Builds a MacOs on a pumped main thread and a scripted login item. Exit codes are pushed onto
// exits rather than ending the process.
struct Bridge {
    std::shared_ptr<PumpedMainThread> main = std::make_shared<PumpedMainThread>();
    std::shared_ptr<ScriptedLoginItem> login = std::make_shared<ScriptedLoginItem>();
    std::vector<int> exits;
    std::unique_ptr<MacOs> macos;

    explicit Bridge(std::optional<fs::path> home = std::nullopt) {
        macos = std::make_unique<MacOs>(qov::bridge::MacOsOptions{
            main, [this](int code) { exits.push_back(code); }, login,
            std::make_shared<QovmarkMac::host::GioDesktop>("xdg-open"), home});
    }
};

// Runs f on a separate named thread and waits for it. The result is kept in an optional because
// its type need not be default-constructible.
template <class F>
auto offMain(F f) {
    std::optional<decltype(f())> result;
    qov::start_thread_or_throw("qov-caller", [&] { result.emplace(f()); }).join();
    return std::move(*result);
}

// Each known native error has its own text and maps back to the same enum. An unknown code is
// shown as "capture error" plus the number, and the success code yields no error.
TEST(CaptureError, NativeCodesBothWays) {
    using QovmarkMac::code;
    using E = QovmarkMac::CaptureError;
    const std::pair<E, const char*> rows[] = {
        {E::noPermission, "Screen Recording or Microphone access is not granted"},
        {E::noDisplay, "no display to record"},
        {E::writeFailed, "the recording could not be written"},
        {E::captureFailed, "screen capture failed"},
        {E::unknownRecording, "the recording was not running"},
    };
    for (const auto& [error, text] : rows) {
        auto made = CaptureError::from_code(code(error));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->display(), text);
        EXPECT_EQ(QovmarkMac::captureErrorFromCode(code(error)), error);
    }
    EXPECT_EQ(CaptureError::from_code(7)->display(), "capture error 7");
    EXPECT_EQ(CaptureError::from_code(-2)->display(), "capture error -2");
    EXPECT_FALSE(CaptureError::from_code(QovmarkMac::kSuccessCode));
}

// A cause is added after a colon; an empty cause leaves the text unchanged.
TEST(CaptureError, TheCauseFollowsTheDisplay) {
    using QovmarkMac::code;
    const auto write = CaptureError::from_code(code(QovmarkMac::CaptureError::writeFailed));
    EXPECT_EQ(write->display("No space left on device"),
              "the recording could not be written: No space left on device");
    EXPECT_EQ(write->display(""), "the recording could not be written");
    EXPECT_EQ(CaptureError::from_code(code(QovmarkMac::CaptureError::captureFailed))
                  ->display("the screen cast sent no picture within 10 s"),
              "screen capture failed: the screen cast sent no picture within 10 s");
}

// The page's code for each native failure. A write that failed is the disk filling up when the
// write said so, whatever room is left by the time it is asked; a write that failed otherwise is
// not, even on a disk left full by it. Only where the write gave no error number is the disk
// filling up judged by what it has left (or unknown room says nothing).
TEST(CaptureError, StopCauses) {
    using QovmarkMac::code;
    using E = QovmarkMac::CaptureError;
    using qov::StopCause;
    // 40 << 30 bytes is 40 GiB, far above the nearly-full threshold.
    const std::uint64_t plenty = std::uint64_t{40} << 30;
    struct Row {
        std::int64_t code;
        int systemError;
        std::optional<std::uint64_t> free;
        StopCause cause;
    };
    // With ENOSPC or EDQUOT a failed write is DiskFull whatever the free space. With EIO or EEXIST
    // it is WriteFailed even at 0 bytes free. With no error number, room below kNearlyFullBytes
    // counts as DiskFull, while exactly that many bytes or unknown room counts as WriteFailed.
    // Other errors ignore both inputs.
    const Row rows[] = {
        {code(E::writeFailed), ENOSPC, plenty, StopCause::DiskFull},
        {code(E::writeFailed), EDQUOT, std::nullopt, StopCause::DiskFull},
        {code(E::writeFailed), EIO, 0, StopCause::WriteFailed},
        {code(E::writeFailed), EEXIST, 0, StopCause::WriteFailed},
        {code(E::writeFailed), 0, 0, StopCause::DiskFull},
        {code(E::writeFailed), 0, qov::bridge::kNearlyFullBytes - 1, StopCause::DiskFull},
        {code(E::writeFailed), 0, qov::bridge::kNearlyFullBytes, StopCause::WriteFailed},
        {code(E::writeFailed), 0, plenty, StopCause::WriteFailed},
        {code(E::writeFailed), 0, std::nullopt, StopCause::WriteFailed},
        {code(E::captureFailed), ENOSPC, 0, StopCause::CaptureFailed},
        {code(E::noPermission), 0, 0, StopCause::NoPermission},
        {code(E::noDisplay), 0, plenty, StopCause::NoDisplay},
        {code(E::unknownRecording), 0, 0, StopCause::Unknown},
        {7, 0, 0, StopCause::Unknown},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CaptureError::from_code(row.code)->stop_cause(row.systemError, row.free),
                  row.cause)
            << row.code << " " << row.systemError;
    // The room left is read from the folder's own file system.
    EXPECT_TRUE(qov::bridge::free_bytes(std::filesystem::temp_directory_path()).has_value());
    // A folder that does not exist has no free space to read.
    EXPECT_FALSE(qov::bridge::free_bytes("/no/such/folder/at/all").has_value());
}

TEST(Loss, NativeSecondsBecomeWholeMilliseconds) {
    const double nan = std::nan("");
    // Zero seconds give an empty Loss.
    EXPECT_EQ(qov::loss_from_seconds(0, 0), qov::Loss{});
    // 12.0004 s is 12000.4 ms and is rounded up to 12001 ms; 0.25 s is exactly 250 ms.
    EXPECT_EQ(qov::loss_from_seconds(12.0004, 0.25),
              (qov::Loss{std::chrono::milliseconds(12001), std::chrono::milliseconds(250)}));
    // A negative or NaN value reads as no loss, and so do infinity and 1e300 on the next line.
    EXPECT_EQ(qov::loss_from_seconds(-1, nan), qov::Loss{});
    EXPECT_EQ(qov::loss_from_seconds(std::numeric_limits<double>::infinity(), 1e300), qov::Loss{});
}

TEST(Duration, SecondsBecomeADurationOrNone) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double seconds;
        std::optional<std::chrono::nanoseconds> duration;
    };
    // Negative values, even -0.5, give none rather than being clamped to zero. 1e10 s is 1e19 ns,
    // past the largest signed 64-bit count of about 9.22e18, while 9e9 s is 9e18 ns and fits. The
    // 3600.000000001 row shows that a single nanosecond is kept.
    const Row rows[] = {
        {-1, std::nullopt},
        {-0.5, std::nullopt},
        {nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {18446744073709551616.0, std::nullopt},  // 2^64 s
        {1e10, std::nullopt},                    // past what nanoseconds can count
        {0, 0ns},
        {12.5, 12s + 500'000'000ns},
        {3600.000000001, 3600s + 1ns},
        {9e9, std::chrono::nanoseconds(9'000'000'000'000'000'000)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(qov::bridge::duration_from_seconds(row.seconds), row.duration) << row.seconds;
}

TEST(ParseGrants, AReportThatIsRefusedReadsAllDeniedWithOneWarning) {
    qov::log::Capture log;
    // Each value string maps to its own Grant, and a valid report logs nothing.
    auto grants = qov::bridge::parse_grants(
        R"({"screenRecording":"granted","microphone":"notDetermined","accessibility":"denied","chromeAutomation":"notInstalled"})");
    EXPECT_EQ(grants.screen_recording, qov::setup::Grant::Granted);
    EXPECT_EQ(grants.microphone, qov::setup::Grant::NotDetermined);
    EXPECT_EQ(grants.chrome_automation, qov::setup::Grant::NotInstalled);
    EXPECT_TRUE(log.lines().empty());

    // Text that is not JSON gives a default Grants and one warning that quotes the text.
    auto denied = qov::bridge::parse_grants("{not json");
    EXPECT_EQ(denied, qov::macos::Grants{});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("permission report is not valid"), std::string::npos);
    EXPECT_NE(log.lines()[0].find("{not json"), std::string::npos);
}

// The module's chunk bytes as extraction reads them.
TEST(Native, AudioChunkBytesReadBackAsTheirBlock) {
    const QovmarkMac::AudioChunk chunk{48'000, {0.5f, -1.0f}};
    const auto bytes = QovmarkMac::audioChunkBytes(chunk);
    // Two samples serialize to 16 bytes, the layout that read_chunk parses back.
    ASSERT_EQ(bytes.size(), 16u);
    auto back = qov::align::read_chunk(qov::align::Track::SystemAudio, bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, 48'000u);
    EXPECT_EQ(back->samples, chunk.samples);
}

// Extraction through the exported functions: both derived files from a recording with two
// tracks, and nothing at all from a file that is not there.
TEST(MacOs, ExtractsAudioThroughTheNativeModule) {
    qov::testing::TempDir dir("qov-macos-extract");
    // The {2, 1} argument is passed to the test helper as it stands.
    const fs::path recording = qov::testing::writeShortFile(dir.path / "call.mp4", {2, 1});
    ASSERT_FALSE(recording.empty());
    Bridge bridge;
    const fs::path playback = dir.path / "call.m4a";
    const fs::path upload = dir.path / "call.upload.ogg";

    auto encoded =
        offMain([&] { return bridge.macos->extract_audio(recording, playback, upload, nullptr); });
    ASSERT_TRUE(encoded) << qov::display(encoded.error());
    // Frames are checked within 960 of 24000 rather than exactly.
    EXPECT_NEAR(static_cast<double>(encoded->frames), 24'000.0, 960.0);
    EXPECT_EQ(encoded->seconds, 1u);
    EXPECT_GT(fs::file_size(playback), 0u);
    EXPECT_GT(fs::file_size(upload), 0u);
    EXPECT_FALSE(fs::exists(dir.path / "call.upload.partial"));

    const fs::path empty = dir.path / "empty";
    fs::create_directory(empty);
    auto missing = offMain([&] {
        return bridge.macos->extract_audio(empty / "missing.mp4", empty / "a.m4a",
                                           empty / "a.upload.ogg", nullptr);
    });
    // A missing recording is Unreadable and leaves nothing in the empty folder.
    EXPECT_EQ(missing, std::unexpected(qov::ExtractError(qov::extract_error::Unreadable{})));
    EXPECT_TRUE(fs::is_empty(empty));
}

TEST(MacOs, InitLogsThePing) {
    qov::log::Capture log;
    Bridge b;
    b.macos->init();
    EXPECT_TRUE(log.contains("native module ping"));
    EXPECT_TRUE(log.contains("reply=\"pong\""));
}

TEST(MacOs, CapturesThroughTheNativeModule) {
    // The host is installed once per process, so a repeated run does not install it again.
    static bool chosen = QovmarkMac::useCaptureHost(
        std::make_shared<qov::testing::SyntheticCaptureHost>(qov::testing::SyntheticScript{}));
    ASSERT_TRUE(chosen);
    qov::testing::TempDir dir("qov-macos");
    Bridge b;
    auto handle = offMain([&] { return b.macos->capture_start(dir.path, "Retro"); });
    ASSERT_TRUE(handle);
    EXPECT_GE(handle->id, 1);
    EXPECT_EQ(handle->path.parent_path(), dir.path);
    // Status 0 while the recording runs; once it is stopped, the same handle reads as
    // kUnknownRecording.
    EXPECT_EQ(offMain([&] { return b.macos->capture_status(*handle); }), 0);
    auto stopped = offMain([&] { return b.macos->capture_stop(*handle); });
    ASSERT_TRUE(stopped);
    const fs::path saved = stopped->path;
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(offMain([&] { return b.macos->capture_status(*handle); }),
              qov::platform::kUnknownRecording);

    // Stopping a second time is an error that carries no file.
    auto again = offMain([&] { return b.macos->capture_stop(*handle); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              (qov::platform::CaptureError{"the recording was not running", std::nullopt}));
    // The saved recording is a file, so a folder cannot be made under it.
    auto refused = offMain([&] { return b.macos->capture_start(saved / "sub", "Retro"); });
    ASSERT_FALSE(refused);
    // The system's own words may follow.
    EXPECT_TRUE(refused.error().reason.starts_with("the recording could not be written"))
        << refused.error().reason;
    EXPECT_EQ(refused.error().file, std::nullopt);
    // A folder that cannot be made under a file is no full disk, whatever room is left.
    EXPECT_EQ(refused.error().cause, qov::StopCause::WriteFailed);
    EXPECT_EQ(offMain([&] { return b.macos->recording_duration(dir.path / "missing.mp4"); }),
              std::nullopt);
}

TEST(MacOs, PermissionRowsFromTheReport) {
    auto desktop = std::make_shared<qov::testing::ScriptedPermissionHost>();
    // With installed false, row 3 reads NotInstalled.
    desktop->installed = false;
    QovmarkMac::usePermissionHost(desktop);
    Bridge b;
    auto rows = b.macos->permissions();
    EXPECT_EQ(rows.rows[2].state, qov::setup::Grant::Denied);
    EXPECT_EQ(rows.rows[3].state, qov::setup::Grant::NotInstalled);
    rows =
        offMain([&] { return b.macos->request_permission(qov::setup::Permission::Accessibility); });
    // Requesting accessibility turns row 2 from Denied to Granted.
    EXPECT_EQ(rows.rows[2].state, qov::setup::Grant::Granted);
    // Removes the scripted host so later tests do not see it.
    QovmarkMac::usePermissionHost(nullptr);
}

// The detection world's collector runs on the main thread only.
qov::testing::DetectionWorld& world() {
    // One world for the whole process, created on first use.
    static qov::testing::DetectionWorld w;
    return w;
}

TEST(MacOs, SnapshotIsAnsweredOnTheMainThread) {
    QovmarkMac::useDetectionHost(world().detectionHost());
    Bridge b;
    std::optional<std::expected<qov::Snapshot, qov::platform::SnapshotError>> answer;
    std::thread caller = qov::start_thread_or_throw("qov-caller", [&] {
        // Called from another thread, because the request is answered only once the test thread
        // pumps it.
        answer.emplace(b.macos->snapshot(qov::Wanted{true, false, false, false}));
    });
    // Exactly one closure was posted, and pumping it answers the caller.
    EXPECT_EQ(b.main->pump_when_posted(), 1u);
    caller.join();
    ASSERT_TRUE(answer && *answer);
}

TEST(MacOs, ASnapshotWhoseClosureIsDroppedOrRefusedHasNoReply) {
    Bridge b;
    std::optional<std::expected<qov::Snapshot, qov::platform::SnapshotError>> answer;
    std::thread caller =
        qov::start_thread_or_throw("qov-caller", [&] { answer.emplace(b.macos->snapshot({})); });
    // Waits until the request is queued, so that drop discards that closure.
    ASSERT_TRUE(qov::testing::waitFor([&] { return b.main->queued() != 0; }));
    EXPECT_EQ(b.main->drop(), 1u);
    caller.join();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().text, "the main thread did not take the request");

    // Once refused, posting fails at once and gives the same error without any pump.
    b.main->refuse(true);
    auto refused = offMain([&] { return b.macos->snapshot({}); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the main thread did not take the request");
}

TEST(MacOs, AReleaseThatCannotBePostedIsAWarning) {
    qov::log::Capture log;
    Bridge b;
    b.main->refuse(true);
    // Posting fails, so the release only logs a warning and names the cause.
    b.macos->release_detection();
    EXPECT_TRUE(log.contains("could not release Chrome's and Slack's accessibility mode"));
    EXPECT_TRUE(log.contains("the event loop is gone"));
}

TEST(MacOs, GuardTerminationKeepsTheFirstQuestionAndRunsTheFallbackOnRefusal) {
    // Before any guard is set, the native side may terminate.
    EXPECT_TRUE(qov::bridge::may_terminate_from_native());
    Bridge b;
    // With no host, each guard call posts its fallback to the main thread.
    QovmarkMac::useTerminationHost(nullptr);  // the native guard cannot be installed
    int fallbacks = 0;
    b.macos->guard_termination([] { return false; }, [&] { ++fallbacks; });
    b.macos->guard_termination([] { return true; }, [&] { ++fallbacks; });
    EXPECT_FALSE(qov::bridge::may_terminate_from_native());
    EXPECT_EQ(fallbacks, 0);  // posted, not run yet
    // Both guards' fallbacks run on this pump, whichever answer their question gives.
    EXPECT_EQ(b.main->pump(), 2u);
    EXPECT_EQ(fallbacks, 2);

    auto host = std::make_shared<qov::testing::ScriptedTermination>();
    QovmarkMac::useTerminationHost(host);
    b.macos->guard_termination([] { return true; }, [&] { ++fallbacks; });
    b.main->pump();
    // With a host, the guard installs once and posts no fallback.
    EXPECT_EQ(fallbacks, 2);
    EXPECT_EQ(host->installs, 1);

    // Dropped unrun, or refused: the fallback does not run.
    b.macos->guard_termination([] { return true; }, [&] { ++fallbacks; });
    // The dropped closure never runs, so its fallback does not run either.
    b.main->drop();
    b.main->refuse(true);
    qov::log::Capture log;
    b.macos->guard_termination([] { return true; }, [&] { ++fallbacks; });
    EXPECT_EQ(fallbacks, 2);
    // A refused post logs a warning and does not run the fallback.
    EXPECT_TRUE(log.contains("could not guard quit requests"));
    QovmarkMac::useTerminationHost(nullptr);
}

TEST(MacOs, FinishTerminationAnswersAHeldQuitElseExits) {
    auto host = std::make_shared<qov::testing::ScriptedTermination>();
    QovmarkMac::useTerminationHost(host);
    Bridge b;
    b.macos->guard_termination([] { return false; }, [] {});
    b.main->pump();
    host->request();  // held: a recording is being saved
    EXPECT_TRUE(host->holding);

    b.macos->finish_termination();
    b.main->pump();
    // A held quit is answered through the host, and the application does not exit on its own.
    EXPECT_EQ(host->terminations, 1);
    EXPECT_FALSE(host->holding);
    EXPECT_TRUE(b.exits.empty());

    // With nothing held, finish_termination exits with code 0 once pumped.
    b.macos->finish_termination();  // nothing held: the application ends itself
    b.main->pump();
    EXPECT_EQ(b.exits, std::vector{0});

    b.main->refuse(true);  // a quit is never lost
    b.macos->finish_termination();
    // A refused post exits at once without a pump, so the quit still happens.
    EXPECT_EQ(b.exits, (std::vector{0, 0}));
    QovmarkMac::useTerminationHost(nullptr);
}

TEST(MacOsDeathTest, FinishTerminationWithoutAHeldQuitEndsTheProcess) {
    // The threadsafe style runs the test body in a fresh copy of the binary, which is needed
    // because MacOs and its threads live there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto main = std::make_shared<PumpedMainThread>();
            MacOs macos({main, [](int code) { std::exit(code); }, nullptr, nullptr, "/tmp"});
            macos.finish_termination();
            main->pump();
            std::exit(7);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MacOs, OpenAtLoginActionAndStateTables) {
    using S = LoginItemStatus;
    struct Row {
        bool on;
        S before;
        bool fails;
        std::optional<S> afterFailure;
        int enables, disables, settings;
        std::optional<qov::OpenAtLogin> result;  // none: the error
        bool warning;
    };
    const auto On = qov::OpenAtLogin::On, Off = qov::OpenAtLogin::Off,
               Approval = qov::OpenAtLogin::NeedsApproval;
    // Turning on from notRegistered or notFound enables the item, from enabled does nothing, and
    // from requiresApproval opens settings and answers NeedsApproval. Turning off disables the
    // item only when it is enabled or requiresApproval. A failed change still succeeds, with a
    // warning, when the state read afterwards is the state asked for; otherwise it returns the
    // error.
    const Row rows[] = {
        {true, S::notRegistered, false, {}, 1, 0, 0, On, false},
        {true, S::notFound, false, {}, 1, 0, 0, On, false},
        {true, S::enabled, false, {}, 0, 0, 0, On, false},
        {true, S::requiresApproval, false, {}, 0, 0, 1, Approval, false},
        {false, S::enabled, false, {}, 0, 1, 0, Off, false},
        {false, S::requiresApproval, false, {}, 0, 1, 0, Off, false},
        {false, S::notRegistered, false, {}, 0, 0, 0, Off, false},
        {false, S::notFound, false, {}, 0, 0, 0, Off, false},
        // Failed changes: fine when the state is as asked anyway, else the error.
        {true, S::notRegistered, true, {}, 1, 0, 0, std::nullopt, false},
        {true, S::notRegistered, true, S::requiresApproval, 1, 0, 0, Approval, true},
        {false, S::enabled, true, {}, 0, 1, 0, std::nullopt, false},
        {false, S::enabled, true, S::notFound, 0, 1, 0, Off, true},
    };
    for (const auto& row : rows) {
        qov::log::Capture log;
        Bridge b;
        b.login->state = row.before;
        if (row.fails) {
            b.login->enableFails = b.login->disableFails = "the login item could not be written";
            b.login->afterFailure = row.afterFailure;
        }
        auto result = b.macos->set_open_at_login(row.on);
        // The trace shows which row failed.
        SCOPED_TRACE(::testing::Message() << row.on << " " << static_cast<int>(row.before));
        EXPECT_EQ(b.login->enables, row.enables);
        EXPECT_EQ(b.login->disables, row.disables);
        EXPECT_EQ(b.login->settingsOpened, row.settings);
        if (row.result) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, *row.result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, "the login item could not be written");
        }
        EXPECT_EQ(log.contains("login item change failed but its state is as asked"), row.warning);
    }
}

TEST(MacOs, ReadingOpenAtLoginMapsTheStatusAndChangesNothing) {
    using S = LoginItemStatus;
    const std::pair<S, qov::OpenAtLogin> rows[] = {
        {S::notRegistered, qov::OpenAtLogin::Off},
        {S::enabled, qov::OpenAtLogin::On},
        {S::requiresApproval, qov::OpenAtLogin::NeedsApproval},
        {S::notFound, qov::OpenAtLogin::Off},
    };
    for (const auto& [status, state] : rows) {
        Bridge b;
        b.login->state = status;
        EXPECT_EQ(b.macos->open_at_login(), state) << static_cast<int>(status);
        EXPECT_EQ(b.login->enables + b.login->disables + b.login->settingsOpened, 0);
        // Reading the state leaves the scripted state as it was.
        EXPECT_EQ(b.login->state, status);
    }
    // With no login item, the state reads Off.
    MacOs without({std::make_shared<PumpedMainThread>(), {}, nullptr, nullptr, std::nullopt});
    EXPECT_EQ(without.open_at_login(), qov::OpenAtLogin::Off);
}

TEST(MacOs, OpenAtLoginOnATemporaryHome) {
    qov::testing::TempDir home("qov-home");
    auto item =
        std::make_shared<QovmarkMac::host::AutostartLoginItem>(QovmarkMac::host::AutostartEntry{
            "com.qovmark.app", "Qovmark", "/usr/bin/qovmark", home.path});
    // A real autostart entry under a temporary home, so turning it on and off writes and deletes a
    // real file there.
    MacOs macos({std::make_shared<PumpedMainThread>(), {}, item, nullptr, home.path});
    // Turning off an entry that does not exist is fine.
    EXPECT_EQ(macos.set_open_at_login(false), qov::OpenAtLogin::Off);
    EXPECT_EQ(macos.set_open_at_login(true), qov::OpenAtLogin::On);
    EXPECT_TRUE(fs::exists(item->file()));
    EXPECT_EQ(macos.open_at_login(), qov::OpenAtLogin::On);
    // Turning it on again while it is on still answers On.
    EXPECT_EQ(macos.set_open_at_login(true), qov::OpenAtLogin::On);
    EXPECT_EQ(macos.set_open_at_login(false), qov::OpenAtLogin::Off);
    EXPECT_FALSE(fs::exists(item->file()));
}

// An opener that records its arguments, then keeps running while the file "held" exists, as an
// opener that runs the browser itself does.
struct Opener {
    qov::testing::TempDir dir{"qov-opener"};
    fs::path program = dir.path / "opener";
    fs::path held = dir.path / "held";
    Opener() {
        // The script appends each argument on its own line to args, then loops while the held file
        // exists.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \""
                               << (dir.path / "args").string() << "\"\nwhile [ -e \""
                               << held.string() << "\" ]; do sleep 0.02; done\n";
        // owner_all makes the script executable for the test user.
        fs::permissions(program, fs::perms::owner_all);
        std::ofstream(held) << "";
    }
    // Removing held lets any script still running exit.
    ~Opener() { fs::remove(held); }
    std::string args() {
        std::ifstream in(dir.path / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The held file keeps every opener running, so each call returns before its opener has ended.
TEST(MacOs, OpenAndRevealStartTheOpenerWithoutWaitingForIt) {
    Opener opener;
    MacOs macos({std::make_shared<PumpedMainThread>(),
                 {},
                 nullptr,
                 std::make_shared<QovmarkMac::host::GioDesktop>(
                     opener.program.string(), "unix:path=" + (opener.dir.path / "no-bus").string()),
                 "/tmp"});
    // Each returns while the opener before it still runs.
    EXPECT_TRUE(macos.open("https://accounts.example.test/o?a=1&b=$(x)"));
    ASSERT_TRUE(qov::testing::waitFor([&] { return !opener.args().empty(); }));
    // No file manager answers on that bus: the folder opens instead.
    EXPECT_TRUE(macos.reveal("/srv/Movies/Recordings/Standup.mp4"));
    // The reveal falls back to opening the file's folder, so the second line is the parent path.
    ASSERT_TRUE(qov::testing::waitFor([&] {
        return opener.args() ==
               "https://accounts.example.test/o?a=1&b=$(x)\n/srv/Movies/Recordings\n";
    })) << opener.args();
}

TEST(MacOs, WithoutADesktopNothingOpens) {
    MacOs macos({std::make_shared<PumpedMainThread>(), {}, nullptr, nullptr, "/tmp"});
    // A null desktop fails with a fixed text for both open and reveal.
    auto opened = macos.open("https://example.test/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "no desktop to open with");
    auto revealed = macos.reveal("/tmp/a.mp4");
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error().text, "no desktop to open with");
}

TEST(MacOs, OpeningWhatNoApplicationHandlesFailsWithTheReason) {
    MacOs macos({std::make_shared<PumpedMainThread>(),
                 {},
                 nullptr,
                 std::make_shared<QovmarkMac::host::GioDesktop>(),
                 "/tmp"});
    // A scheme that no application handles fails, and the text of that failure is what is
    // returned.
    auto failed = macos.open("qovmark-nothing-handles-this:x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Operation not supported");
}

TEST(MacOs, LogFolderUnderTheHome) {
    MacOs macos({std::make_shared<PumpedMainThread>(), {}, nullptr, nullptr, "/home/ada"});
    // The log folder is .local/state/qovmark under the given home.
    EXPECT_EQ(macos.log_dir(), fs::path("/home/ada/.local/state/qovmark"));
    MacOs system({std::make_shared<PumpedMainThread>(), {}, nullptr, nullptr, std::nullopt});
    // Without a home option, the user's home folder is used.
    auto home = qov::home_folder();
    ASSERT_TRUE(home);
    EXPECT_EQ(system.log_dir(), *home / ".local/state/qovmark");
}

}  // namespace
