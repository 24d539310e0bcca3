/*
 * Finds the box layout of a fragmented MP4 recording, including a finished one that keeps its
 * fragments inside a single mdat, and reads it through FFmpeg one group of fragments at a time.
 * findFragments yields the end of the head and the start of each fragment. Demuxer::openInput puts
 * the head and one group behind a Window, which serves those file stretches as one seekable stream
 * to a custom AVIOContext and patches back the head's overwritten bytes. Demuxer::read takes
 * packets from the open group and opens the next group at end of file. It queues packets of other
 * wanted streams until a queue overflows, and that stream then gets a Demuxer of its own.
 */
#include "QovmarkMac/host/ffmpeg/demuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"

namespace QovmarkMac::host::ff {
namespace {

// True when the moof of `size` bytes at `at` can be demuxed without the rest of the file. Each
// traf needs a tfdt, and its tfhd must not set flag bit 0x01; moof[b.body + 3] is the last flag
// byte after the version byte. A moof over 4 MiB, a short read, unparsable children, or a tfhd
// body under 4 bytes gives false. A moof with no traf gives true. Children are parsed from byte 8,
// past the moof's own header.
bool standsAlone(int fd, std::int64_t at, std::uint64_t size) {
    constexpr std::uint64_t kLargest = 4 << 20;
    if (size > kLargest) return false;
    std::vector<std::uint8_t> moof(static_cast<std::size_t>(size));
    if (pread(fd, moof.data(), moof.size(), at) != static_cast<ssize_t>(moof.size())) return false;
    auto boxes = childBoxes(moof, 8, moof.size());
    if (!boxes) return false;
    for (const auto& traf : *boxes) {
        if (traf.type != "traf") continue;
        auto inner = childBoxes(moof, traf.body, traf.end);
        if (!inner) return false;
        bool decodeTime = false;
        for (const auto& b : *inner) {
            if (b.type == "tfdt") decodeTime = true;
            // The base-data-offset flag: an absolute position in the file.
            if (b.type == "tfhd" && (b.end - b.body < 4 || (moof[b.body + 3] & 0x01) != 0))
                return false;
        }
        // Without tfdt, a group read apart from the fragments before it would have no decode time
        // to start from.
        if (!decodeTime) return false;
    }
    return true;
}

// A finished recording: ftyp, one data box that holds the movie header written first and the
// fragments after it, then the whole index. Where the first fragment starts and where the data
// box ends, with the header's first 16 bytes rebuilt: its size, up to the first fragment, and its
// mvhd's, which the index kept. None for any other file.
std::optional<std::pair<std::int64_t, std::int64_t>> finishedFragments(int fd, std::int64_t size,
                                                                       Fragments& f) {
    std::uint8_t h[16] = {};
    if (pread(fd, h, sizeof h, 0) != 16 || std::memcmp(h + 4, "ftyp", 4) != 0) return std::nullopt;
    // The ftyp's 32-bit size is where the next box, which must be the mdat, begins.
    const auto data = static_cast<std::int64_t>(bigEndian(h, 4));
    // The mdat must use the 64-bit size form (size field 1, real size in bytes 8..16), so its
    // header takes exactly the 16 bytes it overwrote.
    if (pread(fd, h, sizeof h, data) != 16 || bigEndian(h, 4) != 1 ||
        std::memcmp(h + 4, "mdat", 4) != 0 ||
        bigEndian(h + 8, 8) > static_cast<std::uint64_t>(size))
        return std::nullopt;
    // The end of the mdat, where the moov written last begins.
    const std::int64_t index = data + static_cast<std::int64_t>(bigEndian(h + 8, 8));
    std::uint8_t movie[16] = {};
    // movie + 8 holds the size of the moov's first child and movie + 12 its type, which must be
    // mvhd.
    if (index + 16 > size || pread(fd, movie, sizeof movie, index) != 16 ||
        std::memcmp(movie + 4, "moov", 4) != 0 || std::memcmp(movie + 12, "mvhd", 4) != 0)
        return std::nullopt;
    // The rest of the first movie header's boxes (tracks, fragment defaults), then a fragment.
    std::int64_t at = data + 8 + static_cast<std::int64_t>(bigEndian(movie + 8, 4));
    // Walks at most 64 boxes before the mdat's end. Example: a 32-byte ftyp gives data 32, and a
    // 108-byte mvhd gives at = 32 + 8 + 108 = 148. A 500-byte box there puts the first moof at
    // 648.
    for (int boxes = 0; boxes < 64 && at + 8 <= index; ++boxes) {
        if (pread(fd, h, 8, at) != 8) return std::nullopt;
        const auto box = static_cast<std::int64_t>(bigEndian(h, 4));
        if (std::memcmp(h + 4, "moof", 4) == 0) {
            // The rebuilt moov size spans the head up to the first moof, 648 − 32 = 616 in the
            // example, written big-endian into restored[0..4].
            const auto length = static_cast<std::uint64_t>(at - data);
            for (int i = 0; i < 4; ++i)
                f.restored[static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(length >> (8 * (3 - i)));
            std::memcpy(f.restored.data() + 4, "moov", 4);
            // Bytes 8..16 are the mvhd's size and type, copied from the index's moov.
            std::memcpy(f.restored.data() + 8, movie + 8, 8);
            f.restoredAt = data;
            return std::pair{at, index};
        }
        // A size under 8 would stall the walk or send it backwards.
        if (box < 8) return std::nullopt;
        at += box;
    }
    return std::nullopt;
}

}  // namespace

HostError readerError(std::string text, int code) {
    return HostError{HostError::Domain::assetReader, code, std::move(text)};
}

// Walks the top-level boxes, or for a finished recording those from its first moof to the mdat's
// end. A sidx or a moof that fails standsAlone rejects the file; an mfra or a box under 8 bytes
// ends the walk. When a value returns, starts holds at least two entries, the last being the end
// of the last whole fragment.
std::optional<Fragments> findFragments(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    std::int64_t size = st.st_size;
    Fragments f;
    std::int64_t at = 0;
    if (auto inside = finishedFragments(fd, size, f)) std::tie(at, size) = *inside;
    bool samplesFollow = false;  // the last fragment's samples are there
    while (at + 8 <= size) {
        std::uint8_t h[16] = {};
        if (pread(fd, h, sizeof h, at) < 8) return std::nullopt;
        std::uint64_t box = bigEndian(h, 4);
        // Size 1 means the real size is the 64-bit field after the type. Size 0 means the box runs
        // to the end of the walked range.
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
                // The walk ends here, and at stays at this moof's start, which becomes the end of
                // the fragment before it.
                if (f.starts.empty()) f.head = at;
            } else if (type == "mdat" && !f.starts.empty()) {
                // A cut mdat drops the moof it belongs to, so that moof's start becomes the end.
                at = f.starts.back();
                f.starts.pop_back();
                samplesFollow = true;  // the fragments before it are whole
            } else {
                // Any other cut box leaves the last fragment running to the end of the range.
                at = size;
            }
            break;
        }
        if (type == "moof") {
            if (f.starts.empty()) f.head = at;
            if (!standsAlone(fd, at, box)) return std::nullopt;
            f.starts.push_back(at);
            // Cleared until an mdat follows; a moof with none after it is dropped below.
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
    // Closing entry, e.g. starts {100, 5000} with at 9000 becomes {100, 5000, 9000}: two
    // fragments.
    f.starts.push_back(std::min(at, size));
    return f;
}

// length_ is the sum of the stretch lengths, the size the stream reports. Restored bytes are taken
// only when restoring carries a position.
Window::Window(int fd, Stretches stretches, const Fragments* restoring)
    : fd_(fd), stretches_(std::move(stretches)) {
    for (const auto& [from, to] : stretches_) length_ += to - from;
    if (restoring && restoring->restoredAt >= 0) {
        restoredAt_ = restoring->restoredAt;
        restored_ = restoring->restored;
    }
}

// AVIO read callback. It finds the stretch holding logical position at_ by subtracting the lengths
// before it, and reads only within that stretch. A read that reaches a stretch's end returns
// short, and the next call goes on in the next stretch. Example: stretches {0,200},{5000,9000},
// at_ 150, size 4096 reads 50 bytes at file offset 150.
int Window::read(void* opaque, std::uint8_t* buf, int size) {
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
        ssize_t got = pread(w->fd_, buf,
                            static_cast<std::size_t>(std::min<std::int64_t>(size, length - within)),
                            from + within);
        if (got < 0) return AVERROR(errno);
        // The file ended before the stretch did.
        if (got == 0) return AVERROR_EOF;
        // Restored bytes are laid over by file position. With restoredAt_ 32 and file bytes
        // 0..4096 read, buf[32..48) is replaced.
        if (w->restoredAt_ >= 0) {
            const std::int64_t start = from + within, end = start + got;
            const auto r = static_cast<std::int64_t>(w->restored_.size());
            for (std::int64_t p = std::max(start, w->restoredAt_);
                 p < std::min(end, w->restoredAt_ + r); ++p)
                buf[p - start] = w->restored_[static_cast<std::size_t>(p - w->restoredAt_)];
        }
        w->at_ += got;
        return static_cast<int>(got);
    }
    return AVERROR_EOF;
}

// AVIO seek callback in logical positions. AVSEEK_FORCE is ignored and AVSEEK_SIZE reports the
// total length. Positions past the end are accepted, and read then gives AVERROR_EOF.
std::int64_t Window::seek(void* opaque, std::int64_t offset, int whence) {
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

// avio_context_free leaves the buffer alone, so the context's current buffer is freed first.
void IoContextFree::operator()(AVIOContext* io) const {
    api().av_freep(&io->buffer);
    api().avio_context_free(&io);
}

// Destroyed in dependency order: the format context reads through io, and io calls into window.
void WindowInput::reset() {
    input.reset();
    io.reset();
    window.reset();
}

std::expected<qov::Fd, int> openRecording(const std::filesystem::path& file) {
    qov::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(AVERROR(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AVERROR(errno));
    // The check is made on the opened descriptor, so it applies to the file that will be read.
    if (!S_ISREG(st.st_mode)) return std::unexpected(AVERROR(EINVAL));
    return fd;
}

int WindowInput::openWhole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return open(fd, {{0, static_cast<std::int64_t>(st.st_size)}});
}

int WindowInput::open(int fd, Window::Stretches stretches, const Fragments* restoring) {
    constexpr int kIoBuffer = 64 << 10;
    // Closes any previous input before its window is replaced.
    reset();
    window = std::make_unique<Window>(fd, std::move(stretches), restoring);
    auto* buffer = static_cast<std::uint8_t*>(api().av_malloc(kIoBuffer));
    if (!buffer) return AVERROR(ENOMEM);
    // Read-only (write flag 0, no write callback), with the window as opaque for both callbacks.
    io.reset(api().avio_alloc_context(buffer, kIoBuffer, 0, window.get(), &Window::read, nullptr,
                                      &Window::seek));
    if (!io) {
        // Without a context, nothing else owns the buffer.
        api().av_free(buffer);
        return AVERROR(ENOMEM);
    }
    AVFormatContext* raw = api().avformat_alloc_context();
    if (!raw) return AVERROR(ENOMEM);
    raw->pb = io.get();
    // With this flag avformat does not close pb, which io owns.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    int rc = api().avformat_open_input(&raw, nullptr, nullptr, nullptr);
    // On failure avformat_open_input frees the context and nulls raw, so input is then empty and
    // rc says why.
    input.reset(raw);
    return rc;
}

std::expected<std::unique_ptr<Demuxer>, HostError> Demuxer::open(const std::filesystem::path& file,
                                                                 const std::vector<int>& streams) {
    auto d = std::unique_ptr<Demuxer>(new Demuxer);
    d->file_ = file;
    // Creates one entry per wanted stream; duplicate indices share one.
    for (int index : streams) d->streams_[index];
    auto fd = openRecording(file);
    if (!fd)
        return std::unexpected(
            readerError("cannot open " + file.string() + ": " + errorText(fd.error()), fd.error()));
    d->fd_ = std::move(*fd);
    // A file that findFragments rejects is read whole.
    if (auto f = findFragments(d->fd_.get())) d->fragments_ = std::move(*f);
    if (int rc = d->openInput(); rc < 0)
        return std::unexpected(
            readerError("cannot open " + file.string() + ": " + errorText(rc), rc));
    // Indices are checked against the first input.
    for (int index : streams)
        if (index < 0 || static_cast<unsigned>(index) >= d->input_->nb_streams)
            return std::unexpected(readerError("no such track"));
    d->discardOthers();
    return d;
}

// streams_.at throws for a stream not asked for at open. Queued packets go out first. Then the
// input is read until this stream's packet comes: packets of other wanted streams are held, and
// the rest are dropped.
int Demuxer::read(int index, AVPacket* out) {
    Stream& s = streams_.at(index);
    if (s.detached) return readDetached(index, s, out);
    if (!s.queue.empty()) {
        api().av_packet_move_ref(out, s.queue.front().get());
        s.bytes -= queuedSize(*out);
        s.queue.pop_front();
        ++s.delivered;
        return 0;
    }
    while (end_ == 0) {
        int rc = api().av_read_frame(input_.get(), packet_.get());
        // At the end of a group with more groups left, the next one is opened. The last entry of
        // starts is the end, so groups remain while nextGroup_ is before it.
        if (rc == AVERROR_EOF && nextGroup_ + 1 < fragments_.starts.size()) {
            rc = openInput();
            if (rc == 0) {
                // A new input's streams start with default discard flags.
                discardOthers();
                continue;
            }
        }
        if (rc < 0) {
            // end_ sticks, and each later call returns it once that stream's queue is empty.
            end_ = rc;
            break;
        }
        auto other = streams_.find(packet_->stream_index);
        if (other == streams_.end() || other->second.detached) {
            api().av_packet_unref(packet_.get());
        } else if (other->first == index) {
            api().av_packet_move_ref(out, packet_.get());
            ++s.delivered;
            return 0;
        } else {
            hold(other->first, other->second);
        }
    }
    return end_;
}

int Demuxer::openInput() {
    if (fragments_.starts.empty()) return reading_.openWhole(fd_.get());
    const std::size_t first = nextGroup_;
    // Example: 70 fragments (71 entries) give groups [0,32), [32,64) and [64,70).
    const std::size_t last = std::min(first + kGroupFragments, fragments_.starts.size() - 1);
    nextGroup_ = last;
    return reading_.open(
        fd_.get(), {{0, fragments_.head}, {fragments_.starts[first], fragments_.starts[last]}},
        &fragments_);
}

void Demuxer::discardOthers() {
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        auto s = streams_.find(static_cast<int>(i));
        input_->streams[i]->discard =
            s != streams_.end() && !s->second.detached ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

std::size_t Demuxer::queuedSize(const AVPacket& p) {
    // Payload, plus the struct, plus a fixed 128 bytes, counted against kQueueBytes.
    return static_cast<std::size_t>(p.size) + sizeof(AVPacket) + 128;
}

void Demuxer::hold(int index, Stream& s) {
    Packet held(api().av_packet_alloc());
    // The packet is dropped and the stream detached. The dropped packet was never delivered, so
    // the stream's own demuxer reads it again.
    if (!held) {
        api().av_packet_unref(packet_.get());
        detach(index, s);
        return;
    }
    api().av_packet_move_ref(held.get(), packet_.get());
    s.bytes += queuedSize(*held);
    s.queue.push_back(std::move(held));
    if (s.bytes > kQueueBytes) detach(index, s);
}

void Demuxer::detach(int index, Stream& s) {
    // Queued packets were never delivered, so delivered still counts exactly what this stream's
    // reader got.
    s.queue.clear();
    s.bytes = 0;
    s.detached = true;
    // This affects only the open input; later groups get the setting from discardOthers.
    input_->streams[index]->discard = AVDISCARD_ALL;
}

int Demuxer::readDetached(int index, Stream& s, AVPacket* out) {
    // On first use, opens a fresh Demuxer for this one stream and reads and discards `delivered`
    // packets, so it resumes at the first undelivered one.
    if (!s.own) {
        auto own = open(file_, {index});
        // A readerError without a code carries 0, which maps to EIO so the result stays negative.
        if (!own) return own.error().code < 0 ? own.error().code : AVERROR(EIO);
        s.own = std::move(*own);
        for (std::int64_t k = 0; k < s.delivered; ++k) {
            if (int rc = s.own->read(index, out); rc < 0) return rc;
            api().av_packet_unref(out);
        }
    }
    int rc = s.own->read(index, out);
    if (rc == 0) ++s.delivered;
    return rc;
}

}  // namespace QovmarkMac::host::ff
