#pragma once
// Turns the samples of one capture stream into one MP4 file: HEVC video, AAC system audio (stereo)
// and AAC microphone (mono), in that track order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "QovmarkMac/capture_error.h"
#include "QovmarkMac/capture_queue.h"
#include "QovmarkMac/host/asset_writer.h"
#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/host/capture_stream.h"
#include "QovmarkMac/lost_time.h"

namespace QovmarkMac {

// A kill loses at most the fragment being written: a second of sound, whatever the pictures do.
inline constexpr std::chrono::nanoseconds fragmentInterval = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds idleFrameInterval = std::chrono::seconds(1);
// The most the writer holds of samples the file writer has not taken yet, beside the encoder's
// own memory, so that a recording that falls behind stays within the same memory however long it
// lasts. A quarter of it is for pictures handed over but not yet taken off the queue (four at
// 1080p): a picture past it is dropped and counted as lost time. The rest is for sound, which
// waits for the file writer instead (it costs little to encode, so the writer catches up as soon
// as the machine lets it): over a minute of both tracks; only sound beyond that is lost and
// counted. A sample larger than its share on its own is still taken when nothing else is held.
inline constexpr std::int64_t holdLimit = std::int64_t{48} << 20;
inline constexpr std::int64_t pictureHoldLimit(std::int64_t limit) {
    return limit / 4;
}
inline constexpr std::int64_t soundHoldLimit(std::int64_t limit) {
    return limit - pictureHoldLimit(limit);
}
// How long a finish waits for the file writer to take what is held before it counts it as lost.
inline constexpr std::chrono::nanoseconds finishWait = std::chrono::seconds(20);

// How much of a recording's time could not be saved: pictures that were dropped while the screen
// changed (the last picture stands in their place), and sound that was lost (silence stands in).
struct Loss {
    std::chrono::nanoseconds pictures{0};
    std::chrono::nanoseconds sound{0};
    bool operator==(const Loss&) const = default;
};

// What the writer is made with besides its file; tests swap the pieces and shorten the interval.
struct WriterEnvironment {
    host::AssetWriterFactory makeAssetWriter;      // none: the process's media back-end
    std::shared_ptr<const host::HostClock> clock;  // none: the host clock
    std::chrono::nanoseconds idleFrameInterval = QovmarkMac::idleFrameInterval;
    std::int64_t holdLimit = QovmarkMac::holdLimit;
};

class RecordingWriter final : public host::StreamOutput,
                              public host::StreamDelegate,
                              public std::enable_shared_from_this<RecordingWriter> {
  public:
    using Input = host::AssetWriter::Input;
    using CanAppend = std::function<bool(const host::AssetWriter& writer, Input input)>;

    struct Waiting {};
    struct Writing {
        host::HostTime since;
        std::optional<CaptureError> interruption;
    };
    struct Failed {
        CaptureError error;
    };
    struct Finished {};
    using State = std::variant<Waiting, Writing, Failed, Finished>;

    // Fails with the asset writer's error when it cannot be made for the file.
    static std::expected<std::shared_ptr<RecordingWriter>, host::HostError> create(
        const std::filesystem::path& writingTo, int width, int height, int framesPerSecond,
        CanAppend canAppend = {}, WriterEnvironment environment = {});
    ~RecordingWriter() override;

    // Stream callbacks.
    void streamDidOutput(const host::SampleBuffer& sample, host::OutputType type) override;
    void streamDidStop(const host::HostError& error) override;

    // `cause`: what the stream said, kept for the failure's cause.
    void streamStopped(CaptureError error, std::string cause = {});
    // None while writing without trouble; blocks until the queue has answered.
    std::optional<CaptureError> failure();
    // The words of the stream or the file writer for the failure, when it has one; else empty.
    std::string cause();
    // The system's error number behind a failed write (ENOSPC: the disk is full); 0 when none
    // is known.
    int systemError() const { return writer_ ? writer_->systemError() : 0; }
    // Finishes the file at host time `at`; blocks until it is complete or has failed.
    CaptureResult finish(host::HostTime at);
    // What could not be saved so far; after `finish`, of the whole recording.
    Loss loss();
    // After `finish`: false when another file (or a link) had taken the file's place.
    bool holdsItsFile() const { return !writer_ || writer_->holdsItsFile(); }

    // Queue-only steps, public so that tests can drive them with exact times.
    void receive(const host::SampleBuffer& sample, host::OutputType type, host::HostTime arrival);
    // Repeats the last picture at `at` when it is at least the idle interval old.
    void repeatLastFrame(host::HostTime at);

    std::int64_t droppedCount(host::OutputType type);  // read on the queue
    // The bytes of samples held now (see holdLimit), and the most held at any time so far.
    std::int64_t heldBytes() const { return pictureBytes_.load() + soundBytes_.load(); }
    std::int64_t peakHeldBytes() const { return peakHeldBytes_.load(); }
    const std::filesystem::path& file() const { return file_; }

    Outcome started;
    SerialQueue queue{"com.qovmark.recorder.capture"};

  private:
    struct LastFrame {
        host::SampleBuffer sample;
        host::HostTime received;
    };
    struct HeldSound {
        std::deque<host::SampleBuffer> samples;
        std::chrono::nanoseconds length{0};
    };
    // Counts bytes of a type's samples taken into or given back from what is held.
    void holdBytes(host::OutputType type, std::int64_t bytes);
    // A sample dropped before it reached the queue, as the queue counts it.
    void dropped(host::OutputType type, host::HostTime presentation,
                 std::chrono::nanoseconds length);

    RecordingWriter(std::filesystem::path file, std::unique_ptr<host::AssetWriter> writer,
                    CanAppend canAppend, WriterEnvironment environment, int framesPerSecond);
    bool append(const host::SampleBuffer& sample, Input input, host::OutputType type);
    void hold(const host::SampleBuffer& sample, host::OutputType type);
    // Hands held sound to the file writer in order, as far as it takes it; waits for it until
    // `deadline` when one is given. False when the writer failed.
    bool flushSound(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    bool waitForInput(Input input, std::optional<std::chrono::steady_clock::time_point> deadline);
    Input inputOf(host::OutputType type) const;
    void logLoss();
    // loss_ with the sound the sources said they lost.
    Loss lossSoFar() const;
    void fail(CaptureError error);
    // Appends the last picture again at `presentation`, as received at `at`.
    void repeatLastFrameAt(host::HostTime presentation, host::HostTime at);
    // Repeats start with the first picture: each comes when the last picture, real or repeated,
    // is an idle interval old.
    void repeatIdleFrames();
    void armIdleFrame(std::chrono::nanoseconds delay);
    // Repeats the last picture each idle interval up to a picture at `next` that came at
    // `arrival`.
    void repeatUntil(host::HostTime next, host::HostTime arrival);
    void idleFrameDue();
    void cancelIdleFrames();
    void logIncomplete(CaptureError error);
    std::string writerErrorText() const;

    std::filesystem::path file_;
    std::unique_ptr<host::AssetWriter> writer_;
    Input video_ = 0;
    Input systemAudio_ = 0;
    Input microphone_ = 0;
    State state_ = Waiting{};
    std::map<host::OutputType, std::int64_t> dropped_;
    std::map<host::OutputType, HeldSound> heldSound_;
    // The least time from a picture's presentation time to its arrival: where the stop falls on
    // the pictures' timeline.
    std::optional<host::HostTime> leastDelay_;
    Loss loss_;
    // What the sound sources could not deliver, over both tracks.
    LostTime soundLost_;
    std::string cause_;  // of the first failure or interruption
    // The presentation time of the first picture dropped since the last one written.
    std::optional<host::HostTime> picturesLostSince_;
    std::optional<LastFrame> lastFrame_;
    bool idleFrames_ = false;  // repeats are due while this holds
    CanAppend canAppend_;
    std::shared_ptr<const host::HostClock> clock_;
    std::chrono::nanoseconds idleFrameInterval_;
    std::chrono::nanoseconds frameInterval_;
    std::int64_t holdLimit_;
    std::atomic<std::int64_t> pictureBytes_{0};  // handed over, not yet taken off the queue
    std::atomic<std::int64_t> soundBytes_{0};    // the same, and held for the file writer
    std::atomic<std::int64_t> peakHeldBytes_{0};
    std::int64_t heldSoundBytes_ = 0;  // held for the file writer only
};

bool isCompleteFrame(const host::SampleBuffer& sample);

// The settings of an AAC track at 48 kHz.
host::AudioSettings aacSettings(int channels, std::int64_t bitRate);

}  // namespace QovmarkMac
