// The program's capture path on a given X display, or PipeWire node, and sound server, and the
// screen content the benchmark records.
//   screen_record record DISPLAY SERVER SECONDS FOLDER: records through the capture manager and
//     the X11 host and prints CPU seconds, peak memory (KiB), frames grabbed, frame times missed,
//     the writer's three drop counts, the outcome and the file.
//   screen_record cast PIPEWIRE_FOLDER NODE SERVER SECONDS FOLDER: the same through the Wayland
//     host reading the node as a portal's cast.
//   screen_record join DISPLAY SERVER TIMES FOLDER: starts and stops a recording TIMES times, as
//     the capture worker does when a meeting is detected and ends; prints, a line each, the
//     milliseconds from the start asked to the first frame in the writer (the start returns once
//     it is there) and from the stop asked to the file saved.
//   screen_record show still|busy|meeting DISPLAY: fills the screen until ended: a document
//     scrolled every few seconds, full-screen moving video with grain, or a meeting (the document
//     still, one 480x270 video tile at 30 fps, the pointer moving and a clock ticking).
//   screen_record produce still|busy|meeting PIPEWIRE_FOLDER WxH: a video source node of that
//     content, as a compositor casts the screen (pictures only when something changed, the
//     pointer left out); prints its node id, then sends until ended, printing the pictures sent
//     so far to stderr on SIGUSR1 and at the end.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/linux/capture_linux.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "base/thread_heaps.h"
#include "testing/pipewire_source.h"

using namespace std::chrono;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_report{false};

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int record(std::shared_ptr<QovmarkMac::host::CaptureHost> host,
           const QovmarkMac::host::ScreenCounts& counts, int seconds, const char* folder) {
    QovmarkMac::LogRecorder log;
    QovmarkMac::RecorderEnvironment env;
    env.capture = host;
    QovmarkMac::Recorder recorder(env);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto started = recorder.start(folder, "bench");
    if (!started) {
        std::fprintf(stderr, "the recording did not start (code %lld)\n",
                     static_cast<long long>(QovmarkMac::code(started.error().error)));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // What a user waits for after stopping: the file finished, playable, in its place.
    const auto stopping = steady_clock::now();
    auto outcome = recorder.stop(started->id);
    std::fprintf(stderr, "stop to saved file: %lld ms\n",
                 static_cast<long long>(
                     duration_cast<milliseconds>(steady_clock::now() - stopping).count()));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    long screen = -1, audio = -1, mic = -1;
    const std::regex drops("Dropped buffers: (\\d+) screen, (\\d+) audio, (\\d+) microphone");
    for (const auto& line : log.lines()) {
        // On stderr, for the script to read what the recorder says it lost.
        std::fprintf(stderr, "log: %s\n", line.c_str());
        std::smatch m;
        if (std::regex_search(line, m, drops)) {
            screen = std::stol(m[1]);
            audio = std::stol(m[2]);
            mic = std::stol(m[3]);
        }
    }
    const auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    std::printf("%.3f %ld %lld %lld %ld %ld %ld %s %s\n", cpuSeconds(after) - cpuSeconds(before),
                after.ru_maxrss, static_cast<long long>(counts.framesGrabbed.load()),
                static_cast<long long>(counts.framesMissed.load()), screen, audio, mic,
                saved ? "complete" : "failed", saved ? saved->file.c_str() : "-");
    return saved ? 0 : 1;
}

int join(const char* display, const char* server, int times, const char* folder) {
    for (int i = 0; i < times; ++i) {
        // A host per meeting, as the program makes one for each capture.
        QovmarkMac::RecorderEnvironment env;
        env.capture = std::make_shared<QovmarkMac::host::LinuxCaptureHost>(
            QovmarkMac::host::LinuxCaptureOptions{display, server});
        QovmarkMac::Recorder recorder(env);
        const auto asked = steady_clock::now();
        auto started = recorder.start(folder, "bench");
        const auto first = steady_clock::now();
        if (!started) {
            std::fprintf(stderr, "the recording did not start (code %lld)\n",
                         static_cast<long long>(QovmarkMac::code(started.error().error)));
            return 1;
        }
        std::this_thread::sleep_for(seconds(2));
        const auto stopping = steady_clock::now();
        const auto outcome = recorder.stop(started->id);
        const auto saved = steady_clock::now();
        if (!std::holds_alternative<QovmarkMac::Saved>(outcome)) {
            std::fprintf(stderr, "the recording was not saved\n");
            return 1;
        }
        std::printf("%.1f %.1f\n", duration<double, std::milli>(first - asked).count(),
                    duration<double, std::milli>(saved - stopping).count());
        std::fflush(stdout);
    }
    return 0;
}

// The same pseudo-random numbers every run.
struct XorShift {
    std::uint32_t seed = 12345;
    std::uint32_t operator()() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    }
};

// Soft shapes panning across a picture under fresh grain, as camera video looks; 0x00RRGGBB pixels.
class Video {
  public:
    Video(int w, int h)
        : w_(w),
          h_(h),
          columns_(static_cast<std::size_t>(w) * 2),
          rows_(static_cast<std::size_t>(h) * 2) {
        for (std::size_t x = 0; x < columns_.size(); ++x) {
            const auto v =
                static_cast<std::uint32_t>(96 + 80 * std::sin(static_cast<double>(x) / 97));
            columns_[x] = (v << 16) | ((v / 2) << 8);
        }
        for (std::size_t y = 0; y < rows_.size(); ++y)
            rows_[y] = static_cast<std::uint32_t>(60 + 60 * std::cos(static_cast<double>(y) / 61));
    }
    // Frame `t` into the w x h area at (x0, y0) of pixels `stride` wide.
    void paint(std::uint32_t* pixels, int stride, int x0, int y0, std::uint32_t t) {
        for (int y = 0; y < h_; ++y) {
            std::uint32_t* line = pixels + static_cast<std::size_t>(y0 + y) * stride + x0;
            const std::uint32_t base = rows_[static_cast<std::size_t>((y + t * 3) % h_)];
            for (int x = 0; x < w_; ++x) {
                const std::uint32_t grain = random() & 0x0f0f0f;
                line[x] = (columns_[static_cast<std::size_t>((x + t * 7) % w_)] + base + grain) &
                          0xffffff;
            }
        }
    }

  private:
    int w_, h_;
    std::vector<std::uint32_t> columns_, rows_;
    XorShift random;
};

// The meeting content's parts: a 480x270 video tile at the page's lower right, a clock at its
// upper right, and the pointer's path.
struct Tile {
    int x, y, w, h;
};

Tile meetingTile(int w, int h) {
    return {w - 480 - 32, h - 270 - 32, 480, 270};
}

Tile clockArea(int w) {
    return {w - 200, 12, 160, 28};
}

// The clock's "digits" for second `second`: bars whose widths follow the time.
std::vector<Tile> clockDigits(int w, std::uint32_t second) {
    const Tile area = clockArea(w);
    std::vector<Tile> bars;
    std::uint32_t value = second;
    for (int digit = 0; digit < 5; ++digit, value /= 10)
        bars.push_back({area.x + 4 + digit * 30, area.y + 4 + static_cast<int>(value % 10),
                        10 + static_cast<int>(value % 10) * 2, 20 - static_cast<int>(value % 10)});
    return bars;
}

// The pointer drifts over the page in slow loops.
std::pair<int, int> pointerAt(int w, int h, std::uint32_t frame) {
    const double t = frame / 30.0;
    return {static_cast<int>(w / 2 + w / 3 * std::sin(t * 0.7)),
            static_cast<int>(h / 2 + h / 3 * std::sin(t * 1.1))};
}

// 32-bit pixels shared with the X server, put on a window.
struct SharedPicture {
    xcb_shm_seg_t segment = 0;
    std::uint32_t* pixels = nullptr;
};

SharedPicture share(xcb_connection_t* c, std::size_t bytes) {
    SharedPicture p;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return p;
    p.pixels = static_cast<std::uint32_t*>(shmat(id, nullptr, 0));
    p.segment = xcb_generate_id(c);
    xcb_shm_attach(c, p.segment, static_cast<std::uint32_t>(id), 0);
    xcb_flush(c);
    xcb_get_input_focus_reply_t* sync =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(sync);
    shmctl(id, IPC_RMID, nullptr);
    return p;
}

int show(const char* kind, const char* display) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t white = screen->white_pixel;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &white);
    xcb_map_window(c, window);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const auto frame = duration_cast<steady_clock::duration>(duration<double>(1.0 / 30));
    auto next = steady_clock::now();
    XorShift random;
    // Lines of "words" in a column, like a page of text.
    const int lineHeight = 22, margin = 240;
    auto drawLine = [&](int y) {
        std::uint32_t colour = 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t clear{0, static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(lineHeight)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &clear);
        colour = 0x202020;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        std::vector<xcb_rectangle_t> words;
        for (int x = margin; x < w - margin;) {
            const int len = 12 + static_cast<int>(random() % 70);
            if (x + len > w - margin) break;
            words.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + 6),
                             static_cast<std::uint16_t>(len), 11});
            x += len + 8;
        }
        xcb_poly_fill_rectangle(c, window, gc, static_cast<std::uint32_t>(words.size()),
                                words.data());
    };
    if (std::strcmp(kind, "still") == 0) {
        // A few lines scroll up every 4 s.
        for (int y = 0; y < h; y += lineHeight) drawLine(y);
        xcb_flush(c);
        const int scroll = 3 * lineHeight;
        while (!g_stop.load()) {
            next += seconds(4);
            std::this_thread::sleep_until(next);
            xcb_copy_area(c, window, window, gc, 0, static_cast<std::int16_t>(scroll), 0, 0,
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h - scroll));
            for (int y = h - scroll; y < h; y += lineHeight) drawLine(y);
            xcb_flush(c);
        }
    } else if (std::strcmp(kind, "meeting") == 0) {
        // The page under a call's video tile at 30 fps, the pointer moving over it and a clock
        // ticking each second.
        for (int y = 0; y < h; y += lineHeight) drawLine(y);
        const Tile tile = meetingTile(w, h);
        SharedPicture picture = share(c, static_cast<std::size_t>(tile.w) * tile.h * 4);
        if (!picture.pixels) return 1;
        Video video(tile.w, tile.h);
        for (std::uint32_t t = 0; !g_stop.load(); ++t) {
            video.paint(picture.pixels, tile.w, 0, 0, t);
            xcb_shm_put_image(c, window, gc, static_cast<std::uint16_t>(tile.w),
                              static_cast<std::uint16_t>(tile.h), 0, 0,
                              static_cast<std::uint16_t>(tile.w),
                              static_cast<std::uint16_t>(tile.h), static_cast<std::int16_t>(tile.x),
                              static_cast<std::int16_t>(tile.y), screen->root_depth,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, 0, picture.segment, 0);
            const auto [px, py] = pointerAt(w, h, t);
            xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(px),
                             static_cast<std::int16_t>(py));
            if (t % 30 == 0) {
                std::vector<xcb_rectangle_t> digits;
                std::uint32_t colour = 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const Tile clock = clockArea(w);
                xcb_rectangle_t clear{
                    static_cast<std::int16_t>(clock.x), static_cast<std::int16_t>(clock.y),
                    static_cast<std::uint16_t>(clock.w), static_cast<std::uint16_t>(clock.h)};
                xcb_poly_fill_rectangle(c, window, gc, 1, &clear);
                for (const Tile& d : clockDigits(w, t / 30))
                    digits.push_back(
                        {static_cast<std::int16_t>(d.x), static_cast<std::int16_t>(d.y),
                         static_cast<std::uint16_t>(d.w), static_cast<std::uint16_t>(d.h)});
                colour = 0x202020;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                xcb_poly_fill_rectangle(c, window, gc, static_cast<std::uint32_t>(digits.size()),
                                        digits.data());
            }
            xcb_flush(c);
            next += frame;
            std::this_thread::sleep_until(next);
            if (steady_clock::now() > next + frame) next = steady_clock::now();
        }
    } else {
        // Soft shapes panning across the screen under fresh grain, as camera video looks.
        SharedPicture picture = share(c, static_cast<std::size_t>(w) * h * 4);
        if (!picture.pixels) return 1;
        Video video(w, h);
        for (std::uint32_t t = 0; !g_stop.load(); ++t) {
            video.paint(picture.pixels, w, 0, 0, t);
            xcb_shm_put_image(c, window, gc, static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h), 0, 0, static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h), 0, 0, screen->root_depth,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, 0, picture.segment, 0);
            xcb_flush(c);
            next += frame;
            std::this_thread::sleep_until(next);
            if (steady_clock::now() > next + frame) next = steady_clock::now();
        }
    }
    xcb_disconnect(c);
    return 0;
}

// Lines of "words" in a column, like a page of text, into 0x00RRGGBB pixels.
class Page {
  public:
    static constexpr int kLineHeight = 22;
    void line(std::uint32_t* pixels, int w, int y) {
        const int margin = 240;
        for (int r = y; r < y + kLineHeight; ++r)
            std::fill_n(pixels + static_cast<std::size_t>(r) * w, w, 0xffffffu);
        for (int x = margin; x < w - margin;) {
            const int len = 12 + static_cast<int>(random() % 70);
            if (x + len > w - margin) break;
            for (int r = y + 6; r < y + 17; ++r)
                std::fill_n(pixels + static_cast<std::size_t>(r) * w + x, len, 0x202020u);
            x += len + 8;
        }
    }

  private:
    XorShift random;
};

qov::testing::Painter painter(const std::string& kind, int w, int h) {
    if (kind == "still") {
        // A few lines scroll up every 4 s.
        auto page = std::make_shared<Page>();
        return [page, w, h](std::uint32_t* p, int, int, std::uint64_t frame) {
            const int rows = h - h % Page::kLineHeight;
            if (frame == 0) {
                for (int y = 0; y < rows; y += Page::kLineHeight) page->line(p, w, y);
                return true;
            }
            if (frame % 120 != 0) return false;
            const int scroll = 3 * Page::kLineHeight;
            std::memmove(p, p + static_cast<std::size_t>(scroll) * w,
                         static_cast<std::size_t>(rows - scroll) * w * 4);
            for (int y = rows - scroll; y < rows; y += Page::kLineHeight) page->line(p, w, y);
            return true;
        };
    }
    if (kind == "busy") {
        auto video = std::make_shared<Video>(w, h);
        return [video, w](std::uint32_t* p, int, int, std::uint64_t frame) {
            video->paint(p, w, 0, 0, static_cast<std::uint32_t>(frame));
            return true;
        };
    }
    // The meeting: the page under a call's video tile at 30 fps and a clock ticking each second;
    // the pointer is not in the pictures, as the cast hides it.
    auto page = std::make_shared<Page>();
    auto camera = std::make_shared<Video>(meetingTile(w, h).w, meetingTile(w, h).h);
    return [page, camera, w, h](std::uint32_t* p, int, int, std::uint64_t frame) {
        if (frame == 0)
            for (int y = 0; y + Page::kLineHeight <= h; y += Page::kLineHeight) page->line(p, w, y);
        const Tile tile = meetingTile(w, h);
        camera->paint(p, w, tile.x, tile.y, static_cast<std::uint32_t>(frame));
        if (frame % 30 == 0) {
            const Tile clock = clockArea(w);
            for (int y = clock.y; y < clock.y + clock.h; ++y)
                std::fill_n(p + static_cast<std::size_t>(y) * w + clock.x, clock.w, 0xffffffu);
            for (const Tile& d : clockDigits(w, static_cast<std::uint32_t>(frame / 30)))
                for (int y = d.y; y < d.y + d.h; ++y)
                    std::fill_n(p + static_cast<std::size_t>(y) * w + d.x, d.w, 0x202020u);
        }
        return true;
    };
}

int produce(const std::string& kind, const char* folder, const char* size) {
    int w = 0, h = 0;
    if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return 2;
    auto source = qov::testing::PipeWireSource::start(
        {.runtimeFolder = folder, .width = w, .height = h, .paint = painter(kind, w, h)});
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().c_str());
        return 1;
    }
    std::printf("%u\n", (*source)->node());
    std::fflush(stdout);
    const auto report = [&] {
        std::fprintf(stderr, "pictures sent: %lld\n", static_cast<long long>((*source)->sent()));
    };
    while (!g_stop.load()) {
        std::this_thread::sleep_for(milliseconds(20));
        if (g_report.exchange(false)) report();
    }
    report();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's heaps, so that what is measured is what users run.
    qov::cap_thread_heaps();
    // Recordings are written and read through FFmpeg, as the program binds it.
    QovmarkMac::useMediaHost(QovmarkMac::host::fileMedia());
    signal(SIGTERM, [](int) { g_stop.store(true); });
    signal(SIGINT, [](int) { g_stop.store(true); });
    signal(SIGUSR1, [](int) { g_report.store(true); });
    if (argc == 6 && std::strcmp(argv[1], "record") == 0) {
        auto host = std::make_shared<QovmarkMac::host::LinuxCaptureHost>(
            QovmarkMac::host::LinuxCaptureOptions{argv[2], argv[3]});
        return record(host, host->counts(), std::atoi(argv[4]), argv[5]);
    }
    if (argc == 7 && std::strcmp(argv[1], "cast") == 0) {
        QovmarkMac::host::WaylandCaptureOptions options;
        options.source = std::make_shared<qov::testing::NodeCasts>(
            argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
        options.soundServer = argv[4];
        auto host = std::make_shared<QovmarkMac::host::WaylandCaptureHost>(options);
        return record(host, host->counts(), std::atoi(argv[5]), argv[6]);
    }
    if (argc == 6 && std::strcmp(argv[1], "join") == 0)
        return join(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (argc == 4 && std::strcmp(argv[1], "show") == 0) return show(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "produce") == 0)
        return produce(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: screen_record record DISPLAY SERVER SECONDS FOLDER | cast PIPEWIRE_FOLDER "
                 "NODE SERVER SECONDS FOLDER | join DISPLAY SERVER TIMES FOLDER | show "
                 "still|busy|meeting DISPLAY | produce "
                 "still|busy|meeting PIPEWIRE_FOLDER WxH\n");
    return 2;
}
