/*
 * Builds synthetic media for tests: a moving-bar YUV frame, short and numbered movie files written
 * straight through the file asset writer, and a rewrite of a finished movie into its fragmented
 * form. SyntheticCaptureHost hands out SyntheticStream objects that keep a reference to it and
 * share its mutex-guarded Record and pending-stop error. startCapture prebuilds the picture cycle,
 * stamps the start time and launches a thread whose run loop sleeps to each frame or audio-chunk
 * time and delivers samples to the registered outputs. stopCapture, or destroying the stream, sets
 * the stop flag and joins that thread, so the host must outlive every stream it made.
 */
#include "testing/capture_synthetic.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <thread>
#include <utility>

#include "QovmarkMac/host/asset_writer.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "testing/temp_dir.h"
#include "testing/writer_feed.h"

namespace qov::testing {

// The luma plane is a vertical gradient from 16 at the top row toward 80 at the bottom, crossed by
// a bar of value 235; the chroma half-plane stays at 128. For width 64 the bar is 4 columns wide,
// and index 9 puts it at x0 = 72 % 64 = 8, columns 8 to 11.
std::shared_ptr<const VideoFrame> makeMovingFrame(int width, int height, std::int64_t index) {
    auto frame = std::make_shared<VideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->format = PixelFormat::yuv420p;
    const std::size_t y = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    frame->data.assign(y + y / 2, 128);
    const int barWidth = std::max(2, width / 16);
    // The bar steps 8 pixels per index and wraps at the width; near the right edge the columns
    // past the width are simply not drawn.
    const int x0 = static_cast<int>((index * 8) % std::max(1, width));
    for (int row = 0; row < height; ++row) {
        auto* line = frame->data.data() + static_cast<std::size_t>(row) * width;
        for (int col = 0; col < width; ++col) {
            bool bar = col >= x0 && col < x0 + barWidth;
            line[col] =
                bar ? 235 : static_cast<std::uint8_t>(16 + (row * 64) / std::max(1, height));
        }
    }
    return frame;
}

std::filesystem::path writeShortFile(const std::filesystem::path& file,
                                     const std::vector<int>& audioChannels,
                                     const SampleAt& sampleAt,
                                     std::chrono::milliseconds audioLength) {
    using namespace std::chrono_literals;
    // Every early return gives an empty path, which callers read as an incomplete file.
    auto writer = makeFileAssetWriter(file, 2s);
    if (!writer) return {};
    auto& w = **writer;
    auto video = w.addInput(VideoSettings{64, 48, 200'000, 30, false}, false);
    std::vector<int> audio;
    for (int c : audioChannels) audio.push_back(w.addInput(AudioSettings{48000, c, 64'000}, false));
    if (!w.startWriting()) return {};
    w.startSession(0s);
    // Fifteen frames 33 ms apart, about half a second of video, all appended before any audio.
    for (int i = 0; i < 15; ++i) {
        SampleBuffer s;
        s.presentationTime = std::chrono::milliseconds(i * 33);
        s.video = makeMovingFrame(64, 48, i);
        if (!waitForInput(w, video)) return {};
        w.append(video, s);
    }
    // The tracks are fed side by side, as a capture feeds them.
    const auto chunks = static_cast<int>(audioLength / 10ms);
    for (int i = 0; i < chunks; ++i) {
        for (std::size_t k = 0; k < audio.size(); ++k) {
            auto data = std::make_shared<AudioData>();
            data->channels = audioChannels[k];
            data->samples.assign(static_cast<std::size_t>(480 * data->channels), 0.1f);
            if (sampleAt) {
                // sampleAt gets the frame index counted from the start of the track, i * 480 + f,
                // so a test can check samples against absolute positions.
                for (int f = 0; f < 480; ++f)
                    for (int c = 0; c < data->channels; ++c)
                        data->samples[static_cast<std::size_t>(f * data->channels + c)] =
                            sampleAt(c, i * 480 + f);
            }
            SampleBuffer s;
            s.presentationTime = std::chrono::milliseconds(i * 10);
            s.audio = data;
            if (!waitForInput(w, audio[k])) return {};
            w.append(audio[k], s);
        }
    }
    for (int i = 0; i <= static_cast<int>(audio.size()); ++i) w.markAsFinished(i);
    w.finishWriting({});
    return w.status() == AssetWriterStatus::completed ? file : std::filesystem::path{};
}

// Steps of 8 from 16, repeating every 25 frames: frame 27 has luma 32, and the highest value is
// 208 at frame 24.
int numberedLuma(std::int64_t frame) {
    return 16 + 8 * static_cast<int>(frame % 25);
}

std::filesystem::path writeNumberedFile(const std::filesystem::path& file,
                                        const NumberedFile& shape,
                                        const std::function<void()>& beforeFinish) {
    using namespace std::chrono_literals;
    auto writer = makeFileAssetWriter(file, 2s);
    if (!writer) return {};
    auto& w = **writer;
    const auto video = w.addInput(
        VideoSettings{shape.width, shape.height, 400'000, shape.framesPerSecond, false}, false);
    const int channels[] = {2, 1};
    const int audio[] = {w.addInput(AudioSettings{48000, 2, 128'000}, false),
                         w.addInput(AudioSettings{48000, 1, 64'000}, false)};
    if (!w.startWriting()) return {};
    w.startSession(0s);
    // Waits until the input can take more, then appends; either failing ends the whole write with
    // an empty path.
    auto hand = [&](int input, const SampleBuffer& s) {
        return waitForInput(w, input) && w.append(input, s);
    };
    const std::size_t luma = static_cast<std::size_t>(shape.width) * shape.height;
    // With the defaults, 7000 ms at 30 frames per second gives 210 frames.
    const auto frames = shape.length * shape.framesPerSecond / 1000ms;
    std::chrono::nanoseconds sound{0};
    for (std::int64_t n = 0; n < frames; ++n) {
        // Frame n is due at n/fps seconds plus the jitter times n % 3: with 30 fps and 5 ms
        // jitter, frame 4 is due at 133,333,333 ns + 5 ms = 138,333,333 ns.
        const std::chrono::nanoseconds at =
            1'000'000'000ns * n / shape.framesPerSecond + (n % 3) * shape.frameJitter;
        // The sound up to the picture first, as a capture delivers them side by side.
        for (; sound <= at; sound += 10ms) {
            for (int k = 0; k < 2; ++k) {
                auto data = std::make_shared<AudioData>();
                data->channels = channels[k];
                data->samples.assign(static_cast<std::size_t>(480 * data->channels), 0.01f);
                SampleBuffer s;
                s.presentationTime = sound;
                s.audio = data;
                if (!hand(audio[k], s)) return {};
            }
        }
        auto frame = std::make_shared<VideoFrame>();
        frame->width = shape.width;
        frame->height = shape.height;
        frame->format = PixelFormat::yuv420p;
        frame->data.assign(luma + luma / 2, 128);
        // Only the luma plane carries the frame number; chroma stays neutral so the picture is a
        // flat grey.
        std::fill_n(frame->data.begin(), luma, static_cast<std::uint8_t>(numberedLuma(n)));
        SampleBuffer s;
        s.presentationTime = at;
        s.video = frame;
        if (!hand(video, s)) return {};
    }
    // Runs with every sample appended but no input marked finished, so a test can act on a file
    // the writer has not closed.
    if (beforeFinish) beforeFinish();
    for (int input : {video, audio[0], audio[1]}) w.markAsFinished(input);
    w.finishWriting({});
    return w.status() == AssetWriterStatus::completed ? file : std::filesystem::path{};
}

// Works on the whole file in memory and writes it back atomically; any layout other than ftyp, a
// 64-bit-sized mdat, then a box whose first child is mvhd, returns false and leaves the file
// alone.
bool asWrittenInFragments(const std::filesystem::path& file) {
    std::string bytes = read_file(file);
    // Reads a big-endian 32-bit number at a byte offset.
    auto number = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    };
    if (bytes.size() < 64 || bytes.compare(4, 4, "ftyp") != 0) return false;
    // ftyp, then the data box that took in the first movie header, then the whole index.
    const std::size_t data = number(0);
    if (number(data) != 1 || bytes.compare(data + 4, 4, "mdat") != 0) return false;
    // The mdat's 64-bit size leads to the box right after it, the final movie header, whose mvhd
    // type field must sit at index + 12.
    const std::size_t index = data + (number(data + 8) << 32 | number(data + 12));
    if (index + 16 > bytes.size() || bytes.compare(index + 12, 4, "mvhd") != 0) return false;
    // The search starts past the mdat's 16-byte header; the hit is the type field, so the first
    // fragment's box starts 4 bytes earlier.
    const std::size_t fragment = bytes.find("moof", data + 16);
    if (fragment == std::string::npos) return false;
    // The first header's own start: its size up to the first fragment, and its mvhd's, which
    // the index kept.
    std::string head(16, '\0');
    // Big-endian size of the restored header, from the mdat's start to the first fragment: with a
    // 32-byte ftyp and "moof" found at 1000, it is 1000 - 4 - 32 = 964.
    for (std::size_t i = 0; i < 4; ++i)
        head[i] = static_cast<char>((fragment - 4 - data) >> (8 * (3 - i)));
    head.replace(4, 4, "moov");
    // The next 8 bytes are the mvhd size and type copied from the final header, since the mdat
    // header had overwritten those of the first.
    head.replace(8, 8, bytes, index + 8, 8);
    bytes.replace(data, 16, head);
    // Dropping everything from the final header on leaves only the first header and its fragments.
    bytes.resize(index);
    return static_cast<bool>(private_files::write_file_atomically(file, bytes));
}

// One scripted capture run on its own thread; samples are timed from the start on the host clock
// and given to the output registered for their type.
class SyntheticStream final : public CaptureStream {
  public:
    SyntheticStream(SyntheticCaptureHost& host, StreamConfiguration configuration,
                    std::shared_ptr<StreamDelegate> delegate)
        : host_(host), configuration_(configuration), delegate_(std::move(delegate)) {}

    ~SyntheticStream() override { halt(); }

    std::expected<void, HostError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                   OutputType type) override {
        // Scripted errors are read from the host's script, so every stream from one host fails the
        // same way.
        if (host_.script_.addOutputError) return std::unexpected(*host_.script_.addOutputError);
        // A second output for the same type replaces the first.
        outputs_[type] = std::move(output);
        return {};
    }

    std::expected<void, HostError> startCapture() override {
        if (host_.script_.startError) return std::unexpected(*host_.script_.startError);
        // Made before the clock starts: made on the way, on a busy machine, they held the sound
        // back for seconds.
        for (std::int64_t i = 0; i < kCycle; ++i) picture(i);
        const HostTime t0 = hostClock().now();
        {
            std::lock_guard lock(host_.mutex_);
            host_.record_.startedAt = t0;
            // Reset so Record::delivered counts only this run.
            host_.record_.deliveredUntil.reset();
        }
        thread_ = qov::start_thread_or_throw("qov-synthetic", [this, t0] { run(t0); });
        return {};
    }

    // Halts before counting and before reporting a scripted stop error, so the thread is joined
    // even when the stop fails.
    std::expected<void, HostError> stopCapture() override {
        halt();
        {
            std::lock_guard lock(host_.mutex_);
            ++host_.record_.streamsStopped;
        }
        if (host_.script_.stopError) return std::unexpected(*host_.script_.stopError);
        return {};
    }

  private:
    // Safe to call twice: after the first join the thread is no longer joinable. The flag is never
    // cleared, so a stopped stream's loop ends at once if started again.
    void halt() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // The end of the sample is recorded under the lock even when no output takes this type; the
    // output is called after the lock is released, so it may read the host's record.
    void deliver(OutputType type, const SampleBuffer& sample, HostTime duration) {
        {
            std::lock_guard lock(host_.mutex_);
            auto& until = host_.record_.deliveredUntil;
            until = std::max(until.value_or(HostTime::min()), sample.presentationTime + duration);
        }
        auto it = outputs_.find(type);
        if (it != outputs_.end()) it->second->streamDidOutput(sample, type);
    }

    // Waits until the host clock reaches `t`; false when the stream is being stopped.
    bool waitUntil(HostTime t) {
        for (;;) {
            if (stopping_.load()) return false;
            auto left = t - hostClock().now();
            if (left <= HostTime::zero()) return true;
            // Sleeps at most 5 ms at a time so a stop is noticed within about that long.
            std::this_thread::sleep_for(std::min<HostTime>(left, std::chrono::milliseconds(5)));
        }
    }

    // Samples are 48 kHz, two channels for system audio and one for the microphone, starting
    // silent; each tone of this type adds a sine to every channel over its window.
    SampleBuffer audioChunk(OutputType type, HostTime t0, std::int64_t firstFrame,
                            std::int64_t frames) {
        const auto& script = host_.script_;
        auto data = std::make_shared<AudioData>();
        data->sampleRate = 48000;
        data->channels = type == OutputType::audio ? 2 : 1;
        data->samples.assign(static_cast<std::size_t>(frames * data->channels), 0.0f);
        for (const auto& tone : script.tones) {
            if (tone.type != type) continue;
            // Tone windows are in absolute sample frames from the capture start: a tone at 1 s
            // lasting 0.5 s covers frames 48,000 up to 72,000.
            const double from = std::chrono::duration<double>(tone.at).count() * 48000;
            const double to = from + std::chrono::duration<double>(tone.duration).count() * 48000;
            for (std::int64_t i = 0; i < frames; ++i) {
                const double n = static_cast<double>(firstFrame + i);
                if (n < from || n >= to) continue;
                const float v = tone.amplitude *
                                static_cast<float>(std::sin(2 * std::numbers::pi * tone.frequency *
                                                            (n - from) / 48000));
                for (int c = 0; c < data->channels; ++c)
                    data->samples[static_cast<std::size_t>(i * data->channels + c)] += v;
            }
        }
        SampleBuffer s;
        // Audio time counts from t0 alone; firstFrameDelay shifts only the video.
        s.presentationTime = t0 + HostTime(firstFrame * 1'000'000'000 / 48000);
        s.audio = std::move(data);
        return s;
    }

    void run(HostTime t0) {
        const auto& script = host_.script_;
        // At 30 frames per second the step is 33,333,333 ns; a zero rate is treated as 1.
        const auto frameStep = HostTime(1'000'000'000 / std::max(1, script.framesPerSecond));
        const std::int64_t chunkFrames = std::max<std::int64_t>(
            1, std::chrono::duration_cast<HostTime>(script.audioChunk).count() * 48 / 1'000'000);
        std::int64_t frameIndex = 0;
        std::int64_t audioFrames = 0;
        bool errorSent = false;
        for (;;) {
            // The next frame and next chunk times are both derived from t0 and counters rather
            // than accumulated, so sleep overruns do not drift the grid.
            const HostTime nextFrame = t0 + script.firstFrameDelay + frameStep * frameIndex;
            // Once the frame time reaches stillAfter, video stops for good and only audio follows.
            const bool still = script.stillAfter && nextFrame - t0 >= *script.stillAfter;
            const HostTime nextAudio = t0 + HostTime(audioFrames * 1'000'000'000 / 48000);
            HostTime next = still ? nextAudio : std::min(nextFrame, nextAudio);
            // The scripted error fires when its time falls at or before the next sample; it is
            // reported instead of that sample and ends the thread.
            if (script.stopWithError && !errorSent && t0 + script.stopWithError->first <= next) {
                if (!waitUntil(t0 + script.stopWithError->first)) return;
                errorSent = true;
                delegate_->streamDidStop(script.stopWithError->second);
                return;  // a stopped stream delivers nothing more
            }
            if (!waitUntil(next)) return;
            // A stop requested through the host is checked after each wait, so it takes effect in
            // place of the next sample.
            if (auto pending = takePendingStop()) {
                delegate_->streamDidStop(*pending);
                return;
            }
            // On a tie the frame goes first.
            if (!still && nextFrame <= nextAudio) {
                SampleBuffer s;
                s.presentationTime = nextFrame;
                s.attachments.push_back(
                    FrameInfo{script.completeFrames ? kFrameStatusComplete : 1});
                s.video = picture(frameIndex);
                deliver(OutputType::screen, s, frameStep);
                ++frameIndex;
            } else {
                const auto chunkLength = HostTime(chunkFrames * 1'000'000'000 / 48000);
                // System audio and microphone chunks share the same presentation time and length
                // and go out back to back.
                deliver(OutputType::audio,
                        audioChunk(OutputType::audio, t0, audioFrames, chunkFrames), chunkLength);
                deliver(OutputType::microphone,
                        audioChunk(OutputType::microphone, t0, audioFrames, chunkFrames),
                        chunkLength);
                audioFrames += chunkFrames;
            }
        }
    }

    // The pictures repeat after a short cycle, made once: a loaded machine must hold back the
    // recorder under test, not the source that stands in for the screen.
    static constexpr std::int64_t kCycle = 16;
    // Frames index and index + 16 share one picture, built for whichever index reached the slot
    // first: index 17 returns the picture made for index 1.
    std::shared_ptr<const VideoFrame> picture(std::int64_t index) {
        if (pictures_.empty()) pictures_.resize(kCycle);
        auto& p = pictures_[static_cast<std::size_t>(index % kCycle)];
        if (!p) p = makeMovingFrame(configuration_.width, configuration_.height, index);
        return p;
    }

    // Clears the pending error as it reads it, so one stopStreamWithError ends one stream once.
    std::optional<HostError> takePendingStop() {
        std::lock_guard lock(host_.mutex_);
        return std::exchange(host_.pendingStop_, std::nullopt);
    }

    // A reference: the host must outlive the stream and its thread.
    SyntheticCaptureHost& host_;
    StreamConfiguration configuration_;
    std::shared_ptr<StreamDelegate> delegate_;
    std::map<OutputType, std::shared_ptr<StreamOutput>> outputs_;
    std::vector<std::shared_ptr<const VideoFrame>> pictures_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

SyntheticCaptureHost::SyntheticCaptureHost(SyntheticScript script) : script_(std::move(script)) {}

std::expected<std::vector<Display>, HostError> SyntheticCaptureHost::shareableDisplays() {
    if (script_.shareableContentError) return std::unexpected(*script_.shareableContentError);
    return script_.displays;
}

// The display is ignored; the stream uses only the configuration, which is also kept in the record
// for tests to inspect.
std::expected<std::unique_ptr<CaptureStream>, HostError> SyntheticCaptureHost::makeStream(
    const Display&, const StreamConfiguration& configuration,
    std::shared_ptr<StreamDelegate> delegate) {
    {
        std::lock_guard lock(mutex_);
        ++record_.streamsMade;
        record_.configuration = configuration;
    }
    return std::make_unique<SyntheticStream>(*this, configuration, std::move(delegate));
}

// Kept until a running stream checks it after its next wait; with no stream running it waits for
// the next stream's first sample.
void SyntheticCaptureHost::stopStreamWithError(HostError error) {
    std::lock_guard lock(mutex_);
    pendingStop_ = std::move(error);
}

// A copy taken under the lock, so it can be read while a stream thread updates the record.
SyntheticCaptureHost::Record SyntheticCaptureHost::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace qov::testing
