/*
 * Drives the exported C functions end to end. They cover capture start, status, loss and stop
 * against a synthetic capture host, recording duration, audio block readers and mixed export on
 * those recordings, and the permission report and requests. Texts and byte blocks come back as
 * owned structs that take and qov_bytes_free release. Calls that refuse the main thread go through
 * offMain, while the termination calls refuse any other thread, as the death test checks. The
 * capture host can be chosen only once per process, so the first two tests rely on running in
 * order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/codes.h"
#include "QovmarkMac/permissions.h"
#include "QovmarkMac/qovmark_mac.h"
#include "base/thread.h"
#include "testing/capture_synthetic.h"
#include "testing/scripted_desktop.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using QovmarkMac::CaptureError;
using QovmarkMac::code;
using QovmarkMac::ExtractionError;

namespace {

// The capture manager's host is chosen once for the process.
qov::testing::SyntheticCaptureHost& useSyntheticHost() {
    // Both statics are set once, so the host is built and chosen a single time; each later call
    // re-checks the stored answer of that one attempt.
    static const auto host =
        std::make_shared<qov::testing::SyntheticCaptureHost>(qov::testing::SyntheticScript{});
    static const bool chosen = QovmarkMac::useCaptureHost(host);
    EXPECT_TRUE(chosen);
    return *host;
}

// The media functions must not run on the main thread, which the tests run on.
template <class F>
auto offMain(F f) {
    // The result is made first with its default value, so f's type must be default-constructible.
    // The worker assigns it and is joined before it is read.
    decltype(f()) result{};
    qov::start_thread_or_throw("qov-test", [&] { result = f(); }).join();
    return result;
}

std::string take(QovText text) {
    // A null utf8 gives an empty string. length bounds the copy, so the text need not end in a
    // zero byte. The text is freed once copied.
    std::string s = text.utf8 ? std::string(text.utf8, static_cast<std::size_t>(text.length)) : "";
    qov_text_free(text);
    return s;
}

struct Stop {
    int64_t error = 0;
    std::string path;
};
Stop stop(int64_t id) {
    return offMain([&] {
        CaptureStopResult r = qov_capture_stop(id);
        // The cause text is freed unread.
        take(r.cause);
        return Stop{r.error, take(r.path)};
    });
}

// A recording of about `length` made through the exported functions.
fs::path record(const fs::path& folder, std::chrono::milliseconds length = 700ms) {
    auto& host = useSyntheticHost();
    auto started = offMain([&] { return qov_capture_start(folder.c_str(), "Standup"); });
    take(started.path);
    take(started.cause);
    // An empty path means the start failed, which callers assert against.
    if (started.error != 0) return {};
    // Stops only after the synthetic host reports at least `length` of delivered media.
    EXPECT_TRUE(qov::testing::waitFor([&] { return host.record().delivered() >= length; }, 60s));
    return stop(started.recordingID).path;
}

// Runs before any test chooses the capture host.
TEST(Exports, BeforeAHostIsChosenCapturesFailAndBothPermissionsAreDenied) {
    auto started = offMain([] { return qov_capture_start("/tmp", "Weekly sync"); });
    // With no host chosen yet, start fails with captureFailed and id 0, while status and stop of
    // id 1 answer unknownRecording.
    EXPECT_EQ(started.error, code(CaptureError::captureFailed));
    EXPECT_EQ(started.recordingID, 0);
    EXPECT_EQ(take(started.path), "");
    EXPECT_EQ(take(started.cause), "");
    EXPECT_EQ(offMain([] { return qov_capture_status(1); }), code(CaptureError::unknownRecording));
    EXPECT_EQ(stop(1).error, code(CaptureError::unknownRecording));
    EXPECT_EQ(take(qov_permissions()),
              R"({"screenRecording":"denied","microphone":"denied","accessibility":"denied",)"
              R"("chromeAutomation":"denied"})");
}

// Runs next, so that its capture is the process's first one.
TEST(Exports, CaptureLifecycle) {
    useSyntheticHost();
    qov::testing::TempDir dir("qov-exports");
    // Ids 0 and 42 are unknown before any capture exists.
    EXPECT_EQ(offMain([] { return qov_capture_status(0); }), code(CaptureError::unknownRecording));
    EXPECT_EQ(offMain([] { return qov_capture_status(42); }), code(CaptureError::unknownRecording));
    EXPECT_EQ(offMain([] { return qov_capture_loss(42); }).error,
              code(CaptureError::unknownRecording));

    auto started = offMain([&] { return qov_capture_start(dir.path.c_str(), "Weekly sync"); });
    const fs::path temporary = take(started.path);
    ASSERT_EQ(started.error, 0);
    // The process's first capture gets id 1, which is why this test has to run second.
    EXPECT_EQ(started.recordingID, 1);
    EXPECT_EQ(temporary.parent_path(), dir.path);
    // While recording, the file is a hidden dot file in the target folder.
    EXPECT_EQ(temporary.filename().string().front(), '.');
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_EQ(offMain([&] { return qov_capture_status(started.recordingID); }), 0);
    // While it runs, what it has lost so far is asked without stopping it.
    const auto losing = offMain([&] { return qov_capture_loss(started.recordingID); });
    EXPECT_EQ(losing.error, 0);
    EXPECT_GE(losing.lostPictureSeconds, 0);
    EXPECT_GE(losing.lostSoundSeconds, 0);

    auto saved = stop(started.recordingID);
    EXPECT_EQ(saved.error, 0);
    EXPECT_EQ(fs::path(saved.path).parent_path(), dir.path);
    // Stopping gives the file a name without the leading dot and removes the temporary.
    EXPECT_NE(saved.path.front(), '.');
    EXPECT_TRUE(fs::exists(saved.path));
    EXPECT_FALSE(fs::exists(temporary));

    auto again = stop(started.recordingID);
    // A stopped id is forgotten: stop, status and loss all answer unknownRecording.
    EXPECT_EQ(again.error, code(CaptureError::unknownRecording));
    EXPECT_EQ(again.path, "");
    EXPECT_EQ(offMain([&] { return qov_capture_status(started.recordingID); }),
              code(CaptureError::unknownRecording));
    EXPECT_EQ(offMain([&] { return qov_capture_loss(started.recordingID); }).error,
              code(CaptureError::unknownRecording));
}

TEST(Exports, PingAnswersPong) {
    EXPECT_EQ(take(ping()), "pong");
}

TEST(Exports, CaptureStartWhoseFolderCannotBeMadeAnswersWriteFailed) {
    useSyntheticHost();
    qov::testing::TempDir dir("qov-exports");
    const fs::path plain = dir.path / "plain";
    { std::ofstream(plain) << "x"; }
    auto started =
        offMain([&] { return qov_capture_start((plain / "sub").c_str(), "Weekly sync"); });
    EXPECT_EQ(started.error, code(CaptureError::writeFailed));
    EXPECT_EQ(started.recordingID, 0);
    EXPECT_EQ(take(started.path), "");
    // The system's own words for why.
    EXPECT_EQ(take(started.cause), std::strerror(ENOTDIR));
}

// A name need not be UTF-8 here; replacing its bytes would record somewhere else.
TEST(Exports, PathsCrossByteForByte) {
    qov::testing::TempDir dir("qov-exports");
    // The 0xff byte is invalid in UTF-8.
    const fs::path folder = dir.path / "Aufnahmen \xff";
    const fs::path saved = record(folder);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.parent_path(), folder);
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_GT(offMain([&] { return qov_recording_duration(saved.c_str()); }), 0);
}

TEST(Exports, RecordingDuration) {
    qov::testing::TempDir dir("qov-exports");
    const fs::path saved = record(dir.path, 1200ms);
    ASSERT_FALSE(saved.empty());
    const double seconds = offMain([&] { return qov_recording_duration(saved.c_str()); });
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 30);
    const fs::path missing = dir.path / "missing.mp4";
    // A missing file and a file that is not a movie both answer -1.
    EXPECT_EQ(offMain([&] { return qov_recording_duration(missing.c_str()); }), -1);
    { std::ofstream(dir.path / "text.mp4") << "not a movie"; }
    const fs::path text = dir.path / "text.mp4";
    EXPECT_EQ(offMain([&] { return qov_recording_duration(text.c_str()); }), -1);
}

TEST(Exports, AudioBlocksReadersAndCodes) {
    qov::testing::TempDir dir("qov-exports");
    const fs::path saved = record(dir.path);
    ASSERT_FALSE(saved.empty());

    auto opened = offMain([&] { return qov_audio_open(saved.c_str()); });
    ASSERT_EQ(opened.error, 0);
    EXPECT_GE(opened.reader, 1);
    // Track 2 lies outside the two tracks read below, so it answers an empty block with null data.
    QovBytes wrongTrack = qov_audio_next(opened.reader, 2);
    EXPECT_EQ(wrongTrack.length, 0);
    EXPECT_EQ(wrongTrack.data, nullptr);
    for (int64_t track : {0, 1}) {
        int blocks = 0;
        for (;;) {
            QovBytes b = qov_audio_next(opened.reader, track);
            const int64_t length = b.length;
            qov_bytes_free(b);
            // A zero-length block marks the end of the track.
            if (length == 0) break;
            ++blocks;
            EXPECT_GT(length, 8);
            EXPECT_EQ((length - 8) % 4, 0);
        }
        EXPECT_GT(blocks, 0) << "track " << track;
    }
    EXPECT_EQ(qov_audio_close(opened.reader), 0);
    // A second close answers unknownReader, and so does reader 0; reads from a closed reader
    // answer empty blocks.
    EXPECT_EQ(qov_audio_close(opened.reader), code(ExtractionError::unknownReader));
    EXPECT_EQ(qov_audio_next(opened.reader, 0).length, 0);
    EXPECT_EQ(qov_audio_close(0), code(ExtractionError::unknownReader));

    const fs::path missing = dir.path / "missing.mp4";
    auto refused = offMain([&] { return qov_audio_open(missing.c_str()); });
    // A failed open answers unreadable and reader 0.
    EXPECT_EQ(refused.error, code(ExtractionError::unreadable));
    EXPECT_EQ(refused.reader, 0);

    qov_audio_cancel_export();  // none runs: nothing happens
    const fs::path mixed = dir.path / "mixed.m4a";
    // A successful export answers 0 and leaves a non-empty file.
    EXPECT_EQ(offMain([&] { return qov_audio_export_mixed(saved.c_str(), mixed.c_str()); }), 0);
    EXPECT_GT(fs::file_size(mixed), 0u);
    EXPECT_EQ(offMain([&] { return qov_audio_export_mixed(missing.c_str(), mixed.c_str()); }),
              code(ExtractionError::unreadable));
}

TEST(Exports, BlockReadsWhileAnotherThreadClosesAreSafe) {
    qov::testing::TempDir dir("qov-exports");
    const fs::path saved = record(dir.path);
    ASSERT_FALSE(saved.empty());
    for (int round = 0; round < 5; ++round) {
        auto opened = offMain([&] { return qov_audio_open(saved.c_str()); });
        ASSERT_EQ(opened.error, 0);
        std::atomic<bool> reading{false};
        std::thread reader = qov::start_thread_or_throw("qov-test", [&] {
            for (;;) {
                // Rounds alternate between tracks 0 and 1.
                QovBytes b = qov_audio_next(opened.reader, round % 2);
                reading = true;
                const bool more = b.length > 0;
                qov_bytes_free(b);
                if (!more) break;
            }
        });
        while (!reading) std::this_thread::yield();
        EXPECT_EQ(qov_audio_close(opened.reader), 0);
        reader.join();
        EXPECT_EQ(qov_audio_next(opened.reader, 0).length, 0);
    }
}

TEST(Exports, PermissionReportAndRequests) {
    useSyntheticHost();
    // A scripted permission host stands in for this test and is unset with nullptr at the end.
    auto desktop = std::make_shared<qov::testing::ScriptedPermissionHost>();
    desktop->accessibility = false;
    QovmarkMac::usePermissionHost(desktop);
    const std::string before =
        R"({"screenRecording":"granted","microphone":"granted","accessibility":"denied",)"
        R"("chromeAutomation":"denied"})";
    EXPECT_EQ(take(qov_permissions()), before);
    // Neither a capitalized nor an empty name changes the report or opens anything on the desktop.
    EXPECT_EQ(offMain([] { return take(qov_permission_request("Accessibility")); }), before);
    EXPECT_EQ(offMain([] { return take(qov_permission_request("")); }), before);
    EXPECT_TRUE(desktop->opened.empty());
    // In the scripted host, the accepted request turns both accessibility and chromeAutomation to
    // granted.
    EXPECT_EQ(offMain([] { return take(qov_permission_request("accessibility")); }),
              R"({"screenRecording":"granted","microphone":"granted","accessibility":"granted",)"
              R"("chromeAutomation":"granted"})");
    QovmarkMac::usePermissionHost(nullptr);
}

TEST(ExportsDeathTest, ThreadRulesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Capture status, capture loss, audio open and permission requests die on the main thread; the
    // termination calls die off it.
    EXPECT_DEATH(qov_capture_status(1), "called on the main thread");
    EXPECT_DEATH(qov_capture_loss(1), "called on the main thread");
    EXPECT_DEATH(qov_audio_open("/nowhere"), "called on the main thread");
    EXPECT_DEATH(take(qov_permission_request("microphone")), "called on the main thread");
    EXPECT_DEATH(qov::start_thread_or_throw("qov-test", [] { qov_reply_termination(true); }).join(),
                 "called off the main thread");
    EXPECT_DEATH(
        qov::start_thread_or_throw("qov-test", [] { qov_guard_termination(nullptr); }).join(),
        "called off the main thread");
}

}  // namespace
