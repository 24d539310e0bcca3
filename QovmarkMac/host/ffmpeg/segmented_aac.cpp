#include "QovmarkMac/host/ffmpeg/segmented_aac.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/thread.h"

namespace QovmarkMac::host::ff {
namespace {

// One segment for the whole stream, with no frame read twice.
constexpr std::int64_t kWholeStream = std::int64_t{1} << 50;
// What one encoder's segment may hold queued when it is the only one.
constexpr std::size_t kStreamQueue = 16;
// A starved worker is woken once this many frames are queued for it, the writer once this many
// packets are there to write, a producer waiting on a full queue once this many frames fit.
constexpr std::size_t kFrameBatch = 8;
constexpr std::size_t kPacketBatch = 32;
constexpr std::size_t kRoomBatch = 32;

// A frame for a second segment: its samples are shared by two encoders.
Frame copyOf(const AVFrame& from) {
    Frame to(api().av_frame_alloc());
    if (!to) return to;
    to->nb_samples = from.nb_samples;
    to->format = from.format;
    to->sample_rate = from.sample_rate;
    api().av_channel_layout_default(&to->ch_layout, from.ch_layout.nb_channels);
    if (api().av_frame_get_buffer(to.get(), 0) < 0) return Frame();
    const auto bytes = static_cast<std::size_t>(from.nb_samples) * sizeof(float);
    for (int c = 0; c < from.ch_layout.nb_channels; ++c)
        std::memcpy(to->extended_data[c], from.extended_data[c], bytes);
    to->pts = from.pts;
    return to;
}

}  // namespace

class SegmentedAac::Blocks {
  public:
    Blocks(std::size_t bytes, std::size_t keep) : bytes_(bytes), keep_(keep) {}

    std::size_t bytes() const { return bytes_; }

    // A block and a reference for it, or none.
    std::uint8_t* take() {
        std::uint8_t* block = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                block = free_.back();
                free_.pop_back();
            }
        }
        if (!block) block = static_cast<std::uint8_t*>(api().av_malloc(bytes_));
        if (block) refs_.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    // FFmpeg's call once a block's buffer has no reference left.
    static void give(void* opaque, std::uint8_t* block) {
        auto* self = static_cast<Blocks*>(opaque);
        {
            std::lock_guard lock(self->mutex_);
            if (self->free_.size() < self->keep_) {
                self->free_.push_back(block);
                block = nullptr;
            }
        }
        if (block) api().av_free(block);
        self->release();
    }

    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        for (auto* block : free_) api().av_free(block);
        delete this;
    }

  private:
    std::size_t bytes_, keep_;
    std::atomic<std::size_t> refs_{1};
    std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
};

AacSettings defaultAacSettings() {
    AacSettings settings;
    settings.workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
    settings.firstSegmentFrames = settings.segmentFrames / settings.workers;
    return settings;
}

std::expected<std::unique_ptr<SegmentedAac>, std::string> SegmentedAac::open(AacSettings settings) {
    if (settings.workers <= 1) {
        settings.workers = 1;
        settings.segmentFrames = kWholeStream;
        settings.leadFrames = settings.tailFrames = settings.firstSegmentFrames = 0;
    }
    settings.leadFrames = std::max<std::int64_t>(settings.leadFrames, 0);
    settings.tailFrames = std::max<std::int64_t>(settings.tailFrames, 0);
    settings.segmentFrames =
        std::max(settings.segmentFrames, settings.leadFrames + settings.tailFrames + 1);
    if (settings.firstSegmentFrames <= 0 || settings.firstSegmentFrames > settings.segmentFrames)
        settings.firstSegmentFrames = settings.segmentFrames;
    settings.firstSegmentFrames =
        std::max(settings.firstSegmentFrames, settings.leadFrames + settings.tailFrames + 1);
    std::unique_ptr<SegmentedAac> aac(new SegmentedAac(settings));
    auto enc = aac->openEncoder();
    if (!enc) return std::unexpected(enc.error());
    aac->frameSize_ = (*enc)->frame_size > 0 ? (*enc)->frame_size : 1024;
    aac->priming_ = (*enc)->initial_padding;
    aac->config_.assign((*enc)->extradata, (*enc)->extradata + (*enc)->extradata_size);
    if (settings.expectedSamples > 0)
        aac->expectedFrames_ = (settings.expectedSamples + aac->frameSize_ - 1) / aac->frameSize_;
    if (settings.workers > 1) {
        // The producer hands a segment all its frames before the next one gets any, so the
        // queues must hold what the others encode while one comes round to its next segment:
        // (workers - 1) / workers of a segment, when the workers keep evenly out of step. The
        // limit is on all the queues together: a queue filled while another drains keeps the
        // total that size, where a limit for each would let it reach a whole segment. Topping
        // it up in small steps keeps it that full.
        aac->ahead_ = settings.segmentFrames - settings.segmentFrames / settings.workers;
        aac->queueLimit_ =
            static_cast<std::size_t>(aac->ahead_ + settings.leadFrames + settings.tailFrames) +
            kRoomBatch;
        aac->queueRefill_ = aac->queueLimit_ - kRoomBatch;
    } else {
        aac->queueLimit_ = kStreamQueue;
        aac->queueRefill_ = kStreamQueue / 2;
    }
    // Planes on cache lines; as many blocks kept as frames can be queued or in the workers' and
    // the producer's hands.
    const auto plane = (static_cast<std::size_t>(aac->frameSize_) * sizeof(float) + 63) / 64 * 64;
    aac->blocks_ = new Blocks(
        2 * plane, aac->queueLimit_ + static_cast<std::size_t>(settings.workers) + 1);
    aac->frameBatch_ = std::min(kFrameBatch, aac->queueLimit_);
    for (int i = 0; i < settings.workers; ++i) {
        auto worker = qov::start_thread("qov-aac", [raw = aac.get()] { raw->work(); });
        if (!worker) {
            if (aac->workers_.empty()) return std::unexpected(worker.error().display());
            break;  // fewer workers only make it slower
        }
        aac->workers_.push_back(std::move(*worker));
    }
    return aac;
}

SegmentedAac::~SegmentedAac() {
    close();
    for (auto& worker : workers_) worker.join();
    if (blocks_) blocks_->release();
}

Frame SegmentedAac::blankFrame() {
    Frame frame(api().av_frame_alloc());
    if (!frame) return frame;
    std::uint8_t* block = blocks_->take();
    if (!block) return Frame();
    frame->buf[0] = api().av_buffer_create(block, blocks_->bytes(), &Blocks::give, blocks_, 0);
    if (!frame->buf[0]) {
        Blocks::give(blocks_, block);
        return Frame();
    }
    frame->nb_samples = frameSize_;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = settings_.sampleRate;
    api().av_channel_layout_default(&frame->ch_layout, 2);
    frame->linesize[0] = static_cast<int>(blocks_->bytes() / 2);
    frame->data[0] = block;
    frame->data[1] = block + blocks_->bytes() / 2;
    frame->extended_data = frame->data;
    return frame;
}

std::expected<CodecContext, std::string> SegmentedAac::openEncoder() const {
    const AVCodec* codec = api().avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return std::unexpected("no AAC encoder is available");
    CodecContext enc(api().avcodec_alloc_context3(codec));
    if (!enc) return std::unexpected("out of memory");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = settings_.sampleRate;
    api().av_channel_layout_default(&enc->ch_layout, 2);
    enc->bit_rate = settings_.bitRate;
    enc->time_base = AVRational{1, settings_.sampleRate};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the configuration goes in the index
    if (int rc = api().avcodec_open2(enc.get(), codec, nullptr); rc < 0)
        return std::unexpected("cannot open the AAC encoder: " + errorText(rc));
    return enc;
}

bool SegmentedAac::push(Frame frame) {
    std::unique_lock lock(mutex_);
    const std::int64_t f = frames_++;
    frame->pts = f * frameSize_;
    // A segment starts as its lead-in begins, once there is room for it.
    if (f == std::max<std::int64_t>(nextKeep_ - settings_.leadFrames, 0)) {
        room_.wait(lock, [&] {
            return closed_ || segments_.size() < static_cast<std::size_t>(settings_.workers);
        });
        if (closed_) return false;
        auto segment = std::make_shared<Segment>();
        segment->keep = nextKeep_;
        segment->first = std::max<std::int64_t>(nextKeep_ - settings_.leadFrames, 0);
        segment->stop = nextKeep_ + nextLength();
        segment->end = segment->stop + settings_.tailFrames;
        nextKeep_ = segment->stop;
        segments_.push_back(std::move(segment));
        work_.notify_all();
    }
    std::vector<std::shared_ptr<Segment>> readers;
    for (const auto& s : segments_)
        if (!s->complete && s->first <= f && f < s->end) readers.push_back(s);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        Segment& s = *readers[i];
        if (queued_ >= queueLimit_) {
            roomWaits_ = true;
            room_.wait(lock, [&] { return closed_ || queued_ <= queueRefill_; });
            roomWaits_ = false;
        }
        if (closed_) return false;
        Frame mine = i + 1 < readers.size() ? copyOf(*frame) : std::move(frame);
        if (!mine) {
            closed_ = true;
            endError_ = "out of memory";
            work_.notify_all();
            written_.notify_all();
            return false;
        }
        s.frames.push_back(std::move(mine));
        peakQueued_ = std::max(peakQueued_, ++queued_);
        if (f + 1 == s.end) s.complete = true;
        if (s.starved && (s.complete || s.frames.size() >= frameBatch_)) work_.notify_all();
    }
    return true;
}

void SegmentedAac::end(std::string error) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (endError_.empty()) endError_ = std::move(error);
    // The earliest segment still reading becomes the last, and reads to the end of the stream; a
    // later one has not reached its first kept frame.
    bool lastFound = false;
    for (auto& s : segments_) {
        if (s->complete) continue;
        s->complete = true;
        if (lastFound) s->dropped = true;
        s->last = lastFound = true;
    }
    work_.notify_all();
    written_.notify_all();
}

void SegmentedAac::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_.notify_all();
    room_.notify_all();
    written_.notify_all();
}

std::int64_t SegmentedAac::nextLength() {
    if (toEnd_) return kWholeStream;
    const std::int64_t length =
        nextKeep_ == 0 ? settings_.firstSegmentFrames : settings_.segmentFrames;
    if (expectedFrames_ <= 0 || settings_.workers < 2) return length;
    // This segment and the next share what is left once this one, taking half of it plus what
    // the worker before has still to encode, would end sooner than a whole segment. That is
    // taken from the layout, not from the queues, so the same stream is cut the same way.
    const std::int64_t rest = expectedFrames_ - nextKeep_;
    const std::int64_t behind = nextKeep_ == 0 ? 0 : ahead_;
    const std::int64_t even = (rest + behind) / 2;
    if (rest <= behind || even >= length) return length;
    toEnd_ = true;
    return std::max(even, settings_.leadFrames + settings_.tailFrames + 1);
}

std::size_t SegmentedAac::peakQueued() {
    std::lock_guard lock(mutex_);
    return peakQueued_;
}

std::size_t SegmentedAac::writable(const Segment& s) const {
    if (s.last) return s.packets.size();
    // Past its stop a packet belongs to the next segment, unless this one turns out the last.
    const std::int64_t stop = s.stop * frameSize_ - priming_;
    std::size_t n = 0;
    while (n < s.packets.size() && s.packets[n]->pts < stop) ++n;
    return n;
}

bool SegmentedAac::drainReady() const {
    if (closed_ || !endError_.empty() || (ended_ && segments_.empty())) return true;
    if (segments_.empty()) return false;
    const Segment& front = *segments_.front();
    return front.done || writable(front) >= kPacketBatch;
}

std::string SegmentedAac::drain(const Write& write) {
    // Packets are written as the front segment gives them, so a long stream with one worker
    // keeps no more than a few in memory.
    for (;;) {
        std::vector<Packet> batch;
        bool dropped = false;
        {
            std::unique_lock lock(mutex_);
            drainWaits_ = true;
            written_.wait(lock, [&] { return drainReady(); });
            drainWaits_ = false;
            if (!endError_.empty()) return endError_;
            if (closed_) return "the encoding was stopped";
            if (segments_.empty()) return {};
            Segment& front = *segments_.front();
            if (!front.error.empty()) return front.error;
            dropped = front.dropped;
            std::size_t n = writable(front);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(front.packets.front()));
                front.packets.pop_front();
            }
            if (front.done) {  // what is left lies past its stop
                segments_.pop_front();
                --nextJob_;
                room_.notify_all();
            }
        }
        if (dropped) continue;
        for (const auto& packet : batch) {
            auto error = write(std::span<const std::uint8_t>(
                                   packet->data, static_cast<std::size_t>(packet->size)),
                               packet->duration > 0 ? packet->duration : frameSize_);
            if (!error.empty()) return error;
        }
    }
}

void SegmentedAac::work() {
    for (;;) {
        std::shared_ptr<Segment> s;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return closed_ || nextJob_ < segments_.size(); });
            if (closed_) return;
            s = segments_[nextJob_++];
        }
        std::string error;
        try {
            error = encode(*s);
        } catch (...) {
            error = "out of memory";
        }
        std::lock_guard lock(mutex_);
        s->error = std::move(error);
        s->done = true;
        queued_ -= s->frames.size();
        s->frames.clear();
        if (roomWaits_ && queued_ <= queueRefill_) room_.notify_all();
        written_.notify_all();
    }
}

std::string SegmentedAac::encode(Segment& s) {
    // A fresh encoder for each segment, so that the output depends on nothing but the stream.
    auto opened = openEncoder();
    if (!opened) return opened.error();
    CodecContext enc = std::move(*opened);
    Packet packet(api().av_packet_alloc());
    if (!packet) return "out of memory";
    const std::int64_t keep = s.keep * frameSize_ - priming_;
    auto receive = [&]() -> std::string {
        for (;;) {
            int rc = api().avcodec_receive_packet(enc.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return "cannot encode: " + errorText(rc);
            if (packet->pts < keep) {
                api().av_packet_unref(packet.get());
                continue;
            }
            Packet kept(api().av_packet_alloc());
            if (!kept) return "out of memory";
            api().av_packet_move_ref(kept.get(), packet.get());
            std::lock_guard lock(mutex_);
            s.packets.push_back(std::move(kept));
            if (drainWaits_ && s.packets.size() >= kPacketBatch &&
                segments_.front().get() == &s && drainReady())
                written_.notify_all();
        }
    };
    for (;;) {
        Frame frame;
        {
            std::unique_lock lock(mutex_);
            if (s.frames.empty() && !s.complete) {
                s.starved = true;
                work_.wait(lock, [&] {
                    return closed_ || s.frames.size() >= frameBatch_ || s.complete;
                });
                s.starved = false;
            }
            if (closed_) return "the encoding was stopped";
            if (s.frames.empty()) break;
            frame = std::move(s.frames.front());
            s.frames.pop_front();
            --queued_;
            if (roomWaits_ && queued_ <= queueRefill_) room_.notify_all();
        }
        if (int rc = api().avcodec_send_frame(enc.get(), frame.get()); rc < 0)
            return "cannot encode: " + errorText(rc);
        if (auto error = receive(); !error.empty()) return error;
    }
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = s.last && !s.dropped;
    }
    if (!last) return {};
    api().avcodec_send_frame(enc.get(), nullptr);
    return receive();
}

}  // namespace QovmarkMac::host::ff
