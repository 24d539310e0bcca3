// The road of one recording after it is saved: written through the recording file writer from
// synthetic samples, catalogued with its job, extracted and uploaded by the running pipeline to
// the fake service, and stored as a transcript beside its playback copy.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "QovmarkMac/writer.h"
#include "bridge/native.h"
#include "pipeline/pipeline.h"
#include "testing/capture_synthetic.h"
#include "testing/engine_support.h"
#include "testing/extract_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"
#include "testing/use_file_media.h"
#include "testing/writer_feed.h"
#include "testing/wait.h"

namespace qov::pipeline {
namespace {

namespace fs = std::filesystem;
namespace host = ::QovmarkMac::host;
using namespace std::chrono_literals;

// The platform's extraction over the native module's exported functions, called on the
// pipeline's worker thread as the program calls them.
class ModulePlatform : public testing::ScriptedPlatform {
  public:
    std::expected<Encoded, ExtractError> extract_audio(const fs::path& recording,
                                                       const fs::path& playback,
                                                       const fs::path& upload,
                                                       platform::CancelFlag cancel) override {
        bridge::native::ExportedAudio native;
        return bridge::extract_audio(native, recording, playback, upload, cancel);
    }
};

std::vector<float> tone(host::HostTime at, int channels, double frequency) {
    std::vector<float> samples(static_cast<std::size_t>(480 * channels));
    const std::int64_t first = at.count() / 20'833;  // frames of 1/48000 s, near enough
    for (int f = 0; f < 480; ++f) {
        const double t = static_cast<double>(first + f) / 48000.0;
        const auto x = static_cast<float>(0.3 * std::sin(2 * M_PI * frequency * t));
        for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(f * channels + c)] = x;
    }
    return samples;
}

// Writes `length` of a call through the recording file writer, as fast as it takes samples:
// a moving picture every half second, both audio tracks in 10 ms blocks. The writer's clock
// follows the samples, so the still frames it repeats fall on their timeline and not on the
// machine's uptime.
fs::path record(const fs::path& file, std::chrono::milliseconds length) {
    const host::HostTime start = 1s;
    auto clock = std::make_shared<host::ManualClock>(start);
    ::QovmarkMac::WriterEnvironment env;
    env.clock = clock;
    auto made = ::QovmarkMac::RecordingWriter::create(file, 64, 48, 30, testing::waitForInput, env);
    if (!made) return {};
    auto writer = *made;
    auto receive = [&](const host::SampleBuffer& s, host::OutputType type, host::HostTime at) {
        writer->queue.sync([&] { writer->receive(s, type, at); });
    };
    for (std::chrono::milliseconds t{0}; t < length; t += 10ms) {
        const host::HostTime at = start + t;
        clock->set(at);
        if (t % 500ms == 0ms) {
            receive(testing::screenSample(at, testing::makeMovingFrame(64, 48, t.count() / 500)),
                    host::OutputType::screen, at);
        }
        receive(testing::audioSample(at, 2, tone(at, 2, 330)), host::OutputType::audio, at);
        receive(testing::audioSample(at, 1, tone(at, 1, 550)), host::OutputType::microphone, at);
    }
    clock->set(start + length);
    if (!writer->finish(start + length)) return {};
    return file;
}

TEST(Road, ASavedRecordingIsTranscribedAndItsPlaybackCopyKept) {
    testing::TempDir dir("qov-road");
    const fs::path recordings = dir.path / "recordings";
    const fs::path audio = dir.path / "audio";
    fs::create_directories(recordings);
    const fs::path file = record(recordings / "2025-03-10 0900 Slack huddle.mp4", 31s);
    ASSERT_FALSE(file.empty());

    // Saved by the orchestrator ten minutes ago, which queues its job.
    const Instant ended =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
        10min;
    auto store = Store::open(dir.path / "qovmark.sqlite");
    ASSERT_TRUE(store);
    const SessionOrigin origin{Unscheduled{"Slack huddle", ended - 31s, meeting::Platform::Slack}};
    ASSERT_TRUE(store->save_session_at(origin, session_state::Saved{file}, ended));
    Settings settings;
    settings.cloud_notice_acknowledged = true;
    ASSERT_TRUE(store->save_settings(settings));
    auto jobs = store->jobs();
    ASSERT_TRUE(jobs && jobs->size() == 1u);
    const RecordingId id = jobs->front().first;

    testing::FakeService server;
    server.script("/v1/me", {{200, {}, R"({"usage":{"cents_reserved":0,"cents_settled":0}})"}});
    server.script("/v1/transcribe", {{200, {}, testing::kTranscription}});
    auto platform = std::make_shared<ModulePlatform>();
    platform->set_duration(file, 31s);
    auto shell = std::make_shared<testing::FakeShell>();
    auto [menu, menu_receiver] = channel<shell::MenuWake>();
    auto mine = Store::open(dir.path / "qovmark.sqlite");
    ASSERT_TRUE(mine);
    ASSERT_TRUE(start(pipeline::Setup{shell, StatusHandle(shell, Status{}, menu), server.account(),
                                      std::make_shared<WorkGate>(wake), audio, recordings, platform,
                                      server.service()},
                      std::move(*mine)));

    // Wake it until the transcript is stored: the first passes check the account.
    std::optional<Transcript> transcript;
    qov::testing::waitFor(
        [&] {
            wake();
            if (auto t = store->transcript(id); t && *t) transcript = **t;
            return transcript.has_value();
        },
        120s);
    ASSERT_TRUE(transcript) << "no transcript stored";
    EXPECT_EQ(transcript->segments.size(), 3u);
    EXPECT_EQ(transcript->speakers.size(), 3u);
    EXPECT_EQ(transcript->segments[1].text, "Hi, how are you?");

    auto upload = server.received("/v1/transcribe");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].head, "OggS");
    EXPECT_TRUE(upload[0].complete);
    EXPECT_EQ(upload[0].duration, "32");  // 31 s with pre-skip and padding, rounded up
    EXPECT_EQ(upload[0].content_type, "audio/ogg");

    // The job is gone once the transcript is stored; only the playback copy stays.
    qov::testing::waitFor(
        [&] {
            auto j = store->job(id);
            return j && !*j;
        },
        10s);
    EXPECT_EQ(*store->job(id), std::nullopt);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(audio)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{id.text() + ".m4a"});
    EXPECT_GT(fs::file_size(audio / (id.text() + ".m4a")), 100'000u);
    // Started, transcribing, saved: the last is sent once the transcript is stored, which the
    // waits above can see first.
    qov::testing::waitFor([&] { return shell->count("meeting-changed") >= 3; }, 10s);
    EXPECT_GE(shell->count("meeting-changed"), 3);
}

}  // namespace
}  // namespace qov::pipeline
