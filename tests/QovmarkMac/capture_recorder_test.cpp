/*
 * Runs Recorder end to end on a SyntheticCaptureHost and checks the MP4 files it produces with
 * libavformat. A fixed clock and zone make the saved names predictable. start returns an id and a
 * hidden temporary file in the target folder. failure(id) reports an error while recording runs.
 * stop(id) returns Saved with the final name, or Failed with an error and possibly an incomplete
 * file. The tests cover folder and file modes, name collisions, start failures that leave nothing
 * behind, first-frame timeouts, stream errors during recording, and running out of names.
 */
#include "QovmarkMac/capture_recorder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/desktop_capture.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"
#include "testing/umask.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::testing::SyntheticScript;
using QovmarkMac::CaptureError;
using QovmarkMac::Recorder;
using QovmarkMac::host::HostError;

namespace {

// Gives each test its own TempDir with the prefix qov-recorder.
struct RecorderDir : qov::testing::TempDir {
    RecorderDir() : qov::testing::TempDir("qov-recorder") {}
};

// Starts from a default SyntheticScript and applies one change, so each table case differs from
// the default only by what its lambda sets.
template <class F>
SyntheticScript scripted(F change) {
    SyntheticScript s;
    change(s);
    return s;
}

// 09:05 on 9 March 2026 in UTC.
const qov::Instant kStart =
    qov::Instant{date::sys_days{date::year{2026} / 3 / 9}} + 9h + 5min + 12s;

// Puts the script in a synthetic host, pins now() to kStart and the zone to UTC, so every saved
// name begins "2026-03-09 0905".
std::unique_ptr<Recorder> makeRecorder(SyntheticScript script,
                                       // as long as the program waits: a loaded machine can be slow
                                       std::chrono::nanoseconds firstFrameTimeout = 10s) {
    QovmarkMac::RecorderEnvironment env;
    env.capture = std::make_shared<qov::testing::SyntheticCaptureHost>(std::move(script));
    env.firstFrameTimeout = firstFrameTimeout;
    env.now = [] { return kStart; };
    env.timeZone = [] { return date::locate_zone("UTC"); };
    return std::make_unique<Recorder>(std::move(env));
}

// Empty streams and a duration of -1 mean the file could not be opened, or its length is unknown.
struct Probe {
    struct Stream {
        std::string codec;
        int channels = 0;
        int width = 0;
    };
    std::vector<Stream> streams;
    double duration = -1;
};

Probe probe(const fs::path& file) {
    Probe p;
    AVFormatContext* ctx = nullptr;
    // On failure ctx is left null, so the empty probe returns without a close.
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return p;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            auto* par = ctx->streams[i]->codecpar;
            p.streams.push_back(
                {avcodec_get_name(par->codec_id), par->ch_layout.nb_channels, par->width});
        }
        // ctx->duration is in AV_TIME_BASE units; dividing gives seconds. AV_NOPTS_VALUE leaves
        // the -1.
        if (ctx->duration != AV_NOPTS_VALUE)
            p.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    }
    // Closes the input whether or not the stream info was found.
    avformat_close_input(&ctx);
    return p;
}

TEST(Recorder, RecordsAValidMp4WithVideoThenSystemAudioThenMicrophone) {
    // Under umask 022 new files would get 0644 and folders 0755. The 0600 and 0700 checks below
    // therefore show that the recorder sets tighter modes itself.
    qov::testing::Umask umask(022);
    RecorderDir dir;
    SyntheticScript script;
    // Width 160.7 points × scale 2 = 321.4, truncated to 321, then made even as 320.
    script.displays = {QovmarkMac::host::Display{1, 160.7, 120, 2}};
    QovmarkMac::RecorderEnvironment env;
    // The test keeps its own pointer to the host so it can read the delivery record later.
    auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
    env.capture = host;
    env.now = [] { return kStart; };
    env.timeZone = [] { return date::locate_zone("UTC"); };
    // A loaded machine can hold the source back for over a second; a repeated frame would then
    // stand in for what it did not deliver (the writer's tests cover that).
    env.writer.idleFrameInterval = 1h;
    auto recorder = std::make_unique<Recorder>(env);
    // Neither Recordings nor 2026 exists yet; start creates both.
    auto started = recorder->start(dir.path / "Recordings" / "2026", "Weekly sync");
    ASSERT_TRUE(started);
    // The first recording of a fresh Recorder gets id 1.
    EXPECT_EQ(started->id.rawValue, 1);
    EXPECT_EQ(started->temporaryFile.parent_path(), dir.path / "Recordings" / "2026");
    // The folders it made are the user's alone.
    EXPECT_EQ(qov::testing::mode_of(dir.path / "Recordings"), 0700u);
    EXPECT_EQ(qov::testing::mode_of(dir.path / "Recordings" / "2026"), 0700u);
    EXPECT_TRUE(started->temporaryFile.filename().string().starts_with(".qovmark-"));
    EXPECT_TRUE(fs::exists(started->temporaryFile));
    EXPECT_EQ(qov::testing::mode_of(started->temporaryFile), 0600u);
    EXPECT_EQ(recorder->failure(started->id), std::nullopt);
    // Waits up to 60 s until 2.5 s of media has been delivered.
    ASSERT_TRUE(qov::testing::waitFor([&] { return host->record().delivered() >= 2500ms; }, 60s));
    // The stop comes once the source has delivered up to now, which a loaded machine can delay.
    const auto stopAfter = QovmarkMac::host::hostClock().now();
    // Only once delivery has passed stopAfter does the file have a known end to compare against.
    ASSERT_TRUE(qov::testing::waitFor([&] { return host->record().deliveredUntil >= stopAfter; }));
    auto outcome = recorder->stop(started->id);
    // The file runs from the first frame, which came at the stream's start, to the end of the
    // last sample delivered before the stop.
    const auto delivered = host->record();
    // The delivered span is compared to the probed duration within 0.15 s.
    const double expectedSeconds =
        std::chrono::duration<double>(*delivered.deliveredUntil - *delivered.startedAt).count();
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);
    // The final name comes from kStart in UTC and the title.
    EXPECT_EQ(saved->file, dir.path / "Recordings" / "2026" / "2026-03-09 0905 Weekly sync.mp4");
    EXPECT_FALSE(fs::exists(started->temporaryFile));
    EXPECT_EQ(qov::testing::mode_of(saved->file), 0600u);

    auto p = probe(saved->file);
    // The streams come in a fixed order: video, system audio in stereo, then microphone in mono.
    ASSERT_EQ(p.streams.size(), 3u);
    EXPECT_EQ(p.streams[0].codec, "hevc");
    EXPECT_EQ(p.streams[0].width, 320);  // 160.7 points at scale 2, truncated and made even
    EXPECT_EQ(p.streams[1].codec, "aac");
    EXPECT_EQ(p.streams[1].channels, 2);
    EXPECT_EQ(p.streams[2].codec, "aac");
    EXPECT_EQ(p.streams[2].channels, 1);
    EXPECT_NEAR(p.duration, expectedSeconds, 0.15);

    // Stopping again, or an id that never ran, knows nothing.
    for (auto id : {started->id, QovmarkMac::RecordingID{0}, QovmarkMac::RecordingID{7}}) {
        auto again = recorder->stop(id);
        auto* failed = std::get_if<QovmarkMac::Failed>(&again);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error, CaptureError::unknownRecording);
        EXPECT_EQ(failed->incomplete, std::nullopt);
        EXPECT_EQ(recorder->failure(id), CaptureError::unknownRecording);
    }
}

TEST(Recorder, SameMinuteSameTitleGetsANumberAndFailedStartsTakeNoId) {
    RecorderDir dir;
    // An empty script runs the default synthetic setup.
    auto recorder = makeRecorder({});
    auto a = recorder->start(dir.path, "Weekly sync");
    ASSERT_TRUE(a);
    std::ofstream(dir.path / "plain") << "x";
    // The target is a regular file, so start is refused. b then gets id 2, which shows the refused
    // start took no id.
    auto refused = recorder->start(dir.path / "plain", "Weekly sync");
    ASSERT_FALSE(refused);
    fs::remove(dir.path / "plain");
    auto b = recorder->start(dir.path, "Weekly sync");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id.rawValue, 2);
    auto sa = recorder->stop(a->id);
    auto sb = recorder->stop(b->id);
    ASSERT_TRUE(std::holds_alternative<QovmarkMac::Saved>(sa));
    ASSERT_TRUE(std::holds_alternative<QovmarkMac::Saved>(sb));
    // Both recordings fall in the same minute with the same title. a is stopped first and takes
    // the plain name, so b gets " 2".
    EXPECT_EQ(std::get<QovmarkMac::Saved>(sb).file.filename(), "2026-03-09 0905 Weekly sync 2.mp4");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"2026-03-09 0905 Weekly sync 2.mp4",
                                                     "2026-03-09 0905 Weekly sync.mp4"}));
}

TEST(Recorder, StartFailuresGiveTheirErrorsAndLeaveNoFile) {
    RecorderDir dir;
    // Two host errors in the same domain. The table maps the declined one to noPermission and the
    // broken one to captureFailed.
    const HostError declined{HostError::Domain::captureStream, -3801, "the user declined"};
    const HostError broken{HostError::Domain::captureStream, -3805, "stream broke"};
    struct Case {
        const char* name;
        SyntheticScript script;
        CaptureError expected;
        const char* logged;
    };
    // logged is a line the log must contain, or null when the case checks no log text.
    std::vector<Case> cases = {
        {"no screen access", scripted([&](SyntheticScript& s) { s.screenCaptureAccess = false; }),
         CaptureError::noPermission, nullptr},
        {"microphone denied", scripted([&](SyntheticScript& s) {
             s.microphone = QovmarkMac::host::MicrophoneAuthorization::denied;
         }),
         CaptureError::noPermission, nullptr},
        {"no main display", scripted([&](SyntheticScript& s) { s.mainDisplayID = 9; }),
         CaptureError::noDisplay, nullptr},
        // No display at all is that, not a missing permission.
        {"no display and no access", scripted([&](SyntheticScript& s) {
             s.displays.clear();
             s.screenCaptureAccess = false;
         }),
         CaptureError::noDisplay, nullptr},
        {"content unavailable",
         scripted([&](SyntheticScript& s) { s.shareableContentError = broken; }),
         CaptureError::captureFailed, "Shareable content unavailable: stream broke"},
        {"declined at start", scripted([&](SyntheticScript& s) { s.startError = declined; }),
         CaptureError::noPermission, "Capture did not start: the user declined"},
        {"output refused", scripted([&](SyntheticScript& s) { s.addOutputError = broken; }),
         CaptureError::captureFailed, "Capture did not start: stream broke"},
    };
    for (auto& c : cases) {
        // Each case gets a new LogRecorder, created inside the loop.
        QovmarkMac::LogRecorder log;
        auto recorder = makeRecorder(c.script);
        auto started = recorder->start(dir.path, "t");
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.expected) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name << testing::PrintToString(log.lines());
        }
        // Nothing is left in the folder, not even the hidden temporary file.
        EXPECT_TRUE(dir.names().empty()) << c.name;
    }
}

// A Wayland session without the portal's screen cast would record its X display, which shows
// nothing of the desktop: the start fails, and the log says what to install.
TEST(Recorder, WaylandWithoutScreenCastRefusesNamingWhatToInstall) {
    // The host from noScreenCastHost offers no screen cast, so start fails before any file is
    // made.
    RecorderDir dir;
    QovmarkMac::LogRecorder log;
    QovmarkMac::RecorderEnvironment env;
    env.capture = QovmarkMac::host::noScreenCastHost();
    env.now = [] { return kStart; };
    env.timeZone = [] { return date::locate_zone("UTC"); };
    Recorder recorder(std::move(env));
    auto started = recorder.start(dir.path, "t");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::captureFailed);
    EXPECT_TRUE(
        log.contains("Shareable content unavailable: this Wayland desktop offers no "
                     "screen cast: install xdg-desktop-portal"))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(dir.names().empty());
}

TEST(Recorder, UnknownLocalZoneStillRecordsWithAUtcName) {
    RecorderDir dir;
    QovmarkMac::LogRecorder log;
    QovmarkMac::RecorderEnvironment env;
    env.capture = std::make_shared<qov::testing::SyntheticCaptureHost>(SyntheticScript{});
    env.now = [] { return kStart; };
    // The zone lookup throws. start still succeeds, the name uses UTC (0905 from kStart), and the
    // exception text reaches the log.
    env.timeZone = []() -> const date::time_zone* {
        throw std::runtime_error("no /etc/localtime");
    };
    Recorder recorder(env);
    auto started = recorder.start(dir.path, "Weekly sync");
    ASSERT_TRUE(started);
    auto outcome = recorder.stop(started->id);
    ASSERT_TRUE(std::holds_alternative<QovmarkMac::Saved>(outcome));
    EXPECT_EQ(std::get<QovmarkMac::Saved>(outcome).file.filename(),
              "2026-03-09 0905 Weekly sync.mp4");
    EXPECT_TRUE(log.contains("no /etc/localtime"));
}

TEST(Recorder, FolderThatCannotBeCreatedIsAWriteFailure) {
    RecorderDir dir;
    std::ofstream(dir.path / "plain") << "x";
    QovmarkMac::LogRecorder log;
    auto recorder = makeRecorder({});
    // "plain" is a regular file, so sub cannot be made under it. The start fails as writeFailed
    // with ENOTDIR as systemError.
    auto started = recorder->start(dir.path / "plain" / "sub", "t");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::writeFailed);
    EXPECT_EQ(started.error().systemError, ENOTDIR);
    EXPECT_TRUE(log.contains("Cannot create " + (dir.path / "plain" / "sub").string() + ": "));
}

TEST(Recorder, NoFirstFrameTimesOutAndRemovesTheFile) {
    // Two ways of getting no first frame: frames never complete, or the first one comes after 10
    // s, well past the 300 ms timeout.
    for (auto script : {scripted([&](SyntheticScript& s) { s.completeFrames = false; }),
                        scripted([&](SyntheticScript& s) { s.firstFrameDelay = 10s; })}) {
        RecorderDir dir;
        QovmarkMac::LogRecorder log;
        auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
        QovmarkMac::RecorderEnvironment env;
        env.capture = host;
        env.firstFrameTimeout = 300ms;
        Recorder recorder(env);
        auto started = recorder.start(dir.path, "t");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), CaptureError::captureFailed);
        EXPECT_TRUE(log.contains("Timed out after"));
        // The timed-out start stops the host stream exactly once.
        EXPECT_EQ(host->record().streamsStopped, 1);
        EXPECT_TRUE(dir.names().empty());
        // The failed start took no id.
        QovmarkMac::RecorderEnvironment freshEnv;
        freshEnv.capture = std::make_shared<qov::testing::SyntheticCaptureHost>(SyntheticScript{});
        Recorder fresh(freshEnv);
        auto next = fresh.start(dir.path, "t");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id.rawValue, 1);
        fresh.stop(next->id);
    }
}

TEST(Recorder, StreamErrorDuringRecordingKeepsTheFileAsIncomplete) {
    RecorderDir dir;
    QovmarkMac::LogRecorder log;
    // A stream error during recording maps the same way as at start: -3801 to noPermission, -1 to
    // captureFailed.
    for (auto [code, expected] : {std::pair{-3801L, CaptureError::noPermission},
                                  std::pair{-1L, CaptureError::captureFailed}}) {
        auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(SyntheticScript{});
        QovmarkMac::RecorderEnvironment env;
        env.capture = host;
        env.now = [] { return kStart; };
        env.timeZone = [] { return date::locate_zone("UTC"); };
        Recorder recorder(env);
        auto started = recorder.start(dir.path, "Weekly sync");
        ASSERT_TRUE(started);
        // The file has some of the recording when the stream fails.
        ASSERT_TRUE(
            qov::testing::waitFor([&] { return host->record().delivered() >= 300ms; }, 60s));
        host->stopStreamWithError(
            HostError{HostError::Domain::captureStream, code, "display went away"});
        std::optional<CaptureError> failure;
        // The error arrives apart from this thread, so failure() is polled for up to 5 s. The
        // EXPECT below catches a timeout.
        qov::testing::waitFor(
            [&] {
                failure = recorder.failure(started->id);
                return failure.has_value();
            },
            5s);
        EXPECT_EQ(failure, expected);
        auto outcome = recorder.stop(started->id);
        auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error, expected);
        // Failed points to the partial file, and the probe shows all three streams still in it.
        ASSERT_TRUE(failed->incomplete);
        EXPECT_TRUE(fs::exists(*failed->incomplete));
        auto p = probe(*failed->incomplete);
        EXPECT_EQ(p.streams.size(), 3u);  // what was recorded stays readable
    }
    // Both runs share the folder, the minute and the title, so the second incomplete file takes "
    // 2" after the "(incomplete)" marker.
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"2026-03-09 0905 Weekly sync (incomplete) 2.mp4",
                                        "2026-03-09 0905 Weekly sync (incomplete).mp4"}));
    EXPECT_TRUE(log.contains("Stream stopped: display went away"));
}

TEST(Recorder, AllNamesTakenKeepsTheTemporaryFile) {
    RecorderDir dir;
    const std::string base = "2026-03-09 0905 Full";
    // Together with the loop, this takes the base name and numbers 2 to 99: all 99 names.
    std::ofstream(dir.path / (base + ".mp4")) << "x";
    for (int n = 2; n <= 99; ++n)
        std::ofstream(dir.path / (base + " " + std::to_string(n) + ".mp4")) << "x";
    QovmarkMac::LogRecorder log;
    auto recorder = makeRecorder({});
    auto started = recorder->start(dir.path, "Full");
    ASSERT_TRUE(started);
    // stop cannot rename the file. Failed carries writeFailed, EEXIST, and the temporary file,
    // which stays in place.
    auto outcome = recorder->stop(started->id);
    auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, CaptureError::writeFailed);
    EXPECT_EQ(failed->systemError, EEXIST);
    EXPECT_EQ(failed->incomplete, started->temporaryFile);
    EXPECT_TRUE(fs::exists(started->temporaryFile));
    EXPECT_TRUE(log.contains("Cannot rename " + started->temporaryFile.string() + ": File exists"));
    // The file already under the base name still holds "x".
    std::ifstream first(dir.path / (base + ".mp4"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "x");
}

TEST(StreamConfiguration, EvenPixelSizeAtThirtyFramesWithBothAudioSources) {
    // 1512 × 2 = 3024. 982.5 × 2 = 1965, made even as 1964.
    auto c = QovmarkMac::streamConfiguration(QovmarkMac::host::Display{1, 1512, 982.5, 2});
    EXPECT_EQ(c.width, 3024);
    EXPECT_EQ(c.height, 1964);
    // 101.9 truncates to 101 and 51 stays 51; both are made even as 100 and 50.
    auto odd = QovmarkMac::streamConfiguration(QovmarkMac::host::Display{1, 101.9, 51, 1});
    EXPECT_EQ(odd.width, 100);
    EXPECT_EQ(odd.height, 50);
    // 30 frames a second as whole nanoseconds: 1'000'000'000 / 30 = 33'333'333.
    EXPECT_EQ(c.minimumFrameInterval, std::chrono::nanoseconds(1'000'000'000 / 30));
    EXPECT_TRUE(c.capturesAudio);
    EXPECT_TRUE(c.excludesCurrentProcessAudio);
    EXPECT_TRUE(c.captureMicrophone);
}

}  // namespace
