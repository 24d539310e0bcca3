#pragma once
// The file writer as the recording writer uses it: inputs added in track order, a session that
// starts at a host time, non-blocking appends guarded by a readiness test, and an asynchronous
// finish.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

struct VideoSettings {
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;
    int expectedSourceFrameRate = 0;
    bool allowFrameReordering = false;
};

// Always AAC.
struct AudioSettings {
    int sampleRate = 48000;
    int channels = 1;
    std::int64_t bitRate = 0;
};

using InputSettings = std::variant<VideoSettings, AudioSettings>;

enum class AssetWriterStatus { unknown, writing, completed, failed, cancelled };

class AssetWriter {
  public:
    using Input = int;
    virtual ~AssetWriter() = default;

    // Inputs become tracks in the order they are added; only before startWriting.
    virtual Input addInput(const InputSettings& settings, bool expectsMediaDataInRealTime) = 0;
    // Opens the file; false when that fails (see error()).
    virtual bool startWriting() = 0;
    // Samples are placed on the file's timeline relative to this host time.
    virtual void startSession(HostTime at) = 0;
    virtual bool isReadyForMoreMediaData(Input input) const = 0;
    // Waits until the input is ready, the writer is no longer writing, or `deadline` passes;
    // whether the input is ready. Only a finish waits: samples are never held up by it.
    virtual bool waitUntilReady(Input input, std::chrono::steady_clock::time_point deadline) const;
    // Never blocks; false when the sample is refused.
    virtual bool append(Input input, const SampleBuffer& sample) = 0;
    virtual void markAsFinished(Input input) = 0;
    // `done` is called once the file is complete or has failed, on a thread of the writer's
    // choosing.
    virtual void finishWriting(std::function<void()> done) = 0;
    virtual AssetWriterStatus status() const = 0;
    virtual std::optional<std::string> error() const = 0;
    // The system's error number of the file operation that failed the writer (ENOSPC: the disk
    // is full); 0 when none did.
    virtual int systemError() const { return 0; }
    // False once the finish found another file (or a link) at the file's path: that one is not
    // the recording, and nobody may take it for it.
    virtual bool holdsItsFile() const { return true; }
};

using AssetWriterFactory = std::function<std::expected<std::unique_ptr<AssetWriter>, HostError>(
    const std::filesystem::path& file, std::chrono::nanoseconds fragmentInterval)>;

// The x265 speed preset of the file writer; the benchmark's reference command uses the same.
inline constexpr const char* kVideoEncoderPreset = "ultrafast";

}  // namespace QovmarkMac::host
