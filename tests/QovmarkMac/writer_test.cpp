#include "QovmarkMac/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "QovmarkMac/capture_log.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
using QovmarkMac::CaptureError;
using QovmarkMac::RecordingWriter;
using QovmarkMac::host::HostTime;
using QovmarkMac::host::OutputType;
using QovmarkMac::host::SampleBuffer;

namespace {

// Records what reaches the file, with switches for readiness and refusals.
struct FakeFile {
    std::mutex mutex;
    std::vector<std::pair<int, HostTime>> appended;  // input, presentation time
    std::vector<QovmarkMac::host::InputSettings> inputs;
    bool started = false;
    bool refuseStart = false;
    bool refuseAppend = false;
    std::atomic<bool> notReady = false;
    std::atomic<int> readinessAsked = 0;
    bool failedStatus = false;
    bool finished = false;
    std::optional<HostTime> session;
    std::vector<HostTime> times(int input) {
        std::lock_guard lock(mutex);
        std::vector<HostTime> out;
        for (auto& [i, t] : appended)
            if (i == input) out.push_back(t);
        return out;
    }
};

class FakeAssetWriter final : public QovmarkMac::host::AssetWriter {
  public:
    explicit FakeAssetWriter(std::shared_ptr<FakeFile> f) : f_(std::move(f)) {}
    Input addInput(const QovmarkMac::host::InputSettings& s, bool) override {
        f_->inputs.push_back(s);
        return static_cast<Input>(f_->inputs.size() - 1);
    }
    bool startWriting() override { return f_->started = !f_->refuseStart; }
    void startSession(HostTime at) override { f_->session = at; }
    bool isReadyForMoreMediaData(Input) const override {
        ++f_->readinessAsked;
        return !f_->notReady;
    }
    bool append(Input input, const SampleBuffer& s) override {
        if (f_->refuseAppend) return false;
        std::lock_guard lock(f_->mutex);
        f_->appended.emplace_back(input, s.presentationTime);
        return true;
    }
    void markAsFinished(Input) override {}
    void finishWriting(std::function<void()> done) override {
        f_->finished = true;
        done();
    }
    QovmarkMac::host::AssetWriterStatus status() const override {
        if (f_->failedStatus) return QovmarkMac::host::AssetWriterStatus::failed;
        return f_->finished ? QovmarkMac::host::AssetWriterStatus::completed
                            : QovmarkMac::host::AssetWriterStatus::writing;
    }
    std::optional<std::string> error() const override { return std::string("fake error"); }

  private:
    std::shared_ptr<FakeFile> f_;
};

SampleBuffer frame(HostTime pts, std::optional<std::int64_t> status = 0) {
    SampleBuffer s;
    s.presentationTime = pts;
    s.attachments.push_back(QovmarkMac::host::FrameInfo{status});
    s.video = std::make_shared<QovmarkMac::host::VideoFrame>();
    return s;
}

// A complete 1080p picture of 4:2:0 bytes. One picture's memory stands for all: the bytes held
// are what is measured.
SampleBuffer picture(HostTime pts) {
    static const auto full = [] {
        auto v = std::make_shared<QovmarkMac::host::VideoFrame>();
        v->width = 1920;
        v->height = 1080;
        v->data.resize(1920 * 1080 * 3 / 2);
        return v;
    }();
    SampleBuffer s = frame(pts);
    s.video = full;
    return s;
}

// `length` of silence at 48 kHz (none: an empty block).
SampleBuffer audio(HostTime pts, std::chrono::milliseconds length = 0ms, int channels = 1) {
    SampleBuffer s;
    s.presentationTime = pts;
    auto data = std::make_shared<QovmarkMac::host::AudioData>();
    data->channels = channels;
    data->samples.assign(static_cast<std::size_t>(length.count() * 48 * channels), 0.0f);
    s.audio = std::move(data);
    return s;
}

constexpr int kVideo = 0, kSystem = 1, kMic = 2;

struct Fixture {
    std::shared_ptr<FakeFile> file = std::make_shared<FakeFile>();
    std::shared_ptr<RecordingWriter> writer;
    // Tests that feed made-up times keep the idle timer on a clock of their own, parked at 0,
    // so that a tick never repeats a picture among them.
    enum class Clock { parked, host };
    std::shared_ptr<QovmarkMac::host::ManualClock> parked =
        std::make_shared<QovmarkMac::host::ManualClock>();
    explicit Fixture(std::chrono::nanoseconds idle = 1s, Clock clock = Clock::parked,
                     std::int64_t holdLimit = QovmarkMac::holdLimit) {
        QovmarkMac::WriterEnvironment env;
        if (clock == Clock::parked) env.clock = parked;
        env.holdLimit = holdLimit;
        env.makeAssetWriter = [f = file](const std::filesystem::path&, std::chrono::nanoseconds) {
            return std::expected<std::unique_ptr<QovmarkMac::host::AssetWriter>,
                                 QovmarkMac::host::HostError>(std::make_unique<FakeAssetWriter>(f));
        };
        env.idleFrameInterval = idle;
        writer = *RecordingWriter::create("/nowhere/x.mp4", 64, 48, 30, {}, env);
    }
    // Runs receive on the writer's queue, as the stream would.
    void receive(const SampleBuffer& s, OutputType type, HostTime arrival) {
        writer->queue.sync([&] { writer->receive(s, type, arrival); });
    }
    void repeat(HostTime at) {
        writer->queue.sync([&] { writer->repeatLastFrame(at); });
    }
};

TEST(RecordingWriter, TracksAreVideoThenStereoThenMonoAac) {
    Fixture f;
    ASSERT_EQ(f.file->inputs.size(), 3u);
    auto v = std::get<QovmarkMac::host::VideoSettings>(f.file->inputs[0]);
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.averageBitRate, 6'000'000);
    EXPECT_EQ(v.expectedSourceFrameRate, 30);
    EXPECT_FALSE(v.allowFrameReordering);
    auto sys = std::get<QovmarkMac::host::AudioSettings>(f.file->inputs[1]);
    auto mic = std::get<QovmarkMac::host::AudioSettings>(f.file->inputs[2]);
    EXPECT_EQ(sys.channels, 2);
    EXPECT_EQ(sys.bitRate, 128'000);
    EXPECT_EQ(mic.channels, 1);
    EXPECT_EQ(mic.bitRate, 64'000);
    EXPECT_EQ(sys.sampleRate, 48000);
    EXPECT_EQ(mic.sampleRate, 48000);
}

TEST(RecordingWriter, NothingStartsBeforeACompleteFrame) {
    Fixture f;
    f.receive(audio(1s), OutputType::audio, 1s);
    f.receive(audio(1s), OutputType::microphone, 1s);
    f.receive(frame(1s, 1), OutputType::screen, 1s);             // incomplete
    f.receive(frame(1s, std::nullopt), OutputType::screen, 1s);  // status of another type
    SampleBuffer bare = frame(1s);
    bare.attachments.clear();
    f.receive(bare, OutputType::screen, 1s);
    EXPECT_FALSE(f.file->started);
    EXPECT_FALSE(f.writer->started.resolved());

    f.receive(frame(2s), OutputType::screen, 2s);
    EXPECT_TRUE(f.file->started);
    EXPECT_EQ(f.file->session, HostTime(2s));
    EXPECT_TRUE(f.writer->started.wait(0s, CaptureError::captureFailed));
    f.receive(audio(1999ms), OutputType::audio,
              2s);  // before the session: not written, not counted
    f.receive(audio(2s), OutputType::audio, 2s);
    f.receive(audio(2010ms), OutputType::microphone, 2s);
    EXPECT_EQ(f.file->times(kSystem), std::vector<HostTime>{2s});
    EXPECT_EQ(f.file->times(kMic), std::vector<HostTime>{2010ms});
    EXPECT_EQ(f.writer->droppedCount(OutputType::audio), 0);
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 0);
    EXPECT_TRUE(f.writer->finish(3s));
}

TEST(RecordingWriter, FramesNotAfterTheLastOneAreDroppedAndCounted) {
    Fixture f;
    f.receive(frame(2s), OutputType::screen, 2s);
    f.receive(frame(2s), OutputType::screen, 2s);
    f.receive(frame(1s), OutputType::screen, 2s);
    f.receive(frame(2100ms), OutputType::screen, 2100ms);
    EXPECT_EQ(f.file->times(kVideo), (std::vector<HostTime>{2s, 2100ms}));
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 2);
}

TEST(RecordingWriter, ABusyFileKeepsTheSoundAndDropsPicturesWhileAFailedFileFails) {
    QovmarkMac::LogRecorder log;
    Fixture f;
    f.receive(frame(2s), OutputType::screen, 2s);
    f.file->notReady = true;
    f.receive(audio(2s), OutputType::audio, 2s);
    f.receive(audio(2s), OutputType::microphone, 2s);
    f.receive(frame(3s), OutputType::screen, 3s);
    EXPECT_EQ(f.writer->droppedCount(OutputType::audio), 0);
    EXPECT_EQ(f.writer->droppedCount(OutputType::microphone), 0);
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 1);
    EXPECT_EQ(f.writer->failure(), std::nullopt);

    f.file->failedStatus = true;
    f.receive(audio(3s), OutputType::audio, 3s);
    EXPECT_EQ(f.writer->failure(), CaptureError::writeFailed);
    EXPECT_TRUE(log.contains("Write failed: fake error"));
    auto finished = f.writer->finish(4s);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), CaptureError::writeFailed);
    EXPECT_TRUE(log.contains("Dropped buffers: 1 screen, 0 audio, 0 microphone"));
    EXPECT_TRUE(log.contains("Recording /nowhere/x.mp4 ended with writeFailed: fake error"));
}

// A file writer that takes nothing for 5 s in the middle of a 10 s recording, as an encoder
// starved by a busy machine does.
TEST(RecordingWriter, AStallKeepsEverySoundAndLeavesTheLastPictureStandingUntilTheEnd) {
    QovmarkMac::LogRecorder log;
    Fixture f;
    int fed = 0;
    for (auto t = 0ms; t < 10s; t += 10ms) {
        f.file->notReady = t >= 3s && t < 8s;
        if (t % 40ms == 0ms) f.receive(frame(t), OutputType::screen, t);
        f.receive(audio(t, 10ms), OutputType::audio, t);
        f.receive(audio(t, 10ms), OutputType::microphone, t);
        ++fed;
    }
    f.file->notReady = false;
    EXPECT_TRUE(f.writer->finish(10s));

    // Every block of sound reached the file, in order.
    for (int input : {kSystem, kMic}) {
        auto times = f.file->times(input);
        ASSERT_EQ(times.size(), static_cast<std::size_t>(fed));
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    }
    // No picture from the stall; the one before it stands until the next, and the last one
    // until the stop.
    auto video = f.file->times(kVideo);
    EXPECT_EQ(
        std::count_if(video.begin(), video.end(), [](HostTime t) { return t >= 3s && t < 8s; }), 0);
    EXPECT_EQ(video.back(), HostTime(10s));
    EXPECT_EQ(f.writer->loss(), (QovmarkMac::Loss{5s, 0s}));
    EXPECT_TRUE(log.contains("could not save 5.0 s of pictures and 0.0 s of sound"));
}

TEST(RecordingWriter, SoundPastTheHoldLimitIsLostOldestFirstAndTheFinishWaitsForTheRest) {
    QovmarkMac::LogRecorder log;
    // Room for 30 s of the mono blocks below: three quarters of the bound are for sound.
    Fixture f(1s, Fixture::Clock::parked, 40 * 48000 * std::int64_t{sizeof(float)});
    f.receive(frame(0s), OutputType::screen, 0s);
    f.file->notReady = true;
    const auto held = 40s;
    for (auto t = 0s; t < held; t += 1s) f.receive(audio(t, 1000ms), OutputType::audio, t);
    EXPECT_EQ(f.writer->loss().sound, 10s);
    EXPECT_EQ(f.writer->droppedCount(OutputType::audio), 10);

    // The finish waits for the file writer to take what is held.
    auto finished = std::async(std::launch::async, [&] { return f.writer->finish(held); });
    const int asked = f.file->readinessAsked;
    ASSERT_TRUE(qov::testing::waitFor([&] { return f.file->readinessAsked > asked + 5; }));
    f.file->notReady = false;
    EXPECT_TRUE(finished.get());
    auto times = f.file->times(kSystem);
    ASSERT_EQ(times.size(), 30u);
    EXPECT_EQ(times.front(), HostTime(10s));
    EXPECT_EQ(f.writer->loss(), (QovmarkMac::Loss{0s, 10s}));
    EXPECT_TRUE(log.contains("could not save 0.0 s of pictures and 10.0 s of sound"));
}

TEST(RecordingWriter, SoundTheSourcesLostIsCountedOnceFromTheFirstFrameOn) {
    QovmarkMac::LogRecorder log;
    Fixture f;
    auto losing = [](HostTime pts, std::vector<QovmarkMac::host::LostSound> lost) {
        auto s = audio(pts, 10ms);
        s.lost = std::move(lost);
        return s;
    };
    // Before the first frame nothing is written, and nothing lost counts.
    f.receive(losing(1s, {{500ms, 400ms}}), OutputType::audio, 1s);
    f.receive(frame(2s), OutputType::screen, 2s);
    // A stretch that began before the first frame counts from it on.
    f.receive(losing(3s, {{1500ms, 1s}}), OutputType::audio, 3s);
    // Both tracks lost the same stall: those seconds count once.
    f.receive(losing(9s, {{5s, 3s}}), OutputType::audio, 9s);
    f.receive(losing(9s, {{4500ms, 3500ms}}), OutputType::microphone, 9s);
    // Blocks that carry their loss are written all the same.
    EXPECT_EQ(f.file->times(kSystem), (std::vector<HostTime>{3s, 9s}));
    EXPECT_EQ(f.file->times(kMic), (std::vector<HostTime>{9s}));
    EXPECT_EQ(f.writer->loss(), (QovmarkMac::Loss{0s, 4s}));
    EXPECT_TRUE(f.writer->finish(10s));
    EXPECT_EQ(f.writer->loss(), (QovmarkMac::Loss{0s, 4s}));
    EXPECT_TRUE(log.contains("could not save 0.0 s of pictures and 4.0 s of sound"));
}

// The file writer held back for a minute while the stream hands over 1080p pictures at 33 a
// second and both sounds (stereo and mono, as captured) every 10 ms, whether it is the writer's
// queue that does not run or the file writer that takes nothing: what the writer holds stays under
// its bound, pictures past it are dropped and counted as lost, and every block of sound reaches the
// file once it takes samples again.
TEST(RecordingWriter, AWriterHeldBackForAMinuteStaysUnderItsBoundAndKeepsEverySound) {
    enum class Held { queue, file };
    for (const auto held : {Held::queue, Held::file}) {
        SCOPED_TRACE(held == Held::queue ? "queue held back" : "file writer held back");
        Fixture f(1h);
        f.writer->streamDidOutput(picture(0s), OutputType::screen);
        ASSERT_TRUE(f.writer->started.wait(10s, CaptureError::captureFailed));

        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        if (held == Held::queue) {
            f.writer->queue.post([released] { released.wait(); });
        } else {
            f.file->notReady = true;
        }
        int blocks = 0;
        for (auto t = 10ms; t <= 60s; t += 10ms) {
            f.parked->set(t);
            if (t % 30ms == 0ms) f.writer->streamDidOutput(picture(t), OutputType::screen);
            f.writer->streamDidOutput(audio(t, 10ms, 2), OutputType::audio);
            f.writer->streamDidOutput(audio(t, 10ms), OutputType::microphone);
            ++blocks;
        }
        EXPECT_LE(f.writer->peakHeldBytes(), QovmarkMac::holdLimit);
        release.set_value();
        f.file->notReady = false;
        f.parked->set(60010ms);
        ASSERT_TRUE(f.writer->finish(60010ms));
        EXPECT_LE(f.writer->peakHeldBytes(), QovmarkMac::holdLimit);
        EXPECT_EQ(f.writer->heldBytes(), 0);

        for (int input : {kSystem, kMic}) {
            auto times = f.file->times(input);
            EXPECT_EQ(times.size(), static_cast<std::size_t>(blocks));
            EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        }
        EXPECT_EQ(f.writer->droppedCount(OutputType::audio), 0);
        EXPECT_EQ(f.writer->droppedCount(OutputType::microphone), 0);
        EXPECT_GT(f.writer->droppedCount(OutputType::screen), 1500);
        const auto loss = f.writer->loss();
        EXPECT_EQ(loss.sound, 0s);
        EXPECT_GE(loss.pictures, 55s);
        EXPECT_LE(loss.pictures, 60010ms);
    }
}

// A bound smaller than one picture (a 1080p one against a quarter of 4 MiB) still lets one through
// when nothing else is held, rather than losing every picture; the next one past it is dropped.
TEST(RecordingWriter, APictureLargerThanTheBoundPassesAloneButNotBesideAnother) {
    Fixture f(1h, Fixture::Clock::parked, std::int64_t{4} << 20);
    f.writer->streamDidOutput(picture(0s), OutputType::screen);
    ASSERT_TRUE(f.writer->started.wait(10s, CaptureError::captureFailed));
    // The first picture counts as held until its task is over, a moment after the start.
    ASSERT_TRUE(qov::testing::waitFor([&] { return f.writer->heldBytes() == 0; }));
    std::promise<void> release;
    f.writer->queue.post([released = release.get_future().share()] { released.wait(); });
    f.writer->streamDidOutput(picture(33ms), OutputType::screen);
    f.writer->streamDidOutput(picture(66ms), OutputType::screen);
    EXPECT_EQ(f.writer->heldBytes(), static_cast<std::int64_t>(picture(0s).video->data.size()));
    release.set_value();
    ASSERT_TRUE(f.writer->finish(100ms));
    auto video = f.file->times(kVideo);
    EXPECT_EQ(std::count(video.begin(), video.end(), HostTime(33ms)), 1);
    EXPECT_EQ(std::count(video.begin(), video.end(), HostTime(66ms)), 0);
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 1);
}

TEST(RecordingWriter, RefusedStartOrAppendFailsTheStart) {
    for (bool refuseStart : {true, false}) {
        Fixture f;
        f.file->refuseStart = refuseStart;
        f.file->refuseAppend = !refuseStart;
        f.receive(frame(2s), OutputType::screen, 2s);
        auto started = f.writer->started.wait(0s, CaptureError::captureFailed);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), CaptureError::writeFailed);
        EXPECT_EQ(f.writer->failure(), CaptureError::writeFailed);
    }
}

TEST(RecordingWriter, IdleFramesRepeatAlongTheHostClock) {
    Fixture f;
    // Presentation times run 500 ms ahead of the host clock.
    f.receive(frame(10500ms), OutputType::screen, 10s);
    f.repeat(10999ms);  // younger than 1 s: nothing
    f.repeat(11300ms);
    f.repeat(12000ms);  // 700 ms after the repeat: nothing
    f.repeat(12400ms);
    f.receive(frame(12900ms), OutputType::screen,
              12400ms);  // not after the repeated frame: dropped
    EXPECT_EQ(f.file->times(kVideo), (std::vector<HostTime>{10500ms, 11800ms, 12900ms}));
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 1);
    // Finishing adds a frame at the end time when the last one is old enough.
    EXPECT_TRUE(f.writer->finish(14s));
    EXPECT_EQ(f.file->times(kVideo).back(), HostTime(14500ms));
}

TEST(RecordingWriter, FinishRepeatsTheLastPictureAtTheStopUnlessItIsWithinAFrame) {
    // At 30 frames a second a picture stands for 33 ms.
    for (auto [stop, repeated] : {std::pair{5020ms, false}, std::pair{5500ms, true}}) {
        Fixture f;
        f.receive(frame(5s), OutputType::screen, 5s);
        EXPECT_TRUE(f.writer->finish(stop));
        const auto expected =
            repeated ? std::vector<HostTime>{5s, stop} : std::vector<HostTime>{5s};
        EXPECT_EQ(f.file->times(kVideo), expected);
        EXPECT_EQ(f.writer->loss(), QovmarkMac::Loss{});
    }
}

// A busy machine handed the last picture over 300 ms after it was taken; the picture at the stop
// still goes at the stop, also when the stop comes within a frame of that late hand-over.
TEST(RecordingWriter, APictureHandedOverLateStillStandsUntilTheStop) {
    for (auto stop : {6000ms, 5350ms}) {
        Fixture f;
        f.receive(frame(5s), OutputType::screen, 5s);
        f.receive(frame(5033ms), OutputType::screen, 5333ms);
        EXPECT_TRUE(f.writer->finish(stop));
        EXPECT_EQ(f.file->times(kVideo), (std::vector<HostTime>{5s, 5033ms, stop}));
    }
}

// Repeats follow the last picture, whenever it came: one that came half a second after the first
// is repeated a second after it, not at the second tick of a clock the first one set.
TEST(RecordingWriter, AStillScreenGetsAPictureASecondAfterTheLastOne) {
    Fixture f(1s, Fixture::Clock::host);
    const auto& clock = QovmarkMac::host::hostClock();
    const auto start = clock.now();
    f.receive(frame(start), OutputType::screen, start);
    ASSERT_TRUE(qov::testing::waitFor([&] { return clock.now() >= start + 500ms; }, 2000ms));
    const auto changed = clock.now();
    f.receive(frame(changed), OutputType::screen, changed);
    ASSERT_TRUE(qov::testing::waitFor([&] { return clock.now() >= changed + 5500ms; }, 10000ms));
    auto times = f.file->times(kVideo);
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(times[1], changed);
    EXPECT_GE(times.size(), 7u);
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 1s) << i;
        EXPECT_LT(times[i] - times[i - 1], 1250ms) << i;
    }
    EXPECT_TRUE(f.writer->finish(clock.now()));
}

// A first picture handed over a second late (its conversion on a busy machine) puts its repeat
// late; a picture that comes sooner after it still finds a picture each second before it.
TEST(RecordingWriter, APictureLongAfterTheLastOneFindsTheSecondsBetweenFilled) {
    Fixture f;
    f.receive(frame(10s), OutputType::screen, 11s);
    f.receive(frame(12980ms), OutputType::screen, 11990ms);
    f.receive(frame(13500ms), OutputType::screen, 13510ms);  // within the interval: nothing
    f.receive(frame(14533ms), OutputType::screen, 14540ms);  // a frame past it: nothing either
    EXPECT_EQ(f.file->times(kVideo),
              (std::vector<HostTime>{10s, 11s, 12s, 12980ms, 13500ms, 14533ms}));
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 0);
    EXPECT_EQ(f.writer->loss(), QovmarkMac::Loss{});
}

// A repeat due while the file writer has no room waits for it: it is no picture the screen gave,
// and nothing is counted as dropped.
TEST(RecordingWriter, ARepeatWaitsForRoomWithoutCountingADrop) {
    Fixture f(1s, Fixture::Clock::host);
    const auto& clock = QovmarkMac::host::hostClock();
    const auto start = clock.now();
    f.receive(frame(start), OutputType::screen, start);
    f.file->notReady = true;
    ASSERT_TRUE(qov::testing::waitFor([&] { return clock.now() >= start + 1500ms; }, 3000ms));
    EXPECT_EQ(f.file->times(kVideo).size(), 1u);
    f.file->notReady = false;
    ASSERT_TRUE(qov::testing::waitFor([&] { return f.file->times(kVideo).size() >= 2; }));
    EXPECT_GE(f.file->times(kVideo)[1], start + 1500ms);
    EXPECT_EQ(f.writer->droppedCount(OutputType::screen), 0);
    EXPECT_TRUE(f.writer->finish(clock.now()));
}

TEST(RecordingWriter, StreamStopWhileWritingKeepsTheFirstErrorAndStillWrites) {
    QovmarkMac::LogRecorder log;
    Fixture f;
    f.receive(frame(2s), OutputType::screen, 2s);
    f.writer->streamDidStop(
        {QovmarkMac::host::HostError::Domain::captureStream, -3801, "declined"});
    f.writer->streamDidStop({QovmarkMac::host::HostError::Domain::captureStream, -1, "other"});
    EXPECT_EQ(f.writer->failure(), CaptureError::noPermission);
    EXPECT_TRUE(log.contains("Stream stopped: declined"));
    f.receive(audio(2500ms), OutputType::audio, 2500ms);
    f.repeat(9s);  // no repeats after an interruption
    EXPECT_EQ(f.file->times(kSystem), std::vector<HostTime>{2500ms});
    EXPECT_EQ(f.file->times(kVideo), std::vector<HostTime>{2s});
    auto finished = f.writer->finish(9s);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), CaptureError::noPermission);
    EXPECT_TRUE(f.file->finished);  // the file itself is completed
    EXPECT_TRUE(log.contains("ended with noPermission"));
}

TEST(RecordingWriter, StreamStopBeforeTheFirstFrameFailsTheStart) {
    Fixture f;
    f.writer->streamStopped(CaptureError::captureFailed);
    auto started = f.writer->started.wait(1s, CaptureError::noDisplay);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::captureFailed);
    f.receive(frame(2s), OutputType::screen, 2s);
    EXPECT_FALSE(f.file->started);
}

TEST(RecordingWriter, FinishBeforeAnyFrameOrTwiceIsACaptureFailure) {
    QovmarkMac::LogRecorder log;
    Fixture f;
    auto first = f.writer->finish(1s);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), CaptureError::captureFailed);
    EXPECT_TRUE(log.contains("Dropped buffers: 0 screen, 0 audio, 0 microphone"));
    EXPECT_FALSE(log.contains("ended with"));

    Fixture g;
    g.receive(frame(2s), OutputType::screen, 2s);
    EXPECT_TRUE(g.writer->finish(2s));
    auto second = g.writer->finish(3s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CaptureError::captureFailed);
}

}  // namespace
