#include "QovmarkMac/host/ffmpeg/shared_decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <compare>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "QovmarkMac/host/ffmpeg/demuxer.h"
#include "base/error.h"

namespace QovmarkMac::host::ff {
namespace {

// What a reading answers once the frames it wants were dropped: it then decodes on its own.
constexpr int kBehind = AVERROR(ENODATA);
// Frames kept when a reading waiting to decode is woken.
constexpr std::int64_t kResume = DecodedStream::kLead / 2;

std::atomic<std::int64_t> decodedFrames{0};

// One file as it stands (a file replaced under the same name is another), the streams read
// and which copy of them.
struct Key {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    int copy = 0;
    std::vector<int> streams;
    auto operator<=>(const Key&) const = default;
};

std::optional<Key> keyOf(const std::filesystem::path& file, std::vector<int> streams, int copy) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    std::ranges::sort(streams);
    return Key{st.st_dev,
               st.st_ino,
               st.st_size,
               std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               copy,
               std::move(streams)};
}

}  // namespace

class DecodeGroup {
  public:
    static std::expected<std::shared_ptr<DecodeGroup>, HostError> open(
        const std::filesystem::path& file, const std::vector<int>& streams, DecodeTimes times,
        bool joinable) {
        auto group = std::shared_ptr<DecodeGroup>(new DecodeGroup);
        group->times_ = times;
        group->joinable_ = joinable;
        QOV_TRY(demuxer, Demuxer::open(file, streams));
        group->demuxer_ = std::move(demuxer);
        for (int index : streams) {
            Slot& slot = group->slots_.emplace_back();
            slot.index = index;
            const AVStream* stream = group->demuxer_->stream(index);
            slot.timeBase = stream->time_base;
            const AVCodec* codec = api().avcodec_find_decoder(stream->codecpar->codec_id);
            if (!codec) return std::unexpected(readerError("no decoder for the track"));
            slot.decoder.reset(api().avcodec_alloc_context3(codec));
            if (!slot.decoder ||
                api().avcodec_parameters_to_context(slot.decoder.get(), stream->codecpar) < 0)
                return std::unexpected(readerError("cannot set up the decoder"));
            slot.decoder->pkt_timebase = slot.timeBase;
            if (int rc = api().avcodec_open2(slot.decoder.get(), codec, nullptr); rc < 0)
                return std::unexpected(readerError("cannot open the decoder: " + errorText(rc), rc));
            slot.packet.reset(api().av_packet_alloc());
            if (!slot.packet) return std::unexpected(readerError("out of memory"));
        }
        return group;
    }

    std::size_t slotOf(int index) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].index == index) return i;
        return slots_.size();
    }
    AVRational timeBase(std::size_t slot) const { return slots_[slot].timeBase; }

    // Adds a reading of every stream; a second reading joins only while nothing was dropped, and
    // no third joins.
    bool enter(const std::vector<DecodedStream*>& readings, bool joining) {
        std::lock_guard lock(mutex_);
        if (joining && !joinable_) return false;
        for (auto* r : readings) slots_[r->slot_].readers.push_back(r);
        if (joining) {
            joinable_ = false;
            changed_.notify_all();
        }
        return true;
    }

    void leave(DecodedStream* reading) {
        std::lock_guard lock(mutex_);
        Slot& s = slots_[reading->slot_];
        std::erase(s.readers, reading);
        dropTaken(s);
        changed_.notify_all();
    }

    int next(DecodedStream& reading, AVFrame* out) {
        std::unique_lock lock(mutex_);
        Slot& s = slots_[reading.slot_];
        for (;;) {
            if (reading.taken_ < s.front) return kBehind;
            const std::int64_t held = s.front + static_cast<std::int64_t>(s.frames.size());
            if (reading.taken_ < held) {
                const auto& frame = s.frames[static_cast<std::size_t>(reading.taken_ - s.front)];
                if (int rc = api().av_frame_ref(out, frame.get()); rc < 0) {
                    reading.error_ = "out of memory";
                    return rc;
                }
                ++reading.taken_;
                dropTaken(s);
                // The one ahead is woken once it may decode a batch, not for every frame.
                if (s.aheadWaits && static_cast<std::int64_t>(s.frames.size()) <= kResume)
                    changed_.notify_all();
                return 0;
            }
            if (s.end != 0) {
                reading.error_ = s.error;
                return s.end;
            }
            if (s.busy) {
                changed_.wait(lock);
                continue;
            }
            if (!split_ && static_cast<std::int64_t>(s.frames.size()) >= DecodedStream::kLead) {
                waitForSlowest(lock, s, reading);
                continue;
            }
            s.busy = true;
            lock.unlock();
            Frame frame(api().av_frame_alloc());
            std::string error;
            int rc = frame ? decodeOne(s, frame.get(), error) : AVERROR(ENOMEM);
            lock.lock();
            s.busy = false;
            if (rc == 0) {
                s.frames.push_back(std::move(frame));
                decodedFrames.fetch_add(1, std::memory_order_relaxed);
            } else {
                s.end = rc;
                s.error = rc == AVERROR(ENOMEM) ? "out of memory" : std::move(error);
            }
            changed_.notify_all();
        }
    }

  private:
    struct Slot {
        int index = 0;
        AVRational timeBase{};
        CodecContext decoder;
        Packet packet;
        bool flushed = false;
        // Decoded frames not yet taken by every reading; frames before `front` were dropped.
        std::deque<Frame> frames;
        std::int64_t front = 0;
        int end = 0;  // what decoding ended with, once it has
        std::string error;
        bool busy = false;        // a reading is decoding the next frame
        bool aheadWaits = false;  // a reading waits for the slowest to take frames
        std::vector<DecodedStream*> readers;
    };

    DecodeGroup() : opened_(std::chrono::steady_clock::now()) {}

    // The frames before the slowest reading are dropped; after a split, those before the
    // fastest, and a reading left behind goes on alone.
    void dropTaken(Slot& s) {
        if (joinable_) return;
        std::int64_t bound = s.front + static_cast<std::int64_t>(s.frames.size());
        if (!s.readers.empty()) {
            auto taken = [](const DecodedStream* r) { return r->taken_; };
            bound = split_ ? std::ranges::max(s.readers, {}, taken)->taken_
                           : std::ranges::min(s.readers, {}, taken)->taken_;
        }
        while (s.front < bound && !s.frames.empty()) {
            s.frames.pop_front();
            ++s.front;
        }
    }

    void dropAll() {
        for (auto& slot : slots_) dropTaken(slot);
        changed_.notify_all();
    }

    // A reading kLead frames ahead waits until the slowest has taken all but kResume of them.
    // Alone while others may still join, it waits out the time they take to open; then it keeps
    // only what it has not taken. Behind a reading that takes nothing for `stall`, it stops
    // waiting for it.
    void waitForSlowest(std::unique_lock<std::mutex>& lock, Slot& s, const DecodedStream& reading) {
        if (joinable_) {
            if (!changed_.wait_until(lock, opened_ + times_.join, [&] { return !joinable_; })) {
                joinable_ = false;
                dropAll();
            }
            return;
        }
        // Woken, it may no longer be ahead: the other may have taken everything and decoded on.
        auto resumed = [&] {
            const auto kept = static_cast<std::int64_t>(s.frames.size());
            return split_ || kept <= kResume || reading.taken_ < s.front + kept;
        };
        for (;;) {
            const std::int64_t front = s.front;
            s.aheadWaits = true;
            const bool woken = changed_.wait_for(lock, times_.stall, resumed);
            s.aheadWaits = false;
            if (woken) return;
            if (s.front == front) break;  // took nothing all that time
        }
        split_ = true;
        dropAll();
    }

    // The slot's next frame, decoded by the one reading that has it busy.
    int decodeOne(Slot& s, AVFrame* frame, std::string& error) {
        std::lock_guard lock(decodeMutex_);
        for (;;) {
            int rc = api().avcodec_receive_frame(s.decoder.get(), frame);
            if (rc == 0 || rc == AVERROR_EOF) return rc;
            if (rc != AVERROR(EAGAIN)) {
                error = "cannot decode: " + errorText(rc);
                return rc;
            }
            if (s.flushed) return AVERROR_EOF;
            rc = demuxer_->read(s.index, s.packet.get());
            if (rc == AVERROR_EOF) {
                s.flushed = true;
                api().avcodec_send_packet(s.decoder.get(), nullptr);
                continue;
            }
            if (rc < 0) {
                error = "cannot read: " + errorText(rc);
                return rc;
            }
            int sent = api().avcodec_send_packet(s.decoder.get(), s.packet.get());
            api().av_packet_unref(s.packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                error = "cannot decode: " + errorText(sent);
                return sent;
            }
        }
    }

    DecodeTimes times_;
    std::chrono::steady_clock::time_point opened_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool joinable_ = false;  // a second reading may still join: nothing is dropped
    bool split_ = false;     // a reading stopped waiting for a slower one
    std::mutex decodeMutex_;  // the demuxer, shared by the slots
    std::unique_ptr<Demuxer> demuxer_;
    std::vector<Slot> slots_;
};

DecodedStream::~DecodedStream() {
    if (group_) group_->leave(this);
}

int DecodedStream::next(AVFrame* out) {
    int rc = group_->next(*this, out);
    if (rc != kBehind) return rc;
    if (rc = readAlone(); rc < 0) return rc;
    return group_->next(*this, out);
}

int DecodedStream::readAlone() {
    auto group = DecodeGroup::open(file_, {index_}, DecodeTimes{}, false);
    if (!group) {
        error_ = group.error().text;
        return group.error().code < 0 ? static_cast<int>(group.error().code) : AVERROR(EIO);
    }
    group_->leave(this);
    const std::int64_t skip = taken_;
    group_ = std::move(*group);
    slot_ = 0;
    taken_ = 0;
    group_->enter({this}, false);
    Frame scratch(api().av_frame_alloc());
    if (!scratch) {
        error_ = "out of memory";
        return AVERROR(ENOMEM);
    }
    while (taken_ < skip) {
        if (int rc = group_->next(*this, scratch.get()); rc < 0) return rc;
        api().av_frame_unref(scratch.get());
    }
    return 0;
}

std::expected<std::vector<std::unique_ptr<DecodedStream>>, HostError> openDecoded(
    const std::filesystem::path& file, const std::vector<int>& streams, int copy,
    DecodeTimes times) {
    static std::mutex registryMutex;
    static std::map<Key, std::weak_ptr<DecodeGroup>> registry;

    std::vector<std::unique_ptr<DecodedStream>> out;
    std::vector<DecodedStream*> readings;
    auto readingsOf = [&](const std::shared_ptr<DecodeGroup>& group) {
        out.clear();
        readings.clear();
        for (int index : streams) {
            auto r = std::unique_ptr<DecodedStream>(new DecodedStream);
            r->file_ = file;
            r->index_ = index;
            r->slot_ = group->slotOf(index);
            r->timeBase_ = group->timeBase(r->slot_);
            readings.push_back(r.get());
            out.push_back(std::move(r));
        }
    };
    auto own = [&](const std::shared_ptr<DecodeGroup>& group) {
        for (auto& r : out) r->group_ = group;
    };

    const auto key = keyOf(file, streams, copy);
    // Opening under the lock lets a reading that opens meanwhile join this one.
    std::unique_lock lock(registryMutex, std::defer_lock);
    if (key) {
        lock.lock();
        std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
        if (auto found = registry.find(*key); found != registry.end()) {
            if (auto group = found->second.lock()) {
                readingsOf(group);
                if (group->enter(readings, true)) {
                    own(group);
                    return out;
                }
            }
        }
    }
    QOV_TRY(group, DecodeGroup::open(file, streams, times, key.has_value()));
    readingsOf(group);
    group->enter(readings, false);
    own(group);
    if (key) registry[*key] = group;
    return out;
}

std::int64_t framesDecoded() {
    return decodedFrames.load(std::memory_order_relaxed);
}

}  // namespace QovmarkMac::host::ff
