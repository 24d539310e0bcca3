// Reading and mixing recorded audio with FFmpeg. The tracks of one reader or export share one
// demuxer, each with a decoder of its own; the video is never decoded.
#include "QovmarkMac/host/asset_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "QovmarkMac/host/ffmpeg/m4a_file.h"
#include "base/fd.h"

namespace QovmarkMac::host {
namespace {

constexpr int kRate = 48000;

HostError readerError(std::string text, int code = 0) {
    return HostError{HostError::Domain::assetReader, code, std::move(text)};
}

// A fragmented recording as its top-level boxes lay it out: the head (everything before the first
// fragment) and where each fragment starts. Read a few fragments at a time, each group behind
// the head, the demuxer indexes only those fragments instead of the whole file, so its memory
// does not grow with the recording. Only files whose fragments stand on their own qualify: data
// offsets relative to the fragment and a decode time in each track fragment.
struct Fragments {
    std::int64_t head = 0;
    std::vector<std::int64_t> starts;  // then the end of the last one
};

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The boxes inside `data`, as (type, body offset, body size); none when they do not fit.
std::optional<std::vector<std::tuple<std::string, std::size_t, std::size_t>>> childBoxes(
    const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to) {
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> out;
    while (from + 8 <= to) {
        std::uint64_t size = bigEndian(&data[from], 4);
        std::size_t header = 8;
        if (size == 1 && from + 16 <= to) {
            size = bigEndian(&data[from + 8], 8);
            header = 16;
        }
        if (size < header || size > to - from) return std::nullopt;
        out.emplace_back(std::string(reinterpret_cast<const char*>(&data[from + 4]), 4),
                         from + header, static_cast<std::size_t>(size) - header);
        from += static_cast<std::size_t>(size);
    }
    return out;
}

bool standsAlone(int fd, std::int64_t at, std::uint64_t size) {
    constexpr std::uint64_t kLargest = 4 << 20;
    if (size > kLargest) return false;
    std::vector<std::uint8_t> moof(static_cast<std::size_t>(size));
    if (pread(fd, moof.data(), moof.size(), at) != static_cast<ssize_t>(moof.size())) return false;
    auto boxes = childBoxes(moof, 8, moof.size());
    if (!boxes) return false;
    for (const auto& [type, body, length] : *boxes) {
        if (type != "traf") continue;
        auto inner = childBoxes(moof, body, body + length);
        if (!inner) return false;
        bool decodeTime = false;
        for (const auto& [t, b, n] : *inner) {
            if (t == "tfdt") decodeTime = true;
            // The base-data-offset flag: an absolute position in the file.
            if (t == "tfhd" && (n < 4 || (moof[b + 3] & 0x01) != 0)) return false;
        }
        if (!decodeTime) return false;
    }
    return true;
}

std::optional<Fragments> findFragments(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    const std::int64_t size = st.st_size;
    Fragments f;
    std::int64_t at = 0;
    bool samplesFollow = false;  // the last fragment's samples are there
    while (at + 8 <= size) {
        std::uint8_t h[16] = {};
        if (pread(fd, h, sizeof h, at) < 8) return std::nullopt;
        std::uint64_t box = bigEndian(h, 4);
        if (box == 1) box = bigEndian(h + 8, 8);
        if (box == 0) box = static_cast<std::uint64_t>(size - at);
        if (box < 8) break;  // not a box: left to the demuxer, inside the last group
        const std::string type(reinterpret_cast<const char*>(h + 4), 4);
        if (type == "sidx") return std::nullopt;  // an index with positions in the whole file
        if (type == "mfra") break;
        if (box > static_cast<std::uint64_t>(size - at)) {
            // A recording cut short by a crash ends inside its last fragment, which is left out:
            // it promises samples the file does not hold.
            if (type == "moof") {
                if (f.starts.empty()) f.head = at;
            } else if (type == "mdat" && !f.starts.empty()) {
                at = f.starts.back();
                f.starts.pop_back();
            } else {
                at = size;
            }
            break;
        }
        if (type == "moof") {
            if (f.starts.empty()) f.head = at;
            if (!standsAlone(fd, at, box)) return std::nullopt;
            f.starts.push_back(at);
            samplesFollow = false;
        }
        if (type == "mdat") samplesFollow = true;
        at += static_cast<std::int64_t>(box);
    }
    if (!f.starts.empty() && !samplesFollow) {  // cut right after the last fragment's header
        at = f.starts.back();
        f.starts.pop_back();
    }
    if (f.starts.empty()) return std::nullopt;
    f.starts.push_back(std::min(at, size));
    return f;
}

// Stretches of the file, [from, to) each, one after the other as one seekable stream: the head
// and some fragments.
class Window {
  public:
    using Stretches = std::vector<std::pair<std::int64_t, std::int64_t>>;

    Window(int fd, Stretches stretches) : fd_(fd), stretches_(std::move(stretches)) {
        for (const auto& [from, to] : stretches_) length_ += to - from;
    }

    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* w = static_cast<Window*>(opaque);
        if (w->at_ >= w->length_) return AVERROR_EOF;
        std::int64_t skipped = 0;
        for (const auto& [from, to] : w->stretches_) {
            const std::int64_t length = to - from;
            if (w->at_ >= skipped + length) {
                skipped += length;
                continue;
            }
            const std::int64_t within = w->at_ - skipped;
            ssize_t got =
                pread(w->fd_, buf,
                      static_cast<std::size_t>(std::min<std::int64_t>(size, length - within)),
                      from + within);
            if (got < 0) return AVERROR(errno);
            if (got == 0) return AVERROR_EOF;
            w->at_ += got;
            return static_cast<int>(got);
        }
        return AVERROR_EOF;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* w = static_cast<Window*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return w->length_;
            case SEEK_SET:
                break;
            case SEEK_CUR:
                offset += w->at_;
                break;
            case SEEK_END:
                offset += w->length_;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (offset < 0) return AVERROR(EINVAL);
        w->at_ = offset;
        return offset;
    }

  private:
    int fd_;
    Stretches stretches_;
    std::int64_t length_ = 0;
    std::int64_t at_ = 0;
};

struct IoContextFree {
    void operator()(AVIOContext* io) const {
        ff::api().av_freep(&io->buffer);
        ff::api().avio_context_free(&io);
    }
};

// A demuxer reading a window of a file (or the whole file), with what it reads through. Declared in
// the order they are set up, so the demuxer goes before its reading context.
struct WindowInput {
    std::unique_ptr<Window> window;
    std::unique_ptr<AVIOContext, IoContextFree> io;
    ff::InputFormat input;

    void reset() {
        input.reset();
        io.reset();
        window.reset();
    }

    // The whole file, read by FFmpeg itself.
    int openWhole(const std::filesystem::path& file) {
        reset();
        AVFormatContext* raw = nullptr;
        int rc = ff::api().avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
        input.reset(raw);
        return rc;
    }

    int open(int fd, Window::Stretches stretches) {
        constexpr int kIoBuffer = 64 << 10;
        reset();
        window = std::make_unique<Window>(fd, std::move(stretches));
        auto* buffer = static_cast<std::uint8_t*>(ff::api().av_malloc(kIoBuffer));
        if (!buffer) return AVERROR(ENOMEM);
        io.reset(ff::api().avio_alloc_context(buffer, kIoBuffer, 0, window.get(), &Window::read,
                                              nullptr, &Window::seek));
        if (!io) {
            ff::api().av_free(buffer);
            return AVERROR(ENOMEM);
        }
        AVFormatContext* raw = ff::api().avformat_alloc_context();
        if (!raw) return AVERROR(ENOMEM);
        raw->pb = io.get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        int rc = ff::api().avformat_open_input(&raw, nullptr, nullptr, nullptr);
        input.reset(raw);
        return rc;
    }
};

// What a file holds: its tracks, formats and times. A long fragmented recording is looked at
// through its head and its first and last few fragments, where its times are, so the demuxer
// does not index the whole file.
class FileAsset final : public Asset {
  public:
    static std::expected<std::unique_ptr<FileAsset>, HostError> open(
        const std::filesystem::path& file) {
        auto asset = std::unique_ptr<FileAsset>(new FileAsset);
        std::optional<Fragments> fragments;
        if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            asset->fd_ = qov::Fd(fd);
            fragments = findFragments(fd);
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
    WindowInput reading_;
    ff::InputFormat& input_ = reading_.input;
};

// One demuxer for the wanted streams of a file. A packet of one stream read while another is
// asked for waits in its stream's queue; a queue that grows past kQueueBytes (its reader far
// behind the others, or a file that is not interleaved) is dropped and that stream is read on by
// a demuxer of its own, so the queues stay small whatever the order of the calls.
class Demuxer {
  public:
    static std::expected<std::unique_ptr<Demuxer>, HostError> open(
        const std::filesystem::path& file, const std::vector<int>& streams) {
        auto d = std::unique_ptr<Demuxer>(new Demuxer);
        d->file_ = file;
        for (int index : streams) d->streams_[index];
        if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            d->fd_ = qov::Fd(fd);
            if (auto f = findFragments(fd)) d->fragments_ = std::move(*f);
        }
        if (int rc = d->openInput(); rc < 0)
            return std::unexpected(
                readerError("cannot open " + file.string() + ": " + ff::errorText(rc), rc));
        for (int index : streams)
            if (index < 0 || static_cast<unsigned>(index) >= d->input_->nb_streams)
                return std::unexpected(readerError("no such track"));
        d->discardOthers();
        return d;
    }

    const AVStream* stream(int index) const { return input_->streams[index]; }

    // 0 with the stream's next packet in `out`, AVERROR_EOF after its last one, or another
    // negative code when the file cannot be read.
    int read(int index, AVPacket* out) {
        Stream& s = streams_.at(index);
        if (s.detached) return readDetached(index, s, out);
        if (!s.queue.empty()) {
            ff::api().av_packet_move_ref(out, s.queue.front().get());
            s.bytes -= queuedSize(*out);
            s.queue.pop_front();
            ++s.delivered;
            return 0;
        }
        while (end_ == 0) {
            int rc = ff::api().av_read_frame(input_.get(), packet_.get());
            if (rc == AVERROR_EOF && nextGroup_ + 1 < fragments_.starts.size()) {
                rc = openInput();
                if (rc == 0) {
                    discardOthers();
                    continue;
                }
            }
            if (rc < 0) {
                end_ = rc;
                break;
            }
            auto other = streams_.find(packet_->stream_index);
            if (other == streams_.end() || other->second.detached) {
                ff::api().av_packet_unref(packet_.get());
            } else if (other->first == index) {
                ff::api().av_packet_move_ref(out, packet_.get());
                ++s.delivered;
                return 0;
            } else {
                hold(other->first, other->second);
            }
        }
        return end_;
    }

  private:
    static constexpr std::size_t kQueueBytes = 1 << 20;
    static constexpr std::size_t kGroupFragments = 32;

    struct Stream {
        std::deque<ff::Packet> queue;
        std::size_t bytes = 0;       // of the queue, with the packets' own overhead
        std::int64_t delivered = 0;  // packets handed out, to resume from after a detach
        bool detached = false;
        std::unique_ptr<Demuxer> own;  // once detached and asked again
    };

    Demuxer() = default;

    // The whole file, or its next group of fragments.
    int openInput() {
        if (fragments_.starts.empty()) return reading_.openWhole(file_);
        const std::size_t first = nextGroup_;
        const std::size_t last = std::min(first + kGroupFragments, fragments_.starts.size() - 1);
        nextGroup_ = last;
        return reading_.open(
            fd_.get(), {{0, fragments_.head}, {fragments_.starts[first], fragments_.starts[last]}});
    }

    void discardOthers() {
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            auto s = streams_.find(static_cast<int>(i));
            input_->streams[i]->discard =
                s != streams_.end() && !s->second.detached ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
    }

    static std::size_t queuedSize(const AVPacket& p) {
        return static_cast<std::size_t>(p.size) + sizeof(AVPacket) + 128;
    }

    void hold(int index, Stream& s) {
        ff::Packet held(ff::api().av_packet_alloc());
        if (!held) {
            ff::api().av_packet_unref(packet_.get());
            detach(index, s);
            return;
        }
        ff::api().av_packet_move_ref(held.get(), packet_.get());
        s.bytes += queuedSize(*held);
        s.queue.push_back(std::move(held));
        if (s.bytes > kQueueBytes) detach(index, s);
    }

    void detach(int index, Stream& s) {
        s.queue.clear();
        s.bytes = 0;
        s.detached = true;
        input_->streams[index]->discard = AVDISCARD_ALL;
    }

    int readDetached(int index, Stream& s, AVPacket* out) {
        if (!s.own) {
            auto own = open(file_, {index});
            if (!own) return own.error().code < 0 ? own.error().code : AVERROR(EIO);
            s.own = std::move(*own);
            for (std::int64_t k = 0; k < s.delivered; ++k) {
                if (int rc = s.own->read(index, out); rc < 0) return rc;
                ff::api().av_packet_unref(out);
            }
        }
        int rc = s.own->read(index, out);
        if (rc == 0) ++s.delivered;
        return rc;
    }

    std::filesystem::path file_;
    qov::Fd fd_;
    Fragments fragments_;
    std::size_t nextGroup_ = 0;  // the first fragment of the group after the open one
    WindowInput reading_;
    ff::InputFormat& input_ = reading_.input;
    std::map<int, Stream> streams_;
    ff::Packet packet_{ff::api().av_packet_alloc()};
    int end_ = 0;  // what reading the file ended with
};

// Decodes one track to float at 48 kHz with the given channel count, keeping only the samples of
// [start, end) seconds.
class TrackDecoder {
  public:
    static std::expected<std::unique_ptr<TrackDecoder>, HostError> open(
        std::shared_ptr<Demuxer> demuxer, const Composition::Track& track, int channels) {
        auto d = std::unique_ptr<TrackDecoder>(new TrackDecoder);
        d->channels_ = channels;
        d->startFrame_ = static_cast<std::int64_t>(std::llround(track.start * kRate));
        d->endFrame_ = static_cast<std::int64_t>(std::llround(track.end * kRate));
        d->index_ = track.source.streamIndex;
        const AVStream* stream = demuxer->stream(d->index_);
        d->timeBase_ = stream->time_base;
        d->demuxer_ = std::move(demuxer);
        const AVCodec* codec = ff::api().avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) return std::unexpected(readerError("no decoder for the track"));
        d->decoder_.reset(ff::api().avcodec_alloc_context3(codec));
        if (!d->decoder_ ||
            ff::api().avcodec_parameters_to_context(d->decoder_.get(), stream->codecpar) < 0)
            return std::unexpected(readerError("cannot set up the decoder"));
        d->decoder_->pkt_timebase = d->timeBase_;
        if (int rc = ff::api().avcodec_open2(d->decoder_.get(), codec, nullptr); rc < 0)
            return std::unexpected(
                readerError("cannot open the decoder: " + ff::errorText(rc), rc));
        return d;
    }

    // Decoders over the given tracks of one file, sharing its demuxer; a stream asked for twice
    // gets a second demuxer, as each demuxer hands a packet out once.
    static std::expected<std::vector<std::unique_ptr<TrackDecoder>>, HostError> openAll(
        const std::filesystem::path& file, const std::vector<Composition::Track>& tracks,
        int channels) {
        std::vector<std::size_t> copy(tracks.size(), 0);  // earlier tracks on the same stream
        for (std::size_t i = 0; i < tracks.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (tracks[j].source.streamIndex == tracks[i].source.streamIndex) ++copy[i];
        std::vector<std::unique_ptr<TrackDecoder>> out(tracks.size());
        for (std::size_t k = 0; std::ranges::count(copy, k) > 0; ++k) {
            std::vector<int> streams;
            for (std::size_t i = 0; i < tracks.size(); ++i)
                if (copy[i] == k) streams.push_back(tracks[i].source.streamIndex);
            auto demuxer = Demuxer::open(file, streams);
            if (!demuxer) return std::unexpected(demuxer.error());
            std::shared_ptr<Demuxer> shared = std::move(*demuxer);
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                if (copy[i] != k) continue;
                auto d = open(shared, tracks[i], channels);
                if (!d) return std::unexpected(d.error());
                out[i] = std::move(*d);
            }
        }
        return out;
    }

    // One decoded frame's samples, or none at the end. Failures end the track and are kept.
    std::optional<PcmBuffer> next() {
        while (!ended_) {
            int rc = ff::api().avcodec_receive_frame(decoder_.get(), frame_.get());
            if (rc == 0) {
                auto out = convert();
                ff::api().av_frame_unref(frame_.get());
                if (!out) return std::nullopt;
                if (out->sampleCount > 0) return out;
                continue;
            }
            if (rc == AVERROR_EOF) {
                ended_ = true;
                break;
            }
            if (rc != AVERROR(EAGAIN)) return failWith("cannot decode: " + ff::errorText(rc));
            if (flushed_) {
                ended_ = true;
                break;
            }
            rc = demuxer_->read(index_, packet_.get());
            if (rc == AVERROR_EOF) {
                flushed_ = true;
                ff::api().avcodec_send_packet(decoder_.get(), nullptr);
                continue;
            }
            if (rc < 0) return failWith("cannot read: " + ff::errorText(rc));
            int sent = ff::api().avcodec_send_packet(decoder_.get(), packet_.get());
            ff::api().av_packet_unref(packet_.get());
            if (sent < 0 && sent != AVERROR(EAGAIN))
                return failWith("cannot decode: " + ff::errorText(sent));
        }
        return std::nullopt;
    }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    int channels() const { return channels_; }

  private:
    TrackDecoder() = default;

    std::optional<PcmBuffer> failWith(std::string text) {
        error_ = std::move(text);
        ended_ = true;
        return std::nullopt;
    }

    std::optional<PcmBuffer> convert() {
        AVFrame* f = frame_.get();
        if (!swr_) {
            // A mono reading of a multi-channel track is folded here as the mean of the
            // channels: the resampler's own downmix adds them at 1/sqrt(2) each, which takes a
            // loud stereo signal past full scale.
            convertChannels_ = channels_ == 1 && f->ch_layout.nb_channels > 1
                                   ? f->ch_layout.nb_channels
                                   : channels_;
            AVChannelLayout out{};
            ff::api().av_channel_layout_default(&out, convertChannels_);
            SwrContext* s = nullptr;
            if (ff::api().swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_FLT, kRate, &f->ch_layout,
                                              static_cast<AVSampleFormat>(f->format),
                                              f->sample_rate, 0, nullptr) < 0 ||
                ff::api().swr_init(s) < 0) {
                ff::api().swr_free(&s);
                return failWith("cannot convert the audio");
            }
            swr_.reset(s);
        }
        const int cap = ff::api().swr_get_out_samples(swr_.get(), f->nb_samples) + 32;
        std::vector<float> samples(static_cast<std::size_t>(cap) * convertChannels_);
        std::uint8_t* outPtr = reinterpret_cast<std::uint8_t*>(samples.data());
        int got = ff::api().swr_convert(swr_.get(), &outPtr, cap,
                                        const_cast<const std::uint8_t**>(f->extended_data),
                                        f->nb_samples);
        if (got < 0) return failWith("cannot convert the audio");
        if (convertChannels_ != channels_) foldToMono(samples, got);
        samples.resize(static_cast<std::size_t>(got) * channels_);
        std::int64_t ts =
            f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        std::int64_t start = ts != AV_NOPTS_VALUE
                                 ? ff::api().av_rescale_q(ts, timeBase_, AVRational{1, kRate})
                                 : nextFrame_;
        nextFrame_ = start + got;
        // Only the composition's range of the track.
        std::int64_t from = std::max(start, startFrame_);
        std::int64_t to = std::min(start + got, endFrame_);
        PcmBuffer buffer;
        buffer.presentationTime = MediaTime{std::max(from, start), kRate};
        if (to <= from) {
            buffer.sampleCount = 0;
            buffer.data = std::vector<float>{};
            return buffer;
        }
        std::vector<float> kept(samples.begin() + (from - start) * channels_,
                                samples.begin() + (to - start) * channels_);
        buffer.sampleCount = to - from;
        buffer.data = std::move(kept);
        return buffer;
    }

    // Interleaved frames of convertChannels_ samples become one sample each, in place.
    void foldToMono(std::vector<float>& samples, int frames) const {
        const auto n = static_cast<std::size_t>(convertChannels_);
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
            float sum = 0;
            for (std::size_t c = 0; c < n; ++c) sum += samples[i * n + c];
            samples[i] = sum / static_cast<float>(n);
        }
    }

    std::shared_ptr<Demuxer> demuxer_;
    int index_ = 0;
    AVRational timeBase_{};
    ff::CodecContext decoder_;
    ff::Swr swr_;
    ff::Frame frame_{ff::api().av_frame_alloc()};
    ff::Packet packet_{ff::api().av_packet_alloc()};
    int channels_ = 1;
    int convertChannels_ = 1;  // what the resampler writes
    std::int64_t startFrame_ = 0;
    std::int64_t endFrame_ = 0;
    std::int64_t nextFrame_ = 0;
    bool flushed_ = false;
    bool ended_ = false;
    std::string error_;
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

        const int n = enc->frame_size > 0 ? enc->frame_size : 1024;
        std::int64_t pos = 0;
        std::vector<float> mix(static_cast<std::size_t>(n) * 2);
        for (;;) {
            if (cancelled_.load()) return "the export was cancelled";
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (auto& s : sources)
                if (!s.mixInto(pos, n, mix.data())) return s.decoder->error();
            bool all = std::all_of(sources.begin(), sources.end(),
                                   [&](const Source& s) { return s.exhausted(pos); });
            if (all) break;
            ff::Frame frame(ff::api().av_frame_alloc());
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kRate;
            ff::api().av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
            if (ff::api().av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";
            auto* l = reinterpret_cast<float*>(frame->data[0]);
            auto* r = reinterpret_cast<float*>(frame->data[1]);
            for (int i = 0; i < n; ++i) {
                l[i] = std::clamp(mix[static_cast<std::size_t>(2 * i)], -1.0f, 1.0f);
                r[i] = std::clamp(mix[static_cast<std::size_t>(2 * i + 1)], -1.0f, 1.0f);
            }
            frame->pts = pos;
            pos += n;
            if ((rc = ff::api().avcodec_send_frame(enc.get(), frame.get())) < 0)
                return "cannot encode: " + ff::errorText(rc);
            if (auto e = drain(); !e.empty()) return e;
        }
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
    if (auto loaded = ff::load(); !loaded) return std::unexpected(readerError(loaded.error()));
    return {};
}

class FileAssetHost final : public AssetHost {
  public:
    std::expected<std::unique_ptr<Asset>, HostError> openAsset(
        const std::filesystem::path& file) override {
        if (auto loaded = loadFFmpeg(); !loaded) return std::unexpected(loaded.error());
        auto asset = FileAsset::open(file);
        if (!asset) return std::unexpected(asset.error());
        return std::move(*asset);
    }
    std::expected<std::unique_ptr<AssetReader>, HostError> makeReader(
        const Composition& composition) override {
        if (auto loaded = loadFFmpeg(); !loaded) return std::unexpected(loaded.error());
        return std::make_unique<FileAssetReader>(composition);
    }
    std::expected<std::unique_ptr<ExportSession>, HostError> makeExportSession(
        const Composition& composition) override {
        if (auto loaded = loadFFmpeg(); !loaded) return std::unexpected(loaded.error());
        return std::make_unique<FileExportSession>(composition);
    }
};

}  // namespace

AssetHost& fileAssetHost() {
    static FileAssetHost host;
    return host;
}

}  // namespace QovmarkMac::host
