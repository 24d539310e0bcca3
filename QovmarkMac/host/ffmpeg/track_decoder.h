#pragma once
// One recorded audio track as float samples at 48 kHz, from frames decoded for every reading of
// the file at the same time (shared_decode.h).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QovmarkMac/host/asset_reader.h"
#include "QovmarkMac/host/ffmpeg/shared_decode.h"

namespace QovmarkMac::host::ff {

// Decodes one track to float at 48 kHz with the given channel count, keeping only the samples of
// [start, end) seconds.
class TrackDecoder {
  public:
    static constexpr int kRate = 48000;

    static std::unique_ptr<TrackDecoder> open(std::unique_ptr<DecodedStream> source,
                                              const Composition::Track& track, int channels);

    // Decoders over the given tracks of one file, sharing its demuxer; a stream asked for twice
    // is decoded a second time, as each reading takes a frame once.
    static std::expected<std::vector<std::unique_ptr<TrackDecoder>>, HostError> openAll(
        const std::filesystem::path& file, const std::vector<Composition::Track>& tracks,
        int channels);

    // One decoded frame's samples, or none at the end. Failures end the track and are kept.
    std::optional<PcmBuffer> next();

    // Takes back a buffer's samples once read, so that the next buffer reuses their storage.
    void recycle(std::vector<float> used) { spare_ = std::move(used); }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    int channels() const { return channels_; }

  private:
    TrackDecoder() = default;

    std::optional<PcmBuffer> failWith(std::string text);
    std::optional<PcmBuffer> convert();
    // Interleaved frames of convertChannels_ samples become one sample each.
    void foldToMono(const float* in, float* out, std::size_t frames) const;

    std::unique_ptr<DecodedStream> source_;
    AVRational timeBase_{};
    Swr swr_;
    std::vector<float> converted_;  // the resampler's output, kept from frame to frame
    std::vector<float> spare_;      // storage for the next buffer handed out
    Frame frame_{api().av_frame_alloc()};
    int channels_ = 1;
    int convertChannels_ = 1;  // what the resampler writes
    std::int64_t startFrame_ = 0;
    std::int64_t endFrame_ = 0;
    std::int64_t nextFrame_ = 0;
    bool ended_ = false;
    std::string error_;
};

}  // namespace QovmarkMac::host::ff
