#pragma once
// Reads a recording's two audio tracks back as mono float blocks at 48 kHz, and exports a mixed
// M4A copy that can be cancelled.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "QovmarkMac/codes.h"
#include "QovmarkMac/host/asset_reader.h"
#include "QovmarkMac/media_host.h"

namespace QovmarkMac {

struct AudioChunk {
    std::int64_t startFrame = 0;
    std::vector<float> samples;
};

struct RecordingAudio {
    host::Composition composition;
    std::map<ExtractedTrack, std::size_t> tracks;  // role -> composition track
};

std::vector<std::pair<ExtractedTrack, host::AssetTrack>> roles(
    host::Asset& asset, const std::vector<host::AssetTrack>& tracks);
std::expected<RecordingAudio, ExtractionError> recordingAudio(const std::filesystem::path& source,
                                                              host::AssetHost& host = assetHost());

class TrackReader {
  public:
    static std::expected<std::unique_ptr<TrackReader>, ExtractionError> open(
        const std::filesystem::path& source, host::AssetHost& host = assetHost());
    std::optional<AudioChunk> next(ExtractedTrack track);
    std::optional<ExtractionError> close();

  private:
    std::unique_ptr<host::AssetReader> reader_;
    std::map<ExtractedTrack, int> outputs_;
    bool copyFailed_ = false;
    std::mutex mutex_;  // one reader is read by one thread at a time
};

// The process-wide registry of open readers. Lookups hand out shared ownership, so a block read
// that races with a close keeps its reader alive until it returns.
class TrackReaders {
  public:
    static TrackReaders& shared();
    std::int64_t add(std::shared_ptr<TrackReader> reader);
    std::shared_ptr<TrackReader> find(std::int64_t id);
    std::shared_ptr<TrackReader> remove(std::int64_t id);

  private:
    std::mutex idsMutex_;
    std::int64_t ids_ = 0;
    std::mutex readersMutex_;
    std::map<std::int64_t, std::shared_ptr<TrackReader>> readers_;
};

// Writes the mixed copy next to `destination` under a hidden name, then moves it over it.
std::expected<void, ExtractionError> exportMixedAudio(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      host::AssetHost& host = assetHost());
// Cancels the running export, if any.
void cancelMixedAudioExport();

// The byte form of a block: 8-byte little-endian start frame, then little-endian float samples.
std::vector<std::uint8_t> audioChunkBytes(const AudioChunk& chunk);

}  // namespace QovmarkMac
