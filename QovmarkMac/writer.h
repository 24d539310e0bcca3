#pragma once
// Turns the samples of one capture stream into one MP4 file: HEVC video, AAC system audio (stereo)
// and AAC microphone (mono), in that track order.
#include <chrono>
#include <cstdint>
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

namespace QovmarkMac {

inline constexpr std::chrono::nanoseconds fragmentInterval = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds idleFrameInterval = std::chrono::seconds(1);

// What the writer is made with besides its file; tests swap the pieces and shorten the interval.
struct WriterEnvironment {
    host::AssetWriterFactory makeAssetWriter = host::makeFileAssetWriter;
    std::shared_ptr<const host::HostClock> clock;  // none: the host clock
    std::chrono::nanoseconds idleFrameInterval = QovmarkMac::idleFrameInterval;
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

    void streamStopped(CaptureError error);
    // None while writing without trouble; blocks until the queue has answered.
    std::optional<CaptureError> failure();
    // Finishes the file at host time `at`; blocks until it is complete or has failed.
    CaptureResult finish(host::HostTime at);

    // Queue-only steps, public so that tests can drive them with exact times.
    void receive(const host::SampleBuffer& sample, host::OutputType type, host::HostTime arrival);
    void repeatLastFrame(host::HostTime at);

    std::int64_t droppedCount(host::OutputType type);  // read on the queue
    const std::filesystem::path& file() const { return file_; }

    Outcome started;
    SerialQueue queue{"com.qovmark.recorder.capture"};

  private:
    struct LastFrame {
        host::SampleBuffer sample;
        host::HostTime received;
    };

    RecordingWriter(std::filesystem::path file, std::unique_ptr<host::AssetWriter> writer,
                    CanAppend canAppend, WriterEnvironment environment);
    bool append(const host::SampleBuffer& sample, Input input, host::OutputType type);
    void fail(CaptureError error);
    void repeatIdleFrames();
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
    std::optional<LastFrame> lastFrame_;
    std::shared_ptr<QueueTimer> idleFrameTimer_;
    CanAppend canAppend_;
    std::shared_ptr<const host::HostClock> clock_;
    std::chrono::nanoseconds idleFrameInterval_;
};

bool isCompleteFrame(const host::SampleBuffer& sample);

// The settings of an AAC track at 48 kHz.
host::AudioSettings aacSettings(int channels, std::int64_t bitRate);

}  // namespace QovmarkMac
