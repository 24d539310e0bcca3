/*
 * Turns a recording's decoded audio frames into float PCM buffers at kRate, cut to each
 * composition track's time range. openAll sorts tracks by how many earlier tracks use the same
 * stream, and opens one set of shared readings per such number through openDecoded, passed as its
 * copy. open wraps each reading with its track's start and end in frames at kRate. next pulls
 * frames from the reading, and convert resamples and trims them, skipping frames that leave
 * nothing until one keeps samples or the stream ends. The resampler is built on the first frame
 * from that frame's layout, format and rate.
 */
#include "QovmarkMac/host/ffmpeg/track_decoder.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/error.h"

namespace QovmarkMac::host::ff {

std::unique_ptr<TrackDecoder> TrackDecoder::open(std::unique_ptr<DecodedStream> source,
                                                 const Composition::Track& track, int channels) {
    auto d = std::unique_ptr<TrackDecoder>(new TrackDecoder);
    d->channels_ = channels;
    d->startFrame_ = static_cast<std::int64_t>(std::llround(track.start * kRate));
    d->endFrame_ = static_cast<std::int64_t>(std::llround(track.end * kRate));
    d->timeBase_ = source->timeBase();
    d->source_ = std::move(source);
    return d;
}

std::expected<std::vector<std::unique_ptr<TrackDecoder>>, HostError> TrackDecoder::openAll(
    const std::filesystem::path& file, const std::vector<Composition::Track>& tracks,
    int channels) {
    // Tracks on streams 1, 1 and 2 get copies 0, 1 and 0, so copy 0 opens streams {1, 2} and copy
    // 1 opens {1}; a stream thus appears at most once in each openDecoded call.
    std::vector<std::size_t> copy(tracks.size(), 0);  // earlier tracks on the same stream
    for (std::size_t i = 0; i < tracks.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (tracks[j].source.streamIndex == tracks[i].source.streamIndex) ++copy[i];
    std::vector<std::unique_ptr<TrackDecoder>> out(tracks.size());
    // Copy numbers run from 0 without gaps, so stopping at the first number no track has covers
    // every track.
    for (std::size_t k = 0; std::ranges::count(copy, k) > 0; ++k) {
        std::vector<int> streams;
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (copy[i] == k) streams.push_back(tracks[i].source.streamIndex);
        QOV_TRY(sources, openDecoded(file, streams, static_cast<int>(k)));
        // openDecoded returns readings in the order of `streams`, which is the order of the tracks
        // with this copy, so `next` walks both in step.
        for (std::size_t i = 0, next = 0; i < tracks.size(); ++i)
            if (copy[i] == k) out[i] = open(std::move(sources[next++]), tracks[i], channels);
    }
    return out;
}

std::optional<PcmBuffer> TrackDecoder::next() {
    while (!ended_) {
        // frame_ holds a reference from the reading until convert has copied it out, and it is
        // unreferenced before the next call.
        int rc = source_->next(frame_.get());
        if (rc == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        if (rc < 0) return failWith(source_->error());
        auto out = convert();
        api().av_frame_unref(frame_.get());
        // convert answers nullopt only on failure, after failWith has set error_ and ended_.
        if (!out) return std::nullopt;
        // A frame wholly outside the track's range converts to zero samples and is skipped rather
        // than returned.
        if (out->sampleCount > 0) return out;
    }
    return std::nullopt;
}

std::optional<PcmBuffer> TrackDecoder::failWith(std::string text) {
    error_ = std::move(text);
    ended_ = true;
    return std::nullopt;
}

std::optional<PcmBuffer> TrackDecoder::convert() {
    AVFrame* f = frame_.get();
    if (!swr_) {
        // A mono reading of a multi-channel track is folded here as the mean of the
        // channels: the resampler's own downmix adds them at 1/sqrt(2) each, which takes a
        // loud stereo signal past full scale.
        convertChannels_ =
            channels_ == 1 && f->ch_layout.nb_channels > 1 ? f->ch_layout.nb_channels : channels_;
        AVChannelLayout out{};
        api().av_channel_layout_default(&out, convertChannels_);
        SwrContext* s = nullptr;
        if (api().swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_FLT, kRate, &f->ch_layout,
                                      static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                                      nullptr) < 0 ||
            api().swr_init(s) < 0) {
            api().swr_free(&s);
            return failWith("cannot convert the audio");
        }
        swr_.reset(s);
    }
    // The bound covers this frame plus samples the resampler still holds; converted_ grows only,
    // so it is reused across frames.
    const int cap = api().swr_get_out_samples(swr_.get(), f->nb_samples) + 32;
    const auto width = static_cast<std::size_t>(convertChannels_);
    if (converted_.size() < static_cast<std::size_t>(cap) * width)
        converted_.resize(static_cast<std::size_t>(cap) * width);
    std::uint8_t* outPtr = reinterpret_cast<std::uint8_t*>(converted_.data());
    int got = api().swr_convert(swr_.get(), &outPtr, cap,
                                const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) return failWith("cannot convert the audio");
    // The time is rescaled to kRate; a frame without one is taken to follow straight on from the
    // last conversion's output.
    std::int64_t ts =
        f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    std::int64_t start =
        ts != AV_NOPTS_VALUE ? api().av_rescale_q(ts, timeBase_, AVRational{1, kRate}) : nextFrame_;
    nextFrame_ = start + got;
    // Only the composition's range of the track.
    std::int64_t from = std::max(start, startFrame_);
    // With start 1000, got 1024, startFrame_ 1500 and endFrame_ 5000: from is 1500 and to is 2024,
    // so 524 frames are kept, read from offset 500 of converted_.
    std::int64_t to = std::min(start + got, endFrame_);
    PcmBuffer buffer;
    buffer.presentationTime = MediaTime{std::max(from, start), kRate};
    if (to <= from) {
        buffer.sampleCount = 0;
        buffer.data = std::vector<float>{};
        return buffer;
    }
    // The buffer handed out holds just the kept frames; the resampler's output is reused.
    const float* kept = converted_.data() + static_cast<std::size_t>(from - start) * width;
    const auto frames = static_cast<std::size_t>(to - from);
    std::vector<float> out = std::move(spare_);
    spare_.clear();
    // The two counts differ only for a mono reading of a multi-channel track; the resampler kept
    // every channel, and foldToMono leaves one float per frame.
    if (convertChannels_ != channels_) {
        out.resize(frames);
        foldToMono(kept, out.data(), frames);
    } else {
        out.assign(kept, kept + frames * width);
    }
    buffer.data = std::move(out);
    buffer.sampleCount = to - from;
    return buffer;
}

void TrackDecoder::foldToMono(const float* in, float* out, std::size_t frames) const {
    auto fold = [&](auto n) {
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (std::size_t c = 0; c < n; ++c) sum += in[i * n + c];
            out[i] = sum / static_cast<float>(n);
        }
    };
    // The usual stereo track with its channel count known, in a loop the compiler vectorises.
    const auto n = static_cast<std::size_t>(convertChannels_);
    // Any other count is folded by the same loop with the count known only at run time.
    if (n == 2)
        fold(std::integral_constant<std::size_t, 2>{});
    else
        fold(n);
}

}  // namespace QovmarkMac::host::ff
