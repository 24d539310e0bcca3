// Reading and mixing recorded audio with FFmpeg. The tracks of one reader or export share one
// demuxer (demuxer.h), each with a decoder of its own (track_decoder.h); the video is never
// decoded.
#include "QovmarkMac/host/asset_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "QovmarkMac/host/ffmpeg/demuxer.h"
#include "QovmarkMac/host/ffmpeg/m4a_file.h"
#include "QovmarkMac/host/ffmpeg/track_decoder.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

namespace QovmarkMac::host {
namespace {

using ff::readerError;
using ff::TrackDecoder;

constexpr int kRate = ff::TrackDecoder::kRate;

// What a file holds: its tracks, formats and times. A long fragmented recording is looked at
// through its head and its first and last few fragments, where its times are, so the demuxer
// does not index the whole file.
class FileAsset final : public Asset {
  public:
    static std::expected<std::unique_ptr<FileAsset>, HostError> open(
        const std::filesystem::path& file) {
        auto asset = std::unique_ptr<FileAsset>(new FileAsset);
        std::optional<ff::Fragments> fragments;
        if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            asset->fd_ = qov::Fd(fd);
            fragments = ff::findFragments(fd);
        }
        int rc = 0;
        if (fragments && fragments->starts.size() > 2 * kEnds + 1) {
            const auto& at = fragments->starts;
            rc = asset->reading_.open(
                asset->fd_.get(),
                {{0, fragments->head}, {at[0], at[kEnds]}, {at[at.size() - 1 - kEnds], at.back()}});
        } else if (fragments) {
            // All of it but a last fragment that a crash cut short.
            const auto& at = fragments->starts;
            rc = asset->reading_.open(asset->fd_.get(), {{0, fragments->head}, {at[0], at.back()}});
        } else {
            rc = asset->reading_.openWhole(file);
        }
        if (rc < 0)
            return std::unexpected(
                readerError("cannot open " + file.string() + ": " + ff::errorText(rc), rc));
        rc = ff::api().avformat_find_stream_info(asset->input_.get(), nullptr);
        if (rc < 0)
            return std::unexpected(
                readerError("cannot read " + file.string() + ": " + ff::errorText(rc), rc));
        return asset;
    }

    std::expected<std::vector<AssetTrack>, HostError> loadAudioTracks() override {
        std::vector<AssetTrack> tracks;
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            const AVStream* s = input_->streams[i];
            if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                tracks.push_back(AssetTrack{s->id, static_cast<int>(i)});
        }
        return tracks;
    }

    std::expected<std::vector<FormatDescription>, HostError> loadFormatDescriptions(
        const AssetTrack& track) override {
        const AVStream* s = stream(track);
        if (!s) return std::unexpected(readerError("no such track"));
        int channels = s->codecpar->ch_layout.nb_channels;
        return std::vector<FormatDescription>{
            FormatDescription{channels > 0 ? std::optional<int>(channels) : std::nullopt}};
    }

    std::expected<TimeRange, HostError> loadTimeRange(const AssetTrack& track) override {
        const AVStream* s = stream(track);
        if (!s) return std::unexpected(readerError("no such track"));
        const AVRational tb = s->time_base;
        if (tb.num <= 0 || tb.den <= 0) return TimeRange{};
        std::int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        std::int64_t duration = s->duration;
        if (duration == AV_NOPTS_VALUE && input_->duration != AV_NOPTS_VALUE)
            duration = ff::api().av_rescale_q(input_->duration, AV_TIME_BASE_Q, tb) - start;
        if (duration == AV_NOPTS_VALUE) return TimeRange{};
        // Exact enough: microsecond resolution on a common timescale.
        auto toTime = [&](std::int64_t v) {
            return MediaTime{ff::api().av_rescale_q(v, tb, AVRational{1, 1'000'000}), 1'000'000};
        };
        return TimeRange{toTime(start), toTime(std::max<std::int64_t>(duration, 0))};
    }

    std::expected<MediaTime, HostError> loadDuration() override {
        if (input_->duration == AV_NOPTS_VALUE || input_->duration < 0) return MediaTime{};
        return MediaTime{input_->duration, AV_TIME_BASE};
    }

  private:
    const AVStream* stream(const AssetTrack& t) const {
        if (t.streamIndex < 0 || static_cast<unsigned>(t.streamIndex) >= input_->nb_streams)
            return nullptr;
        return input_->streams[t.streamIndex];
    }

    static constexpr std::size_t kEnds = 4;  // fragments looked at, at each end

    FileAsset() = default;

    qov::Fd fd_;
    ff::WindowInput reading_;
    ff::InputFormat& input_ = reading_.input;
};

class FileAssetReader final : public AssetReader {
  public:
    explicit FileAssetReader(Composition composition) : composition_(std::move(composition)) {}

    int addOutput(std::size_t compositionTrack) override {
        if (status_ != ReaderStatus::unknown || compositionTrack >= composition_.tracks.size())
            return -1;
        outputs_.push_back(Output{compositionTrack, nullptr});
        return static_cast<int>(outputs_.size() - 1);
    }

    bool startReading() override {
        std::lock_guard lock(mutex_);
        std::vector<Composition::Track> tracks;
        for (const auto& o : outputs_) tracks.push_back(composition_.tracks[o.track]);
        auto decoders = TrackDecoder::openAll(composition_.source, tracks, 1);
        if (!decoders) {
            error_ = decoders.error().text;
            status_ = ReaderStatus::failed;
            return false;
        }
        for (std::size_t i = 0; i < outputs_.size(); ++i)
            outputs_[i].decoder = std::move((*decoders)[i]);
        status_ = ReaderStatus::reading;
        return true;
    }

    std::optional<PcmBuffer> copyNextSampleBuffer(int output) override {
        std::lock_guard lock(mutex_);
        if (status_ != ReaderStatus::reading || output < 0 ||
            static_cast<std::size_t>(output) >= outputs_.size())
            return std::nullopt;
        auto& decoder = *outputs_[static_cast<std::size_t>(output)].decoder;
        auto buffer = decoder.next();
        if (!buffer && decoder.failed()) {
            error_ = decoder.error();
            status_ = ReaderStatus::failed;
        }
        return buffer;
    }

    void cancelReading() override {
        std::lock_guard lock(mutex_);
        if (status_ == ReaderStatus::reading || status_ == ReaderStatus::unknown)
            status_ = ReaderStatus::cancelled;
    }

    ReaderStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    std::string error() const override {
        std::lock_guard lock(mutex_);
        return error_.empty() ? "no reader error" : error_;
    }

  private:
    struct Output {
        std::size_t track;
        std::unique_ptr<TrackDecoder> decoder;
    };
    Composition composition_;
    std::vector<Output> outputs_;
    mutable std::mutex mutex_;
    ReaderStatus status_ = ReaderStatus::unknown;
    std::string error_;
};

// Mixed frames on their way from the mixing thread to the encoder, a few at a time, so memory
// stays small whichever of the two is slower.
class MixedFrames {
  public:
    // False once the encoder has stopped taking frames.
    bool push(ff::Frame frame) {
        std::unique_lock lock(mutex_);
        taken_.wait(lock, [&] { return queue_.size() < kFrames || closed_; });
        if (closed_) return false;
        queue_.push_back(std::move(frame));
        given_.notify_one();
        return true;
    }
    // The mix has ended, with an error or none.
    void end(std::string error) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        error_ = std::move(error);
        given_.notify_one();
    }
    // The next frame; none once the mix has ended and every frame was taken.
    std::optional<ff::Frame> pop() {
        std::unique_lock lock(mutex_);
        given_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) return std::nullopt;
        ff::Frame frame = std::move(queue_.front());
        queue_.pop_front();
        taken_.notify_one();
        return frame;
    }
    // The encoder takes no more frames.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        taken_.notify_one();
    }
    // Read after the mixing thread has ended.
    const std::string& error() const { return error_; }

  private:
    static constexpr std::size_t kFrames = 16;
    std::mutex mutex_;
    std::condition_variable given_, taken_;
    std::deque<ff::Frame> queue_;
    bool ended_ = false, closed_ = false;
    std::string error_;
};

class FileExportSession final : public ExportSession {
  public:
    explicit FileExportSession(Composition composition) : composition_(std::move(composition)) {}

    bool exportTo(const std::filesystem::path& file) override {
        std::string err = run(file);
        if (err.empty()) return true;
        std::lock_guard lock(mutex_);
        error_ = err;
        return false;
    }

    void cancelExport() override { cancelled_.store(true); }

    std::string error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    // Decoded samples of one track, positioned on the timeline.
    struct Source {
        std::unique_ptr<TrackDecoder> decoder;
        std::vector<float> buffer;  // stereo, starting at bufferStart
        std::int64_t bufferStart = 0;
        bool started = false;
        bool ended = false;
        // Adds the samples of [pos, pos + n) into `mix` (stereo).
        bool mixInto(std::int64_t pos, int n, float* mix) {
            while (!ended &&
                   (!started ||
                    bufferStart + static_cast<std::int64_t>(buffer.size() / 2) < pos + n)) {
                auto b = decoder->next();
                if (!b) {
                    ended = true;
                    break;
                }
                if (!b->data) continue;
                std::int64_t at = b->presentationTime.value;
                if (!started) {
                    started = true;
                    bufferStart = at;
                }
                std::int64_t end = bufferStart + static_cast<std::int64_t>(buffer.size() / 2);
                if (at > end)
                    buffer.resize(buffer.size() + static_cast<std::size_t>(at - end) * 2, 0.0f);
                std::size_t skip =
                    at < end
                        ? static_cast<std::size_t>(std::min<std::int64_t>(end - at, b->sampleCount))
                        : 0;
                buffer.insert(buffer.end(),
                              b->data->begin() + static_cast<std::ptrdiff_t>(skip * 2),
                              b->data->end());
            }
            for (int i = 0; i < n; ++i) {
                std::int64_t k = pos + i - bufferStart;
                if (!started || k < 0 || k >= static_cast<std::int64_t>(buffer.size() / 2))
                    continue;
                mix[2 * i] += buffer[static_cast<std::size_t>(2 * k)];
                mix[2 * i + 1] += buffer[static_cast<std::size_t>(2 * k + 1)];
            }
            // Forget what lies behind.
            std::int64_t done = pos + n - bufferStart;
            if (started && done > 0) {
                auto drop = static_cast<std::size_t>(
                    std::min<std::int64_t>(done, static_cast<std::int64_t>(buffer.size() / 2)));
                buffer.erase(buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(drop * 2));
                bufferStart += static_cast<std::int64_t>(drop);
            }
            return !decoder->failed();
        }
        bool exhausted(std::int64_t pos) const {
            return ended &&
                   (!started || bufferStart + static_cast<std::int64_t>(buffer.size() / 2) <= pos);
        }
    };

    // Mixes the sources into frames of `n` stereo samples until they all end; the error, if any.
    std::string mixFrames(std::vector<Source>& sources, int n, MixedFrames& frames) {
        std::int64_t pos = 0;
        std::vector<float> mix(static_cast<std::size_t>(n) * 2);
        for (;;) {
            if (cancelled_.load()) return "the export was cancelled";
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (auto& s : sources)
                if (!s.mixInto(pos, n, mix.data())) return s.decoder->error();
            bool all = std::all_of(sources.begin(), sources.end(),
                                   [&](const Source& s) { return s.exhausted(pos); });
            if (all) return {};
            ff::Frame frame(ff::api().av_frame_alloc());
            if (!frame) return "out of memory";
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kRate;
            ff::api().av_channel_layout_default(&frame->ch_layout, 2);
            if (ff::api().av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";
            auto* l = reinterpret_cast<float*>(frame->data[0]);
            auto* r = reinterpret_cast<float*>(frame->data[1]);
            for (int i = 0; i < n; ++i) {
                l[i] = std::clamp(mix[static_cast<std::size_t>(2 * i)], -1.0f, 1.0f);
                r[i] = std::clamp(mix[static_cast<std::size_t>(2 * i + 1)], -1.0f, 1.0f);
            }
            frame->pts = pos;
            pos += n;
            if (!frames.push(std::move(frame))) return {};  // the encoder has given up
        }
    }

    std::string run(const std::filesystem::path& file) {
        auto decoders = TrackDecoder::openAll(composition_.source, composition_.tracks, 2);
        if (!decoders) return decoders.error().text;
        std::vector<Source> sources;
        for (auto& d : *decoders) {
            Source source;
            source.decoder = std::move(d);
            sources.push_back(std::move(source));
        }
        if (sources.empty()) return "nothing to export";

        const AVCodec* codec = ff::api().avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return "no AAC encoder is available";
        ff::CodecContext enc(ff::api().avcodec_alloc_context3(codec));
        if (!enc) return "out of memory";
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc->sample_rate = kRate;
        ff::api().av_channel_layout_default(&enc->ch_layout, 2);
        enc->bit_rate = 128'000;
        enc->time_base = AVRational{1, kRate};
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the configuration goes in the index
        int rc = ff::api().avcodec_open2(enc.get(), codec, nullptr);
        if (rc < 0) return "cannot open the AAC encoder: " + ff::errorText(rc);
        M4aTrack track;
        track.sampleRate = kRate;
        track.channels = 2;
        track.audioSpecificConfig.assign(enc->extradata, enc->extradata + enc->extradata_size);
        track.priming = enc->initial_padding;
        auto m4a = M4aFile::create(file, std::move(track));
        if (!m4a) return m4a.error();

        ff::Packet packet(ff::api().av_packet_alloc());
        auto drain = [&]() -> std::string {
            for (;;) {
                int r = ff::api().avcodec_receive_packet(enc.get(), packet.get());
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
                if (r < 0) return "cannot encode: " + ff::errorText(r);
                auto added = m4a->add(std::span<const std::uint8_t>(
                                          packet->data, static_cast<std::size_t>(packet->size)),
                                      packet->duration > 0 ? packet->duration : enc->frame_size);
                ff::api().av_packet_unref(packet.get());
                if (!added) return added.error();
            }
        };

        // The tracks are decoded and mixed on a thread of their own while this one encodes, so
        // the export takes about as long as its encoder.
        const int n = enc->frame_size > 0 ? enc->frame_size : 1024;
        MixedFrames frames;
        auto mixer = qov::start_thread("qov-mix", [&] {
            std::string error;
            try {
                error = mixFrames(sources, n, frames);
            } catch (...) {
                error = "out of memory";
            }
            frames.end(std::move(error));
        });
        if (!mixer) return "cannot start the mix: " + mixer.error().display();
        std::string error;
        try {
            while (auto frame = frames.pop()) {
                if ((rc = ff::api().avcodec_send_frame(enc.get(), frame->get())) < 0) {
                    error = "cannot encode: " + ff::errorText(rc);
                } else {
                    error = drain();
                }
                if (!error.empty()) break;
            }
        } catch (...) {  // the mixer is stopped before the failure goes on up
            frames.close();
            mixer->join();
            throw;
        }
        frames.close();
        mixer->join();
        if (!error.empty()) return error;
        if (!frames.error().empty()) return frames.error();
        ff::api().avcodec_send_frame(enc.get(), nullptr);
        if (auto e = drain(); !e.empty()) return e;
        if (auto finished = m4a->finish(); !finished) return finished.error();
        return {};
    }

    Composition composition_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::string error_;
};

// Every way into media reading starts here, so nothing below runs without FFmpeg loaded.
std::expected<void, HostError> loadFFmpeg() {
    QOV_CHECK_AS(ff::load(), readerError);
    return {};
}

class FileAssetHost final : public AssetHost {
  public:
    std::expected<std::unique_ptr<Asset>, HostError> openAsset(
        const std::filesystem::path& file) override {
        QOV_CHECK(loadFFmpeg());
        QOV_TRY(asset, FileAsset::open(file));
        return std::move(asset);
    }
    std::expected<std::unique_ptr<AssetReader>, HostError> makeReader(
        const Composition& composition) override {
        QOV_CHECK(loadFFmpeg());
        return std::make_unique<FileAssetReader>(composition);
    }
    std::expected<std::unique_ptr<ExportSession>, HostError> makeExportSession(
        const Composition& composition) override {
        QOV_CHECK(loadFFmpeg());
        return std::make_unique<FileExportSession>(composition);
    }
};

}  // namespace

AssetHost& fileAssetHost() {
    static FileAssetHost host;
    return host;
}

}  // namespace QovmarkMac::host
