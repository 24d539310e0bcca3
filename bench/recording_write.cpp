// Writes generated 1920x1080 frames at 30 per second with both audio tracks through the recording
// writer as fast as it takes them, and prints wall and CPU seconds. "raw DIR" writes the same
// input as raw files for the reference command. The content is "moving" (a bar crossing a still
// picture) or "busy" (soft shapes panning under fresh grain, as camera video looks). "index FILE"
// finishes a movie in fragments (bench/extract_encode.sh's recording) as the writer finishes its
// file, and prints the milliseconds it took.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/ffmpeg/movie_index.h"
#include "QovmarkMac/writer.h"
#include "base/fd.h"
#include "base/thread_heaps.h"
#include "testing/capture_synthetic.h"
#include "testing/writer_feed.h"

using namespace std::chrono;
namespace host = QovmarkMac::host;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kDistinctFrames = 60;
constexpr int kChunk = 480;  // 10 ms

// A YUV 4:2:0 picture of shapes that pan with `index`, under grain that changes every frame.
std::shared_ptr<const host::VideoFrame> makeBusyFrame(int width, int height, std::int64_t index) {
    auto frame = std::make_shared<host::VideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->format = host::PixelFormat::yuv420p;
    const std::size_t y = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    frame->data.resize(y + y / 2);
    std::uint32_t seed = 0x9e3779b9u * static_cast<std::uint32_t>(index + 1);
    auto grain = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return static_cast<int>(seed & 15) - 8;
    };
    auto shape = [](double x, double y) {
        return 0.5 + 0.25 * std::sin(x / 97) + 0.25 * std::cos(y / 61);
    };
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const double v = shape(col + index * 7.0, row + index * 3.0);
            frame->data[static_cast<std::size_t>(row) * width + col] = static_cast<std::uint8_t>(
                std::clamp(static_cast<int>(32 + 190 * v) + grain(), 0, 255));
        }
    const int cw = width / 2, ch = height / 2;
    for (int row = 0; row < ch; ++row)
        for (int col = 0; col < cw; ++col) {
            const double v = shape(2 * col + index * 7.0, 2 * row + index * 3.0);
            const auto at = static_cast<std::size_t>(row) * cw + col;
            frame->data[y + at] = static_cast<std::uint8_t>(100 + 50 * v + grain());
            frame->data[y + y / 4 + at] = static_cast<std::uint8_t>(170 - 40 * v + grain());
        }
    return frame;
}

std::shared_ptr<const host::VideoFrame> makeFrame(const std::string& content, std::int64_t index) {
    return content == "busy" ? makeBusyFrame(kWidth, kHeight, index)
                             : qov::testing::makeMovingFrame(kWidth, kHeight, index);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<float> tone(std::int64_t first, int channels, double frequency) {
    std::vector<float> out(static_cast<std::size_t>(kChunk * channels));
    for (int i = 0; i < kChunk; ++i) {
        float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                     static_cast<double>(first + i) / 48000));
        for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(i * channels + c)] = v;
    }
    return out;
}

int writeRaw(const std::string& dir, int seconds, const std::string& content) {
    std::ofstream video(dir + "/frames.yuv", std::ios::binary);
    for (int i = 0; i < kDistinctFrames; ++i) {
        auto f = makeFrame(content, i);
        video.write(reinterpret_cast<const char*>(f->data.data()),
                    static_cast<std::streamsize>(f->data.size()));
    }
    std::ofstream sys(dir + "/system.f32", std::ios::binary),
        mic(dir + "/mic.f32", std::ios::binary);
    for (std::int64_t n = 0; n < std::int64_t{seconds} * 48000; n += kChunk) {
        auto s = tone(n, 2, 440), m = tone(n, 1, 660);
        sys.write(reinterpret_cast<const char*>(s.data()),
                  static_cast<std::streamsize>(s.size() * 4));
        mic.write(reinterpret_cast<const char*>(m.data()),
                  static_cast<std::streamsize>(m.size() * 4));
    }
    return video && sys && mic ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's heaps, so that what is measured is what users run.
    qov::cap_thread_heaps();
    // Recordings are written and read through FFmpeg, as the program binds it.
    QovmarkMac::useMediaHost(QovmarkMac::host::fileMedia());
    int seconds = 60;
    const std::string content = argc >= 5 ? argv[4] : "moving";
    if (argc >= 3 && std::strcmp(argv[1], "raw") == 0) {
        if (argc >= 4) seconds = std::atoi(argv[3]);
        return writeRaw(argv[2], seconds, content);
    }
    if (argc == 3 && std::strcmp(argv[1], "index") == 0) {
        const auto start = steady_clock::now();
        const qov::Fd fd(::open(argv[2], O_RDWR | O_CLOEXEC));
        const std::string err =
            fd ? host::ff::indexFragmentedMovie(fd.get()) : std::strerror(errno);
        if (!err.empty()) {
            std::fprintf(stderr, "cannot index %s: %s\n", argv[2], err.c_str());
            return 1;
        }
        std::printf("indexed in %.0f ms\n",
                    duration<double, std::milli>(steady_clock::now() - start).count());
        return 0;
    }
    if (argc < 3 || std::strcmp(argv[1], "write") != 0) {
        std::fprintf(stderr,
                     "usage: recording_write write FILE [SECONDS [moving|busy]] | raw DIR "
                     "[SECONDS [moving|busy]] | index FILE\n");
        return 2;
    }
    if (argc >= 4) seconds = std::atoi(argv[3]);

    std::vector<std::shared_ptr<const host::VideoFrame>> frames;
    for (int i = 0; i < kDistinctFrames; ++i) frames.push_back(makeFrame(content, i));

    auto clock = std::make_shared<host::ManualClock>();
    QovmarkMac::WriterEnvironment env;
    env.clock = clock;
    // Feed as fast as the file takes samples: wait for the input instead of dropping.
    auto waitForInput = [](const host::AssetWriter& w, QovmarkMac::RecordingWriter::Input input) {
        while (!w.isReadyForMoreMediaData(input)) {
            if (w.status() != host::AssetWriterStatus::writing) return false;
            std::this_thread::sleep_for(microseconds(200));
        }
        return true;
    };
    auto made =
        QovmarkMac::RecordingWriter::create(argv[2], kWidth, kHeight, kFps, waitForInput, env);
    if (!made) {
        std::fprintf(stderr, "cannot create the writer: %s\n", made.error().text.c_str());
        return 1;
    }
    auto writer = *made;

    const double cpu0 = cpuSeconds();
    const auto wall0 = steady_clock::now();
    std::int64_t audioFrames = 0;
    const std::int64_t totalFrames = std::int64_t{seconds} * kFps;
    for (std::int64_t k = 0; k < totalFrames; ++k) {
        const nanoseconds pts(k * 1'000'000'000 / kFps);
        // The audio of the frame's interval.
        std::vector<std::pair<host::SampleBuffer, host::OutputType>> batch;
        while (audioFrames * 1'000'000'000 / 48000 < pts.count() + 1'000'000'000 / kFps) {
            const nanoseconds at(audioFrames * 1'000'000'000 / 48000);
            for (auto [type, channels, f] : {std::tuple{host::OutputType::audio, 2, 440.0},
                                             std::tuple{host::OutputType::microphone, 1, 660.0}}) {
                batch.emplace_back(
                    qov::testing::audioSample(at, channels, tone(audioFrames, channels, f)), type);
            }
            audioFrames += kChunk;
        }
        const host::SampleBuffer frame =
            qov::testing::screenSample(pts, frames[static_cast<std::size_t>(k % kDistinctFrames)]);
        // Blocks while the queue works through the previous frame, so samples never pile up.
        writer->queue.sync([&] {
            clock->set(pts);
            writer->receive(frame, host::OutputType::screen, pts);
            for (auto& [s, type] : batch) writer->receive(s, type, pts);
        });
    }
    const nanoseconds end(totalFrames * 1'000'000'000 / kFps);
    clock->set(end);
    auto finished = writer->finish(end);
    const double wall = duration<double>(steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    std::printf("%.3f %.3f %lld %lld %lld %s\n", wall, cpu,
                static_cast<long long>(writer->droppedCount(host::OutputType::screen)),
                static_cast<long long>(writer->droppedCount(host::OutputType::audio)),
                static_cast<long long>(writer->droppedCount(host::OutputType::microphone)),
                finished ? "complete" : "failed");
    return finished ? 0 : 1;
}
