#pragma once
// Reading recorded media as the recorded-audio reader uses it: an asset's audio tracks with their
// formats and time ranges, a composition of chosen track ranges, a reader that decodes each
// composition track to mono 32-bit float at 48 kHz, and an export session that mixes the
// composition into an M4A file.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

// A rational time; a timescale of 0 is not a valid time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool numeric() const { return timescale > 0; }
    double seconds() const { return numeric() ? static_cast<double>(value) / timescale : 0.0; }
};

struct TimeRange {
    MediaTime start;
    MediaTime duration;
    bool valid() const { return start.numeric() && duration.numeric() && duration.value >= 0; }
    double endSeconds() const { return start.seconds() + duration.seconds(); }
};

struct AssetTrack {
    int trackID = 0;
    int streamIndex = 0;
};

// `channels` is none when the description has no audio stream description.
struct FormatDescription {
    std::optional<int> channels;
};

class Asset {
  public:
    virtual ~Asset() = default;
    virtual std::expected<std::vector<AssetTrack>, HostError> loadAudioTracks() = 0;
    virtual std::expected<std::vector<FormatDescription>, HostError> loadFormatDescriptions(
        const AssetTrack& track) = 0;
    virtual std::expected<TimeRange, HostError> loadTimeRange(const AssetTrack& track) = 0;
    // The whole asset's; not numeric when the file does not say.
    virtual std::expected<MediaTime, HostError> loadDuration() = 0;
};

// Each track's range of the source, inserted at the range's own start.
struct Composition {
    std::filesystem::path source;
    struct Track {
        AssetTrack source;
        double start = 0;  // seconds
        double end = 0;    // seconds
    };
    std::vector<Track> tracks;
};

// Decoded samples; `data` is none when the buffer carries no data buffer.
struct PcmBuffer {
    MediaTime presentationTime;
    std::int64_t sampleCount = 0;
    std::optional<std::vector<float>> data;
};

enum class ReaderStatus { unknown, reading, completed, failed, cancelled };

class AssetReader {
  public:
    virtual ~AssetReader() = default;
    // An output over one composition track, mono float at 48 kHz; -1 when it cannot be added.
    virtual int addOutput(std::size_t compositionTrack) = 0;
    virtual bool startReading() = 0;
    // None at the end of the output (or when the reader has failed or was cancelled).
    virtual std::optional<PcmBuffer> copyNextSampleBuffer(int output) = 0;
    virtual void cancelReading() = 0;
    virtual ReaderStatus status() const = 0;
    virtual std::string error() const = 0;
};

class ExportSession {
  public:
    virtual ~ExportSession() = default;
    // Mixes every composition track into an AAC M4A file; blocks until done, failed or cancelled.
    virtual bool exportTo(const std::filesystem::path& file) = 0;
    // Any thread; the running export ends as failed.
    virtual void cancelExport() = 0;
    virtual std::string error() const = 0;
};

class AssetHost {
  public:
    virtual ~AssetHost() = default;
    virtual std::expected<std::unique_ptr<Asset>, HostError> openAsset(
        const std::filesystem::path& file) = 0;
    virtual std::expected<std::unique_ptr<AssetReader>, HostError> makeReader(
        const Composition& composition) = 0;
    virtual std::expected<std::unique_ptr<ExportSession>, HostError> makeExportSession(
        const Composition& composition) = 0;
};

}  // namespace QovmarkMac::host
