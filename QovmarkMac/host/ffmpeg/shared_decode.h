#pragma once
// Decoded frames of a file's audio streams, shared by the readings of that file that run at the
// same time. The playback copy and the upload file are made side by side from one recording,
// each reading all of its audio; decoding it once for both saves a whole decode of the
// recording. The reading ahead decodes and keeps each frame until the others have taken it,
// waiting once it is kLead frames ahead, so what is kept stays small.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QovmarkMac/host/capture_types.h"
#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"

namespace QovmarkMac::host::ff {

class DecodeGroup;

struct DecodeTimes {
    // How long a reading alone waits, kLead frames ahead, for another to open and join it.
    std::chrono::milliseconds join{250};
    // How long a reading ahead waits for a slower one that takes nothing before it goes on
    // without it, which then decodes on its own. Only readings that wait for each other on
    // different streams wait that long: the export's mix pauses for a segment's encoding at
    // most, about a second.
    std::chrono::milliseconds stall{60'000};
};

// One reading of one stream's decoded frames, from its first.
class DecodedStream {
  public:
    // Frames a reading may decode past the slowest reading of the same stream before it waits
    // for it: about 1 s of AAC at 48 kHz.
    static constexpr std::int64_t kLead = 48;

    DecodedStream(const DecodedStream&) = delete;
    DecodedStream& operator=(const DecodedStream&) = delete;
    ~DecodedStream();

    // 0 with the next frame referenced in `out`, AVERROR_EOF after the last, or another
    // negative code when the stream cannot be read or decoded (error() says why).
    int next(AVFrame* out);
    const std::string& error() const { return error_; }
    AVRational timeBase() const { return timeBase_; }

  private:
    friend class DecodeGroup;
    friend std::expected<std::vector<std::unique_ptr<DecodedStream>>, HostError> openDecoded(
        const std::filesystem::path&, const std::vector<int>&, int, DecodeTimes);
    DecodedStream() = default;

    // Goes on alone, decoding the stream from its start up to where this reading is.
    int readAlone();

    std::shared_ptr<DecodeGroup> group_;
    std::size_t slot_ = 0;
    std::int64_t taken_ = 0;  // frames handed out
    std::filesystem::path file_;
    int index_ = 0;
    AVRational timeBase_{};
    std::string error_;
};

// Readings of `streams` of `file`, one each, in that order. They join the decoding of another
// reading of the same file, the same streams and the same `copy`, if it has not yet dropped a
// frame; otherwise they decode on their own, with one demuxer for the file.
std::expected<std::vector<std::unique_ptr<DecodedStream>>, HostError> openDecoded(
    const std::filesystem::path& file, const std::vector<int>& streams, int copy = 0,
    DecodeTimes times = {});

// Frames decoded by every reading of this process so far, shared or not.
std::int64_t framesDecoded();

}  // namespace QovmarkMac::host::ff
