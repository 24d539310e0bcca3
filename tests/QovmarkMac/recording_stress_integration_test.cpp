// A minute of recording on a machine whose cores are all busy: the real file writer with a
// synthetic full-HD screen and a tone on both sound tracks. The sound must be whole, the pictures
// must reach the stop, and every picture the encoder could not take must be counted and told.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/recorded_audio.h"
#include "base/thread.h"
#include "base/thread_heaps.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace std::chrono_literals;
using QovmarkMac::host::hostClock;
using QovmarkMac::host::HostTime;

namespace {

constexpr auto kStressLength = 60s;

struct Load {
    const char* name;
    int busyThreads;  // 0: one per core
    int cores;        // 0: every core the test may use
};

// Busy loops at the test's own priority, on the cores the test is pinned to, for its lifetime.
class BusyMachine {
  public:
    explicit BusyMachine(const Load& load) {
        sched_getaffinity(0, sizeof previous_, &previous_);
        if (load.cores > 0) {
            cpu_set_t pinned;
            CPU_ZERO(&pinned);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < load.cores; ++cpu) {
                if (!CPU_ISSET(cpu, &previous_)) continue;
                CPU_SET(cpu, &pinned);
                ++taken;
            }
            // Threads started from here on, the recorder's among them, keep to these cores.
            sched_setaffinity(0, sizeof pinned, &pinned);
        }
        const int threads = load.busyThreads > 0 ? load.busyThreads : CPU_COUNT(&previous_);
        for (int i = 0; i < threads; ++i) {
            loops_.push_back(qov::start_thread_or_throw("qov-test-busy", [this] {
                volatile std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            }));
        }
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& t : loops_) t.join();
        sched_setaffinity(0, sizeof previous_, &previous_);
    }

  private:
    cpu_set_t previous_;
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> loops_;
};

struct StressTrack {
    double start = INFINITY;
    double end = 0;  // of the last sample, in seconds of the file
};

// Where each track of the file starts and ends, read packet by packet.
std::vector<StressTrack> tracks(const std::filesystem::path& file) {
    std::vector<StressTrack> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        out.resize(ctx->nb_streams);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(ctx, packet) >= 0) {
            const auto tb = ctx->streams[packet->stream_index]->time_base;
            if (packet->pts != AV_NOPTS_VALUE) {
                auto& t = out[static_cast<std::size_t>(packet->stream_index)];
                t.start = std::min(t.start, static_cast<double>(packet->pts) * av_q2d(tb));
                t.end = std::max(t.end,
                                 static_cast<double>(packet->pts + packet->duration) * av_q2d(tb));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&ctx);
    return out;
}

// The stretches of a track, in 100 ms blocks, where the tone it was given is missing.
int silentBlocks(QovmarkMac::TrackReader& reader, QovmarkMac::ExtractedTrack track,
                 double seconds) {
    std::vector<float> samples;
    while (auto chunk = reader.next(track)) {
        if (samples.size() < static_cast<std::size_t>(chunk->startFrame))
            samples.resize(static_cast<std::size_t>(chunk->startFrame), 0.0f);
        samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
    }
    constexpr std::size_t kBlock = 4800;
    const auto blocks = static_cast<std::size_t>(seconds * 10);
    int silent = 0;
    // The first and last blocks may be cut by the start and the stop.
    for (std::size_t b = 1; b + 1 < blocks; ++b) {
        double energy = 0;
        for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
            const float v = i < samples.size() ? samples[i] : 0.0f;
            energy += static_cast<double>(v) * v;
        }
        if (std::sqrt(energy / kBlock) < 0.05) ++silent;
    }
    return silent;
}

class Stress : public ::testing::TestWithParam<Load> {};

TEST_P(Stress, AMinuteOnABusyMachineKeepsEverySoundAndCountsEveryPictureLost) {
    // The program's heaps, as its main sets them before any thread starts: the recorder's threads
    // start after this. Under the sanitizers the allocator is their own, which this leaves as it
    // is.
    qov::cap_thread_heaps();
    qov::testing::TempDir dir("qov-stress");
    qov::testing::SyntheticScript script;
    script.displays = {QovmarkMac::host::Display{1, 1920, 1080, 1}};
    for (auto type :
         {QovmarkMac::host::OutputType::audio, QovmarkMac::host::OutputType::microphone})
        script.tones.push_back({type, 0s, kStressLength + 30s,
                                type == QovmarkMac::host::OutputType::audio ? 440.0 : 660.0, 0.5f});
    auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
    QovmarkMac::LogRecorder log;

    std::optional<QovmarkMac::StopOutcome> outcome;
    HostTime stoppedAt{};
    {
        BusyMachine busy(GetParam());
        QovmarkMac::RecorderEnvironment env;
        env.capture = host;
        // The program's own wait for the first picture: a busy machine is where it must hold.
        env.timeZone = [] { return date::locate_zone("UTC"); };
        QovmarkMac::Recorder recorder(env);
        auto started = recorder.start(dir.path, "Stress");
        ASSERT_TRUE(started);
        const auto begun = hostClock().now();
        ASSERT_TRUE(qov::testing::waitFor(
            [&] { return hostClock().now() >= begun + kStressLength; }, kStressLength + 10s));
        // The stop comes once the source has delivered up to now: what it did not deliver is
        // not the recorder's to keep.
        const auto stopAfter = hostClock().now();
        ASSERT_TRUE(
            qov::testing::waitFor([&] { return host->record().deliveredUntil >= stopAfter; }));
        stoppedAt = hostClock().now();
        outcome = recorder.stop(started->id);
    }
    auto* saved = std::get_if<QovmarkMac::Saved>(&*outcome);
    ASSERT_NE(saved, nullptr);
    const auto record = host->record();
    const double delivered =
        std::chrono::duration<double>(*record.deliveredUntil - *record.startedAt).count();
    const double wall = std::chrono::duration<double>(stoppedAt - *record.startedAt).count();
    ASSERT_GE(delivered, std::chrono::duration<double>(kStressLength).count());

    auto t = tracks(saved->file);
    ASSERT_EQ(t.size(), 3u);
    for (std::size_t sound : {1u, 2u}) {
        EXPECT_NEAR(t[sound].end - t[sound].start, delivered, 0.1) << "track " << sound;
    }
    // The last picture stands until the stop, whatever the encoder could not take.
    EXPECT_NEAR(t[0].end, wall, 0.2);
    EXPECT_EQ(saved->lost.sound, 0s);

    for (auto track : {QovmarkMac::ExtractedTrack::mic, QovmarkMac::ExtractedTrack::system}) {
        auto reader = QovmarkMac::TrackReader::open(saved->file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(silentBlocks(**reader, track, delivered), 0) << static_cast<int>(track);
    }

    // Pictures the encoder could not take are counted in the log and in the outcome.
    long screen = -1, audio = -1, microphone = -1;
    for (const auto& line : log.lines())
        std::sscanf(line.c_str(),
                    "capture info: Dropped buffers: %ld screen, %ld audio, %ld microphone", &screen,
                    &audio, &microphone);
    ASSERT_GE(screen, 0) << testing::PrintToString(log.lines());
    EXPECT_EQ(audio, 0);
    EXPECT_EQ(microphone, 0);
    EXPECT_EQ(screen > 0, saved->lost.pictures > 0s);
    EXPECT_EQ(screen > 0, log.contains("could not save"));
    std::printf("%s: %.2f s recorded, %ld pictures dropped, %.2f s of pictures lost\n",
                GetParam().name, wall, screen,
                std::chrono::duration<double>(saved->lost.pictures).count());
}

// A disk that fills during a recording: the recording fails with the system's words, and what
// was written before stays a file that plays.
TEST(DiskFull, TheFailureNamesTheDiskAndTheFileKeepsWhatWasWritten) {
    qov::testing::TempDir dir("qov-full");
    const auto disk = dir.path / "disk";
    std::filesystem::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "a small disk needs mount(2), which this user may not call: "
                     << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // A few seconds of recording fill what is left.
    {
        std::ofstream filler(dir.path / "disk" / "filler", std::ios::binary);
        const std::string block(1024, 'x');
        for (int i = 0; i < 1024 - 64; ++i) filler << block;
    }

    qov::testing::SyntheticScript script;
    script.displays = {QovmarkMac::host::Display{1, 640, 480, 1}};
    QovmarkMac::RecorderEnvironment env;
    env.capture = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
    env.timeZone = [] { return date::locate_zone("UTC"); };
    QovmarkMac::Recorder recorder(env);
    auto started = recorder.start(disk, "Full");
    ASSERT_TRUE(started);
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return recorder.failure(started->id).has_value(); }, 60s));
    EXPECT_EQ(recorder.failure(started->id), QovmarkMac::CaptureError::writeFailed);

    auto outcome = recorder.stop(started->id);
    auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, QovmarkMac::CaptureError::writeFailed);
    EXPECT_NE(failed->cause.find(std::strerror(ENOSPC)), std::string::npos) << failed->cause;
    // The write's own error says the disk is full, whatever room is left by the time it is read.
    EXPECT_EQ(failed->systemError, ENOSPC);
    ASSERT_TRUE(failed->incomplete);
    EXPECT_NE(failed->incomplete->filename().string().find("(incomplete)"), std::string::npos);
    auto t = tracks(*failed->incomplete);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GT(t[0].end, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Loads, Stress,
                         ::testing::Values(Load{"every core busy", 0, 0},
                                           Load{"two cores, six busy loops", 6, 2}),
                         [](const auto& info) {
                             return std::string(info.param.cores ? "TwoCores" : "EveryCore");
                         });

}  // namespace
