// A recorder killed at any moment keeps every fragment it finished: each recorder runs in a
// process of its own (this test program again, as the Recorder case) and is ended with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "QovmarkMac/capture_recorder.h"
#include "base/thread.h"
#include "testing/capture_synthetic.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kFolderVariable = "QOV_KILLED_RECORDER_FOLDER";
// Set for a recorder whose screen stops changing half a second in, as a shared slide does.
constexpr const char* kStillVariable = "QOV_KILLED_RECORDER_STILL";
constexpr auto kStillAfter = 500ms;
// Set for a recorder of a 1280x720 screen, whose pictures keep its encoder busy.
constexpr const char* kWideVariable = "QOV_KILLED_RECORDER_WIDE";

struct Kept {
    bool opened = false;
    int tracks = 0;
    double seconds[3] = {0, 0, 0};  // video, system audio, microphone
    int decodeErrors = 0;
};

// What FFmpeg reads back from a leftover: each track's span of decoded samples.
Kept readBack(const fs::path& file) {
    Kept k;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return k;
    if (avformat_find_stream_info(ctx, nullptr) < 0 || ctx->nb_streams != 3) {
        avformat_close_input(&ctx);
        return k;
    }
    k.opened = true;
    k.tracks = static_cast<int>(ctx->nb_streams);
    std::vector<AVCodecContext*> decoders;
    std::vector<std::int64_t> first(3, AV_NOPTS_VALUE), last(3, AV_NOPTS_VALUE);
    for (unsigned i = 0; i < 3; ++i) {
        const auto* par = ctx->streams[i]->codecpar;
        auto* d = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        avcodec_parameters_to_context(d, par);
        if (avcodec_open2(d, nullptr, nullptr) < 0) ++k.decodeErrors;
        decoders.push_back(d);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
        const auto i = static_cast<std::size_t>(packet->stream_index);
        if (i < 3 && packet->pts != AV_NOPTS_VALUE) {
            if (avcodec_send_packet(decoders[i], packet) < 0) ++k.decodeErrors;
            for (;;) {
                const int rc = avcodec_receive_frame(decoders[i], frame);
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
                if (rc < 0) {
                    ++k.decodeErrors;
                    break;
                }
            }
            const std::int64_t end = packet->pts + std::max<std::int64_t>(packet->duration, 0);
            if (first[i] == AV_NOPTS_VALUE || packet->pts < first[i]) first[i] = packet->pts;
            if (last[i] == AV_NOPTS_VALUE || end > last[i]) last[i] = end;
        }
        av_packet_unref(packet);
    }
    for (unsigned i = 0; i < 3; ++i) {
        if (first[i] != AV_NOPTS_VALUE)
            k.seconds[i] =
                static_cast<double>(last[i] - first[i]) * av_q2d(ctx->streams[i]->time_base);
        avcodec_free_context(&decoders[i]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&ctx);
    return k;
}

// The recorder that is killed: it records until it is, and says where once it has started.
TEST(KilledRecorder, Recorder) {
    const char* folder = std::getenv(kFolderVariable);
    if (!folder) GTEST_SKIP() << "started by the kill table";
    qov::testing::SyntheticScript script;
    script.displays = {std::getenv(kWideVariable) ? QovmarkMac::host::Display{1, 1280, 720, 1}
                                                  : QovmarkMac::host::Display{1, 320, 240, 1}};
    script.tones = {{QovmarkMac::host::OutputType::audio, 0s, 3600s, 440, 0.3f},
                    {QovmarkMac::host::OutputType::microphone, 0s, 3600s, 660, 0.3f}};
    if (std::getenv(kStillVariable)) script.stillAfter = kStillAfter;
    QovmarkMac::RecorderEnvironment env;
    auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
    env.capture = host;
    env.timeZone = [] { return date::locate_zone("UTC"); };
    QovmarkMac::Recorder recorder(env);
    auto started = recorder.start(folder, "Killed");
    ASSERT_TRUE(started);
    {
        // The recording begins with the stream's first frame, on the host clock: the machine's
        // monotonic clock, which the process that kills this one reads as its steady clock.
        std::ofstream(fs::path(folder) / "started.part")
            << host->record().startedAt->count() << '\n'
            << started->temporaryFile.string();
    }
    fs::rename(fs::path(folder) / "started.part", fs::path(folder) / "started");
    for (;;) pause();
}

struct Row {
    std::chrono::milliseconds killAt;
    bool still;  // no new frames after kStillAfter
    bool wide;   // a 1280x720 screen
    qov::testing::Child child;
    fs::path folder;
    std::chrono::steady_clock::time_point startedAt;  // from the recorder itself
    fs::path file;
    bool killed = false;
};

// Busy loops on every core, a little below the recorders' priority (as `nice` puts a command),
// while alive.
class BusyCores {
  public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            loops_.push_back(qov::start_thread_or_throw("qov-test-busy", [this] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
                volatile std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            }));
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& t : loops_) t.join();
    }

  private:
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> loops_;
};

struct Moment {
    std::chrono::milliseconds killAt;
    bool still;  // no new frames after kStillAfter
};
enum class Screen { small, wide };

// Starts a recorder for each moment and kills it that long after its start; then reads back what
// each file kept. At most the fragment being written (1 s) and the sound's way to it may be lost
// of the sound. The pictures may also lag by the encoder's queue, on an idle machine; on a busy
// one the encoder lags as far as the machine makes it (the pictures it could not take are counted
// as lost time), and only the sound is held to its bound.
void killTable(const std::vector<Moment>& moments, Screen screen, bool busy, const char* label) {
    qov::testing::TempDir dir("qov-killed-recorder");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::vector<Row> rows;
    for (const auto& m : moments) {
        const std::string name =
            (m.still ? std::string("still-") : std::string()) + std::to_string(m.killAt.count());
        Row row{m.killAt, m.still, screen == Screen::wide, {}, dir.path / name, {}, {}, false};
        fs::create_directories(row.folder);
        rows.push_back(std::move(row));
    }
    // Each recorder is killed at its moment after its own start, however late that start is.
    const auto started = [](Row& row) {
        if (row.file.empty()) {
            std::ifstream in(row.folder / "started");
            std::string at, path;
            if (!std::getline(in, at) || !std::getline(in, path)) return false;
            row.startedAt = std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(std::stoll(at)));
            row.file = path;
        }
        return true;
    };
    // Three recorders at a time, so that they do not starve one another's encoders. The longest
    // rows start first and each recorder killed makes room for the next row at once: the table
    // takes about a third of its rows' total time.
    constexpr std::size_t kTogether = 3;
    std::vector<Row*> order;
    for (auto& row : rows) order.push_back(&row);
    std::stable_sort(order.begin(), order.end(),
                     [](const Row* a, const Row* b) { return a->killAt > b->killAt; });
    std::size_t next = 0, killed = 0;  // rows started, and killed
    std::string spawnError;
    const auto spawn = [&](Row& row) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.push_back(std::string(kFolderVariable) + "=" + row.folder.string());
        if (row.still) environment.push_back(std::string(kStillVariable) + "=1");
        if (row.wide) environment.push_back(std::string(kWideVariable) + "=1");
        auto child = qov::testing::Child::spawn(
            {self.string(), "--gtest_filter=KilledRecorder.Recorder"}, environment, {},
            row.folder.parent_path() / (row.folder.filename().string() + ".log"));
        if (!child) {
            spawnError = child.error();
            return false;
        }
        row.child = std::move(*child);
        return true;
    };
    const bool allKilled = qov::testing::waitFor(
        [&] {
            for (std::size_t i = 0; i < next; ++i) {
                Row& row = *order[i];
                if (row.killed || !started(row)) continue;
                if (std::chrono::steady_clock::now() < row.startedAt + row.killAt) continue;
                // Not waited for here, so that the next kill is not late.
                ::kill(-row.child.pid(), SIGKILL);
                row.killed = true;
                ++killed;
            }
            while (next - killed < kTogether && next < order.size() && spawnError.empty()) {
                if (!spawn(*order[next])) break;
                ++next;
            }
            return killed == rows.size() || !spawnError.empty();
        },
        300s);
    ASSERT_TRUE(spawnError.empty()) << spawnError;
    ASSERT_TRUE(allKilled) << "a recorder did not start";
    for (auto& row : rows) row.child.stop(SIGKILL);

    std::printf("%s\n%-10s %6s %10s %10s %10s %10s\n", label, "killed at", "screen", "bytes",
                "video", "system", "microphone");
    for (auto& row : rows) {
        const double killedAt = std::chrono::duration<double>(row.killAt).count();
        const Kept kept = readBack(row.file);
        std::error_code ec;
        const auto bytes = fs::file_size(row.file, ec);
        std::printf("%8.1f s %6s %10llu %8.2f s %8.2f s %8.2f s\n", killedAt,
                    row.still ? "still" : "moving", static_cast<unsigned long long>(ec ? 0 : bytes),
                    kept.seconds[0], kept.seconds[1], kept.seconds[2]);
        SCOPED_TRACE("killed at " + std::to_string(killedAt) + " s" +
                     (row.still ? ", still screen" : ""));
        // The header is on disk from the start, so even a leftover without a fragment opens.
        EXPECT_TRUE(kept.opened);
        EXPECT_EQ(kept.tracks, 3);
        EXPECT_EQ(kept.decodeErrors, 0);
        if (!row.still && !busy) {
            EXPECT_GE(kept.seconds[0], killedAt - 4.0) << "video";
        }
        EXPECT_GE(kept.seconds[1], killedAt - 2.0) << "system sound";
        EXPECT_GE(kept.seconds[2], killedAt - 2.0) << "microphone";
    }
}

TEST(KilledRecorder, KeepsEveryFinishedFragment) {
    killTable({{500ms, false},
               {1000ms, false},
               {2000ms, false},
               {3000ms, false},
               {4500ms, false},
               {6000ms, false},
               {8000ms, false},
               {10000ms, false},
               {12000ms, false},
               // A still screen gives the video track nothing to write: the sound must reach the
               // disk all the same, fragment by fragment.
               {4500ms, true},
               {8000ms, true},
               {12000ms, true}},
              Screen::small, false, "an idle machine");
}

// The moments fall between fragments as well as on them, on a machine where every core is busy.
TEST(KilledRecorder, KeepsTheSoundToWithinTwoSecondsBesideABusyLoopOnEveryCore) {
    BusyCores busy;
    killTable({{1300ms, false},
               {2700ms, false},
               {4100ms, false},
               {5500ms, false},
               {7900ms, false},
               {9500ms, false},
               {6600ms, true}},
              Screen::wide, true, "a busy loop on every core, 1280x720");
}

}  // namespace
