// Records a private Xvfb screen, or a video node on a private PipeWire server as a Wayland
// compositor casts the screen, and a private PulseAudio daemon through the capture manager: a
// picture whose colour keeps changing, a 440 Hz tone playing on the default sink and a 1000 Hz
// tone on the default source.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <thread>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/linux/capture_linux.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/pipewire_screen.h"
#include "QovmarkMac/host/linux/pulse_capture.h"
#include "QovmarkMac/recorded_audio.h"
#include "base/thread.h"
#include "testing/child_process.h"
#include "testing/pipewire_source.h"
#include "testing/private_desktop.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::testing::waitFor;
using QovmarkMac::CaptureError;
using QovmarkMac::Recorder;
using QovmarkMac::host::LinuxCaptureHost;
using QovmarkMac::host::LinuxCaptureOptions;

namespace {

constexpr double kSystemTone = 440;
constexpr double kMicrophoneTone = 1000;
constexpr double kOwnTone = 2500;  // played by this test's own child

// A mono 16-bit WAV file of a tone.
void writeTone(const fs::path& file, double frequency, int seconds) {
    const std::uint32_t frames = 48000u * static_cast<std::uint32_t>(seconds);
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
            10000 * std::sin(2 * std::numbers::pi * frequency * i / 48000))));
}

// Strength of one frequency over a stretch of samples (Goertzel).
double power(const std::vector<float>& s, std::size_t from, std::size_t count, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / 48000;
    double a = 0, b = 0;
    for (std::size_t i = from; i < from + count && i < s.size(); ++i) {
        const double c = s[i] + 2 * std::cos(w) * a - b;
        b = a;
        a = c;
    }
    return (a * a + b * b - 2 * std::cos(w) * a * b) / static_cast<double>(count * count);
}

// A null sink renders up to its latency ahead of time, 2 s until a client asks for less, and its
// monitor stays silent until that much has passed. A listener with a short latency, started first
// and kept open, brings both sinks down to it before a recording starts. It hears everything the
// system plays, this process's own players too.
class Listener {
  public:
    explicit Listener(const std::string& server) {
        QovmarkMac::host::PulseCapture::Handlers handlers;
        handlers.deliver = [this](QovmarkMac::host::OutputType type,
                                  const QovmarkMac::host::SampleBuffer& s) {
            std::lock_guard lock(mutex_);
            if (type == QovmarkMac::host::OutputType::microphone) {
                mic_ = true;
                return;
            }
            for (std::size_t i = 0; i < s.audio->samples.size(); i += 2)
                system_.push_back(s.audio->samples[i]);
            if (system_.size() > kKept) system_.erase(system_.begin(), system_.end() - kKept);
        };
        auto capture =
            QovmarkMac::host::PulseCapture::start({.server = server, .excludeOwnPlayback = false},
                                                  handlers, QovmarkMac::host::hostClock());
        if (capture) capture_ = std::move(*capture);
    }
    // A starved machine may take a while to start the server's streams.
    bool ready() const {
        return capture_ && waitFor(
                               [&] {
                                   std::lock_guard lock(mutex_);
                                   return mic_ && !system_.empty();
                               },
                               60s);
    }
    // The last 0.2 s of system audio hold this tone.
    bool hears(double frequency) const {
        std::lock_guard lock(mutex_);
        return system_.size() == kKept && power(system_, 0, kKept, frequency) > 0.005;
    }

  private:
    static constexpr std::size_t kKept = 9600;
    mutable std::mutex mutex_;
    bool mic_ = false;
    std::vector<float> system_;  // left channel
    std::unique_ptr<QovmarkMac::host::PulseCapture> capture_;
};

// A window over the whole screen whose colour changes every few frames.
class ChangingWindow {
  public:
    explicit ChangingWindow(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection_, window_);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        xcb_flush(connection_);
        const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        thread_ = qov::start_thread_or_throw("qov-test-window", [this, all] {
            for (std::uint32_t i = 0; !stop_.load(); ++i) {
                const std::uint32_t colour = (i * 0x2f1b37u) & 0xffffffu;
                xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
                xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
                xcb_flush(connection_);
                std::this_thread::sleep_for(70ms);
            }
        });
    }
    ~ChangingWindow() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Video {
    std::vector<double> brightness;       // mean luma of each frame
    std::vector<double> times;            // seconds, of each frame
    std::vector<double> corner;           // mean luma of each frame's bottom-right 16x16 pixels
    double lastFrame = 0;                 // seconds
    int width = 0, height = 0;            // of the stream
    std::set<std::pair<int, int>> sizes;  // of the decoded pictures
};

Video decodeVideo(const fs::path& file) {
    Video out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecContext* decoder = nullptr;
    if (index >= 0) {
        const auto* par = format->streams[index]->codecpar;
        out.width = par->width;
        out.height = par->height;
        decoder = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        avcodec_parameters_to_context(decoder, par);
        avcodec_open2(decoder, nullptr, nullptr);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            double sum = 0;
            for (int y = 0; y < frame->height; ++y)
                for (int x = 0; x < frame->width; ++x)
                    sum += frame->data[0][y * frame->linesize[0] + x];
            out.brightness.push_back(sum / (frame->width * frame->height));
            double cornerSum = 0;
            for (int y = frame->height - 16; y < frame->height; ++y)
                for (int x = frame->width - 16; x < frame->width; ++x)
                    cornerSum += frame->data[0][y * frame->linesize[0] + x];
            out.corner.push_back(cornerSum / 256);
            out.lastFrame = static_cast<double>(frame->best_effort_timestamp) *
                            av_q2d(format->streams[index]->time_base);
            out.times.push_back(out.lastFrame);
            out.sizes.emplace(frame->width, frame->height);
        }
    };
    while (decoder && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) drain();
        av_packet_unref(packet);
    }
    if (decoder) {
        avcodec_send_packet(decoder, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

std::vector<float> readTrack(const fs::path& file, QovmarkMac::ExtractedTrack role) {
    std::vector<float> out;
    auto reader = QovmarkMac::TrackReader::open(file);
    if (!reader) return out;
    while (auto chunk = (*reader)->next(role)) {
        out.resize(static_cast<std::size_t>(chunk->startFrame));
        out.insert(out.end(), chunk->samples.begin(), chunk->samples.end());
    }
    return out;
}

std::int64_t onset(const std::vector<float>& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > 0.05f) return static_cast<std::int64_t>(i);
    return -1;
}

// The file writer as the recording writer drives it, noting where the last sample appended to
// each track ends on the file's timeline. The file is judged against these rather than against
// the clock, which a loaded machine shifts.
class NotingAssetWriter final : public QovmarkMac::host::AssetWriter {
  public:
    struct Track {
        std::int64_t appended = 0;  // samples
        double end = 0;             // seconds from the session's start
        // Pictures other than the writer's repeats of the one before, which a busy machine's
        // dropped pictures leave standing; and the last picture appended.
        std::int64_t grabbed = 0;
        std::shared_ptr<const QovmarkMac::host::VideoFrame> last;
    };
    // What was appended, by input: the video and the two audio tracks in the order added.
    struct Notes {
        std::mutex mutex;
        std::vector<Track> tracks;
        std::vector<Track> read() {
            std::lock_guard lock(mutex);
            return tracks;
        }
    };

    static QovmarkMac::host::AssetWriterFactory factory(std::shared_ptr<Notes> notes) {
        return [notes](const fs::path& file, std::chrono::nanoseconds fragmentInterval)
                   -> std::expected<std::unique_ptr<AssetWriter>, QovmarkMac::host::HostError> {
            auto made = QovmarkMac::host::makeFileAssetWriter(file, fragmentInterval);
            if (!made) return std::unexpected(made.error());
            return std::make_unique<NotingAssetWriter>(std::move(*made), notes);
        };
    }
    NotingAssetWriter(std::unique_ptr<AssetWriter> file, std::shared_ptr<Notes> notes)
        : file_(std::move(file)), notes_(std::move(notes)) {}

    Input addInput(const QovmarkMac::host::InputSettings& settings, bool realTime) override {
        const Input input = file_->addInput(settings, realTime);
        std::lock_guard lock(notes_->mutex);
        if (notes_->tracks.size() <= static_cast<std::size_t>(input))
            notes_->tracks.resize(static_cast<std::size_t>(input) + 1);
        return input;
    }
    bool startWriting() override { return file_->startWriting(); }
    void startSession(QovmarkMac::host::HostTime at) override {
        session_ = at;
        file_->startSession(at);
    }
    bool isReadyForMoreMediaData(Input input) const override {
        return file_->isReadyForMoreMediaData(input);
    }
    bool append(Input input, const QovmarkMac::host::SampleBuffer& sample) override {
        if (!file_->append(input, sample)) return false;
        double end = std::chrono::duration<double>(sample.presentationTime - session_).count();
        if (sample.audio)
            end += static_cast<double>(sample.audio->frames()) / sample.audio->sampleRate;
        std::lock_guard lock(notes_->mutex);
        auto& track = notes_->tracks.at(static_cast<std::size_t>(input));
        ++track.appended;
        track.end = std::max(track.end, end);
        if (sample.video && sample.video != track.last) ++track.grabbed;
        if (sample.video) track.last = sample.video;
        return true;
    }
    void markAsFinished(Input input) override { file_->markAsFinished(input); }
    void finishWriting(std::function<void()> done) override {
        file_->finishWriting(std::move(done));
    }
    QovmarkMac::host::AssetWriterStatus status() const override { return file_->status(); }
    std::optional<std::string> error() const override { return file_->error(); }

  private:
    std::unique_ptr<AssetWriter> file_;
    std::shared_ptr<Notes> notes_;
    QovmarkMac::host::HostTime session_{0};
};

// A private screen showing the changing window and a private sound server playing both tones.
class Desktop {
  public:
    Desktop(int width, int height) {
        auto started =
            qov::testing::PrivateDesktop::start({.screen = qov::testing::Screen{width, height},
                                                 .sound = qov::testing::Sound::twoTones});
        if (!started) {
            error_ = started.error();
            return;
        }
        desktop_ = std::move(*started);
        listener_ = std::make_unique<Listener>(desktop_->soundServer());
        window_ = std::make_unique<ChangingWindow>(desktop_->display());
    }
    bool ready() const { return listener_ && listener_->ready(); }
    const std::string& error() const { return error_; }
    bool hears(double frequency) const { return listener_->hears(frequency); }
    std::string soundServer() const { return desktop_->soundServer(); }
    LinuxCaptureOptions options() const { return {desktop_->display(), desktop_->soundServer()}; }
    void killSoundServer() { desktop_->killSoundServer(); }

  private:
    std::unique_ptr<qov::testing::PrivateDesktop> desktop_;
    std::string error_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<ChangingWindow> window_;
};

class LinuxCapture : public ::testing::Test {
  protected:
    // With notes, the file writer notes what was appended.
    std::unique_ptr<Recorder> recorder(LinuxCaptureOptions options,
                                       std::shared_ptr<NotingAssetWriter::Notes> notes = nullptr) {
        QovmarkMac::RecorderEnvironment env;
        env.capture = std::make_shared<LinuxCaptureHost>(std::move(options));
        env.timeZone = [] { return date::locate_zone("UTC"); };
        if (notes) env.writer.makeAssetWriter = NotingAssetWriter::factory(std::move(notes));
        return std::make_unique<Recorder>(std::move(env));
    }
    // Stops a recording that ran without trouble; its file, unless it was not saved.
    std::optional<QovmarkMac::Saved> stopSaved(Recorder& rec, QovmarkMac::RecordingID id) {
        EXPECT_EQ(rec.failure(id), std::nullopt);
        auto outcome = rec.stop(id);
        auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
        if (!saved) return std::nullopt;
        return *saved;
    }
    // Stops every thread of this process for a while, as a machine that does not schedule it.
    static void holdThisProcess(const std::string& seconds) {
        auto held = qov::testing::run({"sh", "-c", "kill -STOP $0 && sleep $1 && kill -CONT $0",
                                       std::to_string(getpid()), seconds},
                                      {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(held, 0);
    }

    qov::testing::TempDir dir_{"qov-capture"};
};

TEST_F(LinuxCapture, RecordsTheScreenTheSystemToneAndTheMicrophoneTone) {
    Desktop desktop(640, 480);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    // What this process plays, through a player it started, stays out of the recording.
    writeTone(dir_.path / "own.wav", kOwnTone, 30);
    auto player = qov::testing::Child::spawn(
        {"paplay", "-s", desktop.soundServer(), "-d", "speakers", (dir_.path / "own.wav").string()},
        {"PATH=/usr/bin:/bin", "HOME=" + dir_.path.string()}, {}, "/dev/null");
    ASSERT_TRUE(player) << player.error();
    // A starved player and listener may take a while.
    ASSERT_TRUE(waitFor([&] { return desktop.hears(kOwnTone); }, 60s));
    auto host = std::make_shared<LinuxCaptureHost>(desktop.options());
    EXPECT_TRUE(host->preflightScreenCaptureAccess());
    EXPECT_EQ(host->microphoneAuthorization(),
              QovmarkMac::host::MicrophoneAuthorization::authorized);
    QovmarkMac::RecorderEnvironment env;
    env.capture = host;
    auto notes = std::make_shared<NotingAssetWriter::Notes>();
    env.writer.makeAssetWriter = NotingAssetWriter::factory(notes);
    QovmarkMac::LogRecorder log;
    Recorder rec(env);
    auto started = rec.start(dir_.path, "Tones");
    ASSERT_TRUE(started);
    const auto begun = std::chrono::steady_clock::now();
    // Five seconds, and as many grabbed pictures in the file as the checks below need: a starved
    // machine's encoder takes about one a second, and the writer drops (and counts) the rest.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto tracks = notes->read();
            return std::chrono::steady_clock::now() - begun >= 5s && !tracks.empty() &&
                   tracks[0].grabbed > 30;
        },
        300s));
    EXPECT_EQ(rec.failure(started->id), std::nullopt);
    auto outcome = rec.stop(started->id);
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);

    // The picture changes over time.
    auto video = decodeVideo(saved->file);
    std::set<int> distinct;
    for (double b : video.brightness) distinct.insert(static_cast<int>(b));
    const auto written = notes->read();
    ASSERT_EQ(written.size(), 3u);
    std::printf(
        "%zu pictures in the file, %zu distinct; %.1f s of pictures and %.2f s of sound "
        "lost; pictures, system sound and microphone written up to %.2f, %.2f, %.2f s\n",
        video.brightness.size(), distinct.size(),
        std::chrono::duration<double>(saved->lost.pictures).count(),
        std::chrono::duration<double>(saved->lost.sound).count(), written[0].end, written[1].end,
        written[2].end);
    ASSERT_GT(video.brightness.size(), 30u);
    EXPECT_GT(distinct.size(), 20u);

    auto system = readTrack(saved->file, QovmarkMac::ExtractedTrack::system);
    auto mic = readTrack(saved->file, QovmarkMac::ExtractedTrack::mic);
    ASSERT_GT(system.size(), 48000u * 4);
    ASSERT_GT(mic.size(), 48000u * 4);
    // Each track holds its own tone and not the other's, from its start to its end.
    for (std::size_t from : {std::size_t{4800}, system.size() / 2, system.size() - 24000}) {
        EXPECT_GT(power(system, from, 9600, kSystemTone),
                  100 * power(system, from, 9600, kMicrophoneTone))
            << from;
        EXPECT_GT(power(mic, from, 9600, kMicrophoneTone),
                  100 * power(mic, from, 9600, kSystemTone))
            << from;
        EXPECT_GT(power(system, from, 9600, kSystemTone),
                  1000 * power(system, from, 9600, kOwnTone))
            << from;
    }
    // Sound starts with the picture: no silence was put in front of either track.
    EXPECT_LT(onset(system), 4800);
    EXPECT_LT(onset(mic), 4800);
    // No sound was lost, and none is said to be (a busy machine may drop pictures).
    EXPECT_EQ(saved->lost.sound, 0s) << testing::PrintToString(log.lines());
    // And each track runs to the end of what the writer appended to it: no picture or sound is
    // lost at the end, and the tracks end as far apart as their last samples did.
    EXPECT_EQ(static_cast<std::int64_t>(video.times.size()), written[0].appended);
    EXPECT_NEAR(video.lastFrame, written[0].end, 0.001);  // the file's time base is finer
    // The writer places a sound within 10 ms of its timestamp before it fills a gap or cuts.
    EXPECT_NEAR(static_cast<double>(system.size()) / 48000, written[1].end, 0.011);
    EXPECT_NEAR(static_cast<double>(mic.size()) / 48000, written[2].end, 0.011);
}

// A busy machine may leave the recorder unscheduled for a while; the sound server keeps what
// was played meanwhile, and every bit of it reaches the file in its place.
TEST_F(LinuxCapture, SoundPlayedWhileTheRecorderWasHeldUpIsKeptInItsPlace) {
    Desktop desktop(320, 240);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    auto rec = recorder(desktop.options());
    auto started = rec->start(dir_.path, "Held up");
    ASSERT_TRUE(started);
    const auto recordFor = [](std::chrono::milliseconds length) {
        const auto begun = std::chrono::steady_clock::now();
        waitFor([&] { return std::chrono::steady_clock::now() - begun >= length; }, length + 1s);
    };
    recordFor(1500ms);
    // Every thread of this process stopped for 0.6 s, as when the cores are all taken.
    holdThisProcess("0.6");
    recordFor(1500ms);
    auto saved = stopSaved(*rec, started->id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lost.sound, 0s);

    auto system = readTrack(saved->file, QovmarkMac::ExtractedTrack::system);
    auto mic = readTrack(saved->file, QovmarkMac::ExtractedTrack::mic);
    ASSERT_GT(system.size(), 48000u * 3);
    ASSERT_GT(mic.size(), 48000u * 3);
    // Each tone in every tenth of a second, the stop's last fifth left aside.
    for (std::size_t from = 4800; from + 9600 < system.size(); from += 4800)
        EXPECT_GT(power(system, from, 4800, kSystemTone),
                  100 * power(system, from, 4800, kMicrophoneTone))
            << "system sound missing at " << static_cast<double>(from) / 48000 << " s";
    for (std::size_t from = 4800; from + 9600 < mic.size(); from += 4800)
        EXPECT_GT(power(mic, from, 4800, kMicrophoneTone),
                  100 * power(mic, from, 4800, kSystemTone))
            << "microphone sound missing at " << static_cast<double>(from) / 48000 << " s";
}

// A stop that comes while the sound reader is behind, as on a busy machine: what the sound server
// holds up to the stop still reaches the recording, rather than going with the closed streams; and
// what the stop could not wait for is counted as lost, silent up to the stop.
TEST_F(LinuxCapture, SoundTheServerStillHoldsAtTheStopIsKeptOrCountedAsLost) {
    Desktop desktop(320, 240);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    using QovmarkMac::host::HostTime;
    using QovmarkMac::host::OutputType;
    const auto& clock = QovmarkMac::host::hostClock();
    for (const auto stopWait : {20000ms, 0ms}) {
        SCOPED_TRACE(stopWait.count());
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, heldUp = false, released = false;
        HostTime heldAt{0};
        std::map<OutputType, HostTime> reached, reachedWhenHeld;
        std::map<OutputType, std::chrono::nanoseconds> lostSinceTheHold;
        QovmarkMac::host::PulseCapture::Handlers handlers;
        handlers.deliver = [&](OutputType type, const QovmarkMac::host::SampleBuffer& s) {
            std::unique_lock lock(mutex);
            reached[type] =
                s.presentationTime + HostTime(s.audio->frames() * 1'000'000'000 / 48000);
            for (const auto& lost : s.lost)
                if (heldUp && lost.from + lost.length > heldAt)
                    lostSinceTheHold[type] += lost.length;
            // The reader is held up in its own thread while the server goes on.
            if (holding && !heldUp) {
                heldUp = true;
                heldAt = clock.now();
                reachedWhenHeld = reached;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
        };
        auto capture = QovmarkMac::host::PulseCapture::start(
            {.server = desktop.soundServer(), .stopWait = stopWait}, handlers, clock);
        ASSERT_TRUE(capture) << capture.error().text;
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return reached.size() == 2;
        }));
        {
            std::unique_lock lock(mutex);
            holding = true;
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return heldUp; }));
        }
        const auto begun = std::chrono::steady_clock::now();
        waitFor([&] { return std::chrono::steady_clock::now() - begun >= 2s; }, 3s);
        const auto stoppedAt = clock.now();
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        (*capture)->stop();
        // The stop reads its own moment a little after `stoppedAt`; what it counts as lost ends
        // there, and so by the time it returns at the latest.
        const auto stopReturned = clock.now();

        std::lock_guard lock(mutex);
        for (auto type : {OutputType::audio, OutputType::microphone}) {
            SCOPED_TRACE(static_cast<int>(type));
            // Up to the stop, whole blocks of 10 ms aside.
            EXPECT_GE(reached[type], stoppedAt - 50ms)
                << std::chrono::duration<double>(stoppedAt - reached[type]).count() << " s short";
            const double lost = std::chrono::duration<double>(lostSinceTheHold[type]).count();
            // From the end of what was read when the reader was held up.
            const double held =
                std::chrono::duration<double>(stoppedAt - reachedWhenHeld[type]).count();
            const double heldToTheReturn =
                std::chrono::duration<double>(stopReturned - reachedWhenHeld[type]).count();
            if (stopWait > 0ms) {
                EXPECT_EQ(lost, 0);
            } else {
                // Without a wait, what was held up is lost, up to a few blocks read meanwhile.
                EXPECT_LE(lost, heldToTheReturn);
                EXPECT_GE(lost, held - 0.2);
            }
        }
    }
}

// A recorder stopped outright for 10 s (a suspended laptop, a machine swapping): what the sound
// server kept reaches the file in its place, and whatever it could not keep is counted as lost
// sound, so that every second of both tracks is either heard or accounted for.
TEST_F(LinuxCapture, SoundOfARecorderStoppedForTenSecondsIsKeptOrCountedAsLost) {
    Desktop desktop(320, 240);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    QovmarkMac::LogRecorder log;
    auto notes = std::make_shared<NotingAssetWriter::Notes>();
    auto rec = recorder(desktop.options(), notes);
    auto started = rec->start(dir_.path, "Stopped");
    ASSERT_TRUE(started);
    const auto begun = std::chrono::steady_clock::now();
    // Both sound tracks written up to `seconds` into the recording.
    const auto soundReaches = [&](double seconds) {
        return waitFor(
            [&] {
                const auto t = notes->read();
                return t.size() == 3 && t[1].end >= seconds && t[2].end >= seconds;
            },
            60s);
    };
    ASSERT_TRUE(soundReaches(2));
    holdThisProcess("10");
    const double resumed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(soundReaches(resumed + 2));
    auto saved = stopSaved(*rec, started->id);
    ASSERT_TRUE(saved);

    auto system = readTrack(saved->file, QovmarkMac::ExtractedTrack::system);
    auto mic = readTrack(saved->file, QovmarkMac::ExtractedTrack::mic);
    // The file's timeline is the wall's: the stop is in it, as sound or as silence.
    ASSERT_GT(system.size(), static_cast<std::size_t>(48000 * (resumed + 1.5)));
    ASSERT_GT(mic.size(), static_cast<std::size_t>(48000 * (resumed + 1.5)));
    // Tenths of a second in which either track misses its tone, the first and the stop's last
    // fifth left aside.
    constexpr std::size_t kTenth = 4800;
    const std::size_t end = std::min(system.size(), mic.size()) - 2 * kTenth;
    int heard = 0, missing = 0;
    for (std::size_t from = kTenth; from + kTenth <= end; from += kTenth) {
        const bool systemHeard = power(system, from, kTenth, kSystemTone) >
                                 100 * power(system, from, kTenth, kMicrophoneTone);
        const bool micHeard =
            power(mic, from, kTenth, kMicrophoneTone) > 100 * power(mic, from, kTenth, kSystemTone);
        (systemHeard && micHeard ? heard : missing) += 1;
    }
    const double lost = std::chrono::duration<double>(saved->lost.sound).count();
    std::printf(
        "stopped 10 s: %.1f s of %.1f s heard in both tracks, %.1f s missing, %.2f s "
        "counted lost\n",
        heard / 10.0, (heard + missing) / 10.0, missing / 10.0, lost);
    EXPECT_NEAR(lost, missing / 10.0, 0.3) << "missing sound must be counted, and only that";
    if (lost > 0) {
        EXPECT_TRUE(log.contains(" of sound")) << testing::PrintToString(log.lines());
    }
}

// Where PipeWire serves the sound, a player's sound already playing when the recording starts is
// in the recording from its first instant.
TEST_F(LinuxCapture, OnPipeWiresSoundServerSoundPlayingBeforeTheStartIsHeardFromTheFirstInstant) {
    if (!qov::testing::on_path("pipewire-pulse")) GTEST_SKIP() << "pipewire-pulse is not installed";
    auto desktop =
        qov::testing::PrivateDesktop::start({.screen = qov::testing::Screen{320, 240},
                                             .bus = true,
                                             .sound = qov::testing::Sound::silentOnPipeWire,
                                             .pipewire = true});
    ASSERT_TRUE(desktop) << desktop.error();
    const std::string server = (*desktop)->soundServer();
    writeTone(dir_.path / "tone.wav", kSystemTone, 60);
    // A player that names another process as its own: one of this process's would be left out.
    auto player = qov::testing::Child::spawn(
        {"paplay", "-s", server, "-d", "speakers", (dir_.path / "tone.wav").string()},
        {"PATH=/usr/bin:/bin", "HOME=" + dir_.path.string(), "PULSE_PROP=application.process.id=1"},
        {}, "/dev/null");
    ASSERT_TRUE(player) << player.error();
    {
        Listener listener(server);
        ASSERT_TRUE(listener.ready());
        ASSERT_TRUE(waitFor([&] { return listener.hears(kSystemTone); }));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto rec = recorder({(*desktop)->display(), server});
        auto started = rec->start(dir_.path, "Playing " + std::to_string(round));
        ASSERT_TRUE(started);
        const auto begun = std::chrono::steady_clock::now();
        waitFor([&] { return std::chrono::steady_clock::now() - begun >= 3s; }, 4s);
        auto saved = stopSaved(*rec, started->id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->lost.sound, 0s);
        auto system = readTrack(saved->file, QovmarkMac::ExtractedTrack::system);
        ASSERT_GT(system.size(), 48000u * 2);
        // The tone from the first tenth of a second on. (Later tenths are not held to it: a
        // player on a loaded machine may itself leave a short gap in what it plays.)
        EXPECT_LT(onset(system), 4800);
        EXPECT_GT(power(system, 0, 4800, kSystemTone), 0.005);
    }
}

// The screen's size as the X server reports it now.
std::pair<int, int> screenSize(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::pair<int, int> size{0, 0};
    if (!xcb_connection_has_error(c)) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr);
        if (geometry) size = {geometry->width, geometry->height};
        std::free(geometry);
    }
    xcb_disconnect(c);
    return size;
}

// A display changes size when a monitor is plugged in or its resolution changes.
TEST_F(LinuxCapture, ADisplayThatChangesSizeKeepsRecordingInTheSizeItStartedWith) {
    auto desktop = qov::testing::PrivateDesktop::start(
        {.screen = qov::testing::Screen{640, 480, true}, .sound = qov::testing::Sound::twoTones});
    ASSERT_TRUE(desktop) << desktop.error();
    const auto& x = **desktop;
    ChangingWindow window(x.display());
    auto notes = std::make_shared<NotingAssetWriter::Notes>();
    auto rec = recorder({x.display(), x.soundServer()}, notes);
    auto started = rec->start(dir_.path, "Resized");
    ASSERT_TRUE(started);

    const std::vector<std::pair<int, int>> sizes = {{800, 600}, {320, 240}};
    std::vector<double> changedAt;  // seconds into the recording at which each change was seen
    const auto begun = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    };
    // Each size lasts 2.5 s and at least 30 pictures: a loaded machine grabs fewer a second.
    auto pictures = [&] {
        const auto tracks = notes->read();
        return tracks.empty() ? std::int64_t{0} : tracks[0].appended;
    };
    std::int64_t picturesAtChange = 0;
    auto stretchDone = [&] {
        return elapsed() >= (changedAt.empty() ? 0.0 : changedAt.back()) + 2.5 &&
               pictures() >= picturesAtChange + 30;
    };
    for (const auto& [w, h] : sizes) {
        ASSERT_TRUE(waitFor(stretchDone, 60s));
        auto resized = qov::testing::run(
            {"xrandr", "-display", x.display(), "-s", std::to_string(w) + "x" + std::to_string(h)},
            {"PATH=/usr/bin:/bin"}, "/dev/null");
        ASSERT_TRUE(resized && *resized == 0);
        ASSERT_TRUE(waitFor([&, w = w, h = h] {
            return screenSize(x.display()) == std::pair{w, h};
        }));
        changedAt.push_back(elapsed());
        picturesAtChange = pictures();
    }
    ASSERT_TRUE(waitFor(stretchDone, 60s));
    EXPECT_EQ(rec->failure(started->id), std::nullopt);
    auto outcome = rec->stop(started->id);
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);

    auto video = decodeVideo(saved->file);
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 480);
    EXPECT_TRUE(video.sizes.size() == 1) << "the picture changed size within the file";
    // While the screen is 800x600 the 640x480 window leaves its corner black, and the whole
    // screen scaled into the picture shows it: a run of pictures with a black corner, between
    // pictures whose corner changes with the window (the screen at 640x480, then at 320x240
    // scaled up). Judged on the pictures rather than on times, which a loaded machine shifts.
    auto black = [&](std::size_t i) { return video.corner[i] <= 20; };
    std::size_t runStart = 0, runLength = 0;
    for (std::size_t i = 0; i < video.corner.size();) {
        std::size_t j = i;
        while (j < video.corner.size() && black(j)) ++j;
        if (j - i > runLength) runStart = i, runLength = j - i;
        i = j + 1;
    }
    ASSERT_GE(runLength, 10u) << "no stretch with the uncovered corner in the picture";
    const std::vector<std::pair<std::size_t, std::size_t>> stretches = {
        {0, runStart},
        {runStart, runStart + runLength},
        {runStart + runLength, video.corner.size()}};
    for (std::size_t stretch = 0; stretch < stretches.size(); ++stretch) {
        std::set<int> distinct;
        std::set<int> corners;
        for (std::size_t i = stretches[stretch].first; i < stretches[stretch].second; ++i) {
            distinct.insert(static_cast<int>(video.brightness[i]));
            corners.insert(static_cast<int>(video.corner[i]));
        }
        SCOPED_TRACE(stretch);
        EXPECT_GT(distinct.size(), 5u);  // pictures keep coming, and changing
        if (stretch != 1) {
            EXPECT_GT(corners.size(), 5u);
        }
    }
}

TEST_F(LinuxCapture, NoDisplayIsNoDisplayToRecord) {
    // A display number with no server behind it, over the local socket only.
    auto rec = recorder(LinuxCaptureOptions{"unix:65531", "unix:/nonexistent/qov/native"});
    auto started = rec->start(dir_.path, "t");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::noDisplay);
    EXPECT_TRUE(dir_.names().empty());
}

TEST_F(LinuxCapture, NoSoundServerRefusesTheStartAndLeavesNoFile) {
    auto x = qov::testing::PrivateDesktop::start({.screen = qov::testing::Screen{320, 240}});
    ASSERT_TRUE(x) << x.error();
    auto host = std::make_shared<LinuxCaptureHost>(
        LinuxCaptureOptions{(*x)->display(), "unix:" + (dir_.path / "none").string()});
    EXPECT_EQ(host->microphoneAuthorization(), QovmarkMac::host::MicrophoneAuthorization::denied);
    QovmarkMac::RecorderEnvironment env;
    env.capture = host;
    Recorder rec(env);
    auto started = rec.start(dir_.path / "out", "t");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::noPermission);
    EXPECT_FALSE(fs::exists(dir_.path / "out"));
}

TEST_F(LinuxCapture, SoundServerKilledDuringARecordingKeepsTheFileAsIncomplete) {
    Desktop desktop(320, 240);
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    QovmarkMac::LogRecorder log;
    auto rec = recorder(desktop.options());
    auto started = rec->start(dir_.path, "Killed");
    ASSERT_TRUE(started);
    // A recording of 2.5 s, past its first fragment.
    const auto begun = std::chrono::steady_clock::now();
    waitFor([&] { return std::chrono::steady_clock::now() - begun >= 2500ms; });
    desktop.killSoundServer();
    std::optional<CaptureError> failure;
    EXPECT_TRUE(waitFor([&] { return (failure = rec->failure(started->id)).has_value(); }));
    EXPECT_EQ(failure, CaptureError::captureFailed);
    EXPECT_TRUE(log.contains("Stream stopped: The sound server went away"))
        << testing::PrintToString(log.lines());

    auto outcome = rec->stop(started->id);
    auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, CaptureError::captureFailed);
    ASSERT_TRUE(failed->incomplete);
    EXPECT_TRUE(failed->incomplete->filename().string().ends_with(" Killed (incomplete).mp4"));
    // What was recorded before the server went away reads back.
    auto system = readTrack(*failed->incomplete, QovmarkMac::ExtractedTrack::system);
    auto mic = readTrack(*failed->incomplete, QovmarkMac::ExtractedTrack::mic);
    EXPECT_GT(system.size(), 48000u);
    EXPECT_GT(mic.size(), 48000u);
    EXPECT_GT(power(mic, 4800, 9600, kMicrophoneTone), 100 * power(mic, 4800, 9600, kSystemTone));
}

}  // namespace

namespace {

// A private PipeWire server with the test's source node and a sound server: the X11 tests' one,
// with its tones and a listener, for a test that checks the sound; a silent one for the rest,
// which then need not wait for the listener.
class CastDesktop {
  public:
    explicit CastDesktop(spa_video_format format = SPA_VIDEO_FORMAT_BGRx,
                         qov::testing::Sound sound = qov::testing::Sound::twoTones) {
        auto started =
            qov::testing::PrivateDesktop::start({.bus = true, .sound = sound, .pipewire = true});
        if (!started) {
            error_ = started.error();
            return;
        }
        desktop_ = std::move(*started);
        auto source =
            qov::testing::PipeWireSource::start({.runtimeFolder = desktop_->pipewireFolder(),
                                                 .width = 320,
                                                 .height = 240,
                                                 .format = format});
        if (!source) {
            error_ = source.error();
            return;
        }
        source_ = std::move(*source);
        if (sound == qov::testing::Sound::twoTones)
            listener_ = std::make_unique<Listener>(desktop_->soundServer());
    }
    bool ready() const { return source_ && (!listener_ || listener_->ready()); }
    const std::string& error() const { return error_; }
    qov::testing::PipeWireSource& source() { return *source_; }
    qov::testing::PrivateDesktop& desktop() { return *desktop_; }
    std::shared_ptr<QovmarkMac::host::WaylandCaptureHost> host() const {
        return std::make_shared<QovmarkMac::host::WaylandCaptureHost>(
            QovmarkMac::host::WaylandCaptureOptions{
                std::make_shared<qov::testing::NodeCasts>(desktop_->pipewireFolder(),
                                                          source_->node()),
                desktop_->soundServer(), 2000ms, 20000ms});
    }

  private:
    std::unique_ptr<qov::testing::PrivateDesktop> desktop_;
    std::unique_ptr<qov::testing::PipeWireSource> source_;
    std::unique_ptr<Listener> listener_;
    std::string error_;
};

class WaylandCapture : public ::testing::Test {
  protected:
    // With notes, the file writer notes what was appended.
    std::unique_ptr<Recorder> recorder(std::shared_ptr<QovmarkMac::host::CaptureHost> host,
                                       std::shared_ptr<NotingAssetWriter::Notes> notes = nullptr) {
        QovmarkMac::RecorderEnvironment env;
        env.capture = std::move(host);
        env.timeZone = [] { return date::locate_zone("UTC"); };
        if (notes) env.writer.makeAssetWriter = NotingAssetWriter::factory(std::move(notes));
        return std::make_unique<Recorder>(std::move(env));
    }
    // Records at least `length`, and until more than `pictures` grabbed pictures (not the
    // writer's repeats) are in the file: a starved machine's encoder takes about one a second.
    static void recordFor(std::chrono::milliseconds length, NotingAssetWriter::Notes& notes,
                          std::int64_t pictures) {
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor(
            [&] {
                const auto tracks = notes.read();
                return std::chrono::steady_clock::now() - begun >= length && !tracks.empty() &&
                       tracks[0].grabbed > pictures;
            },
            300s));
    }
    void recordFor(std::chrono::milliseconds length) {
        const auto begun = std::chrono::steady_clock::now();
        waitFor([&] { return std::chrono::steady_clock::now() - begun >= length; }, length + 1s);
    }

    qov::testing::TempDir dir_{"qov-cast"};
};

TEST_F(WaylandCapture, RecordsTheNodeAtItsSizeThroughASizeChangeWithBothSoundTracks) {
    CastDesktop cast;
    ASSERT_TRUE(cast.ready()) << cast.error();
    auto notes = std::make_shared<NotingAssetWriter::Notes>();
    auto rec = recorder(cast.host(), notes);
    auto started = rec->start(dir_.path, "Cast");
    ASSERT_TRUE(started);
    const auto sent = cast.source().sent();
    recordFor(2500ms, *notes, 20);
    // A monitor's resolution changes: the node renegotiates its size while the reader runs.
    cast.source().resize(480, 360);
    const auto before = notes->read()[0].grabbed;
    recordFor(2500ms, *notes, before + 20);
    EXPECT_EQ(rec->failure(started->id), std::nullopt);
    auto outcome = rec->stop(started->id);
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);
    EXPECT_GT(cast.source().sent(), sent + 60);

    auto video = decodeVideo(saved->file);
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_EQ(video.sizes.size(), 1u) << "the picture changed size within the file";
    ASSERT_GT(video.brightness.size(), 40u);
    // Pictures keep changing on both sides of the size change.
    for (auto [from, to] : {std::pair{std::size_t{0}, video.brightness.size() / 3},
                            std::pair{2 * video.brightness.size() / 3, video.brightness.size()}}) {
        std::set<int> distinct;
        for (std::size_t i = from; i < to; ++i)
            distinct.insert(static_cast<int>(video.brightness[i]));
        EXPECT_GT(distinct.size(), 10u) << from;
    }
    std::set<int> distinct;
    for (double b : video.brightness) distinct.insert(static_cast<int>(b));
    EXPECT_GT(distinct.size(), 20u);
    // At most one picture per frame time of 1/30 s: 31 in any second, counting both ends.
    for (std::size_t i = 0, j = 0; i < video.times.size(); ++i) {
        while (video.times[i] - video.times[j] > 1.0) ++j;
        EXPECT_LE(i - j + 1, 31u) << video.times[i];
    }

    auto system = readTrack(saved->file, QovmarkMac::ExtractedTrack::system);
    auto mic = readTrack(saved->file, QovmarkMac::ExtractedTrack::mic);
    ASSERT_GT(system.size(), 48000u * 4);
    ASSERT_GT(mic.size(), 48000u * 4);
    for (std::size_t from : {std::size_t{4800}, system.size() / 2}) {
        EXPECT_GT(power(system, from, 9600, kSystemTone),
                  100 * power(system, from, 9600, kMicrophoneTone));
        EXPECT_GT(power(mic, from, 9600, kMicrophoneTone),
                  100 * power(mic, from, 9600, kSystemTone));
    }
}

TEST_F(WaylandCapture, AStillScreenIsRepeatedWhileTheCompositorSendsNothing) {
    CastDesktop cast(SPA_VIDEO_FORMAT_BGRx, qov::testing::Sound::silent);
    ASSERT_TRUE(cast.ready()) << cast.error();
    cast.source().fill(0x336699);
    auto rec = recorder(cast.host());
    auto started = rec->start(dir_.path, "Still");
    ASSERT_TRUE(started);
    recordFor(4000ms);
    auto outcome = rec->stop(started->id);
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);
    auto video = decodeVideo(saved->file);
    // One picture came, and the writer repeated it up to the end.
    ASSERT_GE(video.times.size(), 3u);
    EXPECT_GE(video.lastFrame, 3.0);
    std::set<int> distinct;
    for (double b : video.brightness) distinct.insert(static_cast<int>(std::lround(b)));
    EXPECT_EQ(distinct.size(), 1u);
}

TEST_F(WaylandCapture, PipeWireKilledDuringARecordingKeepsTheFileAsIncomplete) {
    CastDesktop cast(SPA_VIDEO_FORMAT_BGRx, qov::testing::Sound::silent);
    ASSERT_TRUE(cast.ready()) << cast.error();
    QovmarkMac::LogRecorder log;
    auto notes = std::make_shared<NotingAssetWriter::Notes>();
    auto rec = recorder(cast.host(), notes);
    auto started = rec->start(dir_.path, "Gone");
    ASSERT_TRUE(started);
    recordFor(2500ms, *notes, 30);
    cast.desktop().killPipeWire();
    std::optional<CaptureError> failure;
    EXPECT_TRUE(waitFor([&] { return (failure = rec->failure(started->id)).has_value(); }));
    EXPECT_EQ(failure, CaptureError::captureFailed);
    EXPECT_TRUE(log.contains("Stream stopped: PipeWire went away"))
        << testing::PrintToString(log.lines());
    auto outcome = rec->stop(started->id);
    auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(failed->incomplete);
    EXPECT_TRUE(failed->incomplete->filename().string().ends_with(" Gone (incomplete).mp4"));
    auto video = decodeVideo(*failed->incomplete);
    EXPECT_GT(video.brightness.size(), 30u);
    EXPECT_EQ(video.width, 320);
}

// The compositor's byte order reaches the frame: 0xC86432 is Y 123, U 91, V 175 in BT.601
// studio range, and any swap of red and blue shows.
TEST_F(WaylandCapture, EachPixelFormatTheCompositorOffersIsReadInItsByteOrder) {
    for (auto format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                        SPA_VIDEO_FORMAT_RGBA}) {
        SCOPED_TRACE(static_cast<int>(format));
        CastDesktop cast(format, qov::testing::Sound::none);
        ASSERT_TRUE(cast.ready()) << cast.error();
        cast.source().fill(0xC86432);
        auto screen = QovmarkMac::host::PipeWireScreen::open(
            qov::testing::connectPipeWire(cast.desktop().pipewireFolder()), cast.source().node(),
            std::chrono::nanoseconds(1'000'000'000 / 30), 20000ms);
        ASSERT_TRUE(screen) << screen.error().text;
        EXPECT_EQ((*screen)->width(), 320);
        EXPECT_EQ((*screen)->height(), 240);
        std::mutex mutex;
        std::vector<std::uint8_t> yuv;
        QovmarkMac::host::ScreenFrames frames(320, 240);
        QovmarkMac::host::PipeWireScreen::Handlers handlers;
        handlers.picture = [&](const QovmarkMac::host::ScreenPicture& p,
                               QovmarkMac::host::HostTime) {
            auto frame = frames.convert(p);
            std::lock_guard lock(mutex);
            if (frame)
                yuv = {frame->data[0], frame->data[320 * 240], frame->data[320 * 240 * 5 / 4]};
        };
        (*screen)->start(std::move(handlers));
        ASSERT_TRUE(waitFor([&] {
            cast.source().fill(0xC86432);  // one more picture
            std::lock_guard lock(mutex);
            return !yuv.empty();
        }));
        (*screen)->stop();
        EXPECT_EQ(yuv, (std::vector<std::uint8_t>{123, 91, 175}));
    }
}

}  // namespace
