/*
 * Writes an M4A of one AAC track in a single forward pass. create opens the file, writes ftyp, an
 * empty free box and an mdat header whose size is still unknown, and opens an unnamed temporary
 * file. Each add appends one packet after that header, writes its big-endian size to the temporary
 * file, and updates in-memory totals: chunk offsets, runs of equal durations, the largest packet
 * and a one-second byte window. finish has writeIndex build the moov (sampleTable gives the stbl)
 * and writeBoxes write it after the data, then seeks back to patch the mdat size and closes. Calls
 * go create, any number of add, then finish once.
 */
#include "QovmarkMac/host/ffmpeg/m4a_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"
#include "base/error.h"
#include "base/private_files.h"

namespace QovmarkMac::host {
namespace {

using ff::Boxes;

// Packets per chunk: a few seconds of audio, so the chunk table stays small.
constexpr std::uint64_t kChunkPackets = 256;
// Movie and track durations are in milliseconds: 48000 samples at 48 kHz become 1000.
constexpr std::uint32_t kMovieTimescale = 1000;
// ftyp, then an 8-byte free box that becomes the large mdat header when the data outgrows
// 32 bits, then the mdat header.
constexpr std::uint64_t kFtypSize = 28;
constexpr std::uint64_t kFreeAt = kFtypSize;
constexpr std::uint64_t kMdatAt = kFreeAt + 8;
// 44: the first packet's offset, and so the first chunk's offset.
constexpr std::uint64_t kDataAt = kMdatAt + 8;

// Reads errno, so it must come straight after the failing call, before anything else can change
// errno.
std::string ioError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// An MPEG-4 descriptor with its length in the four-byte form.
void descriptor(Boxes& b, std::uint8_t tag, std::uint32_t length) {
    b.u8(tag);
    for (int shift = 21; shift > 0; shift -= 7)
        b.u8(static_cast<std::uint8_t>(0x80 | (length >> shift)));
    b.u8(static_cast<std::uint8_t>(length & 0x7f));
}

// Saturates instead of wrapping, so oversized values in the 32-bit fields show as the maximum.
std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::expected<M4aFile, std::string> M4aFile::create(const std::filesystem::path& file,
                                                    M4aTrack track) {
    // A playback copy is as private as the recording it comes from.
    auto fd = qov::private_files::open(file, O_WRONLY | O_TRUNC);
    if (!fd) {
        // The helper reports failure as an error code, not through errno, so it is copied into
        // errno for ioError.
        errno = fd.error().value();
        return std::unexpected(ioError("cannot create the file"));
    }
    // Once fdopen succeeds, the File owns the descriptor; only on failure is it closed by hand.
    File out(::fdopen(*fd, "wb"));
    if (!out) {
        ::close(*fd);
        return std::unexpected(ioError("cannot create the file"));
    }
    // Packet sizes wait here until finish; the file has no name and goes away when closed.
    File sizes(std::tmpfile());
    if (!sizes) return std::unexpected(ioError("cannot make a temporary file"));
    Boxes head;
    head.open("ftyp");
    head.text("M4A ");
    head.u32(0x200);
    for (const char* brand : {"M4A ", "isom", "iso2"}) head.text(brand);
    head.close();
    // An empty 8-byte free box that finish can overwrite with a 16-byte large mdat header when the
    // data passes 4 GiB.
    head.open("free");
    head.close();
    head.open("mdat");  // size written by finish
    if (std::fwrite(head.bytes.data(), 1, head.bytes.size(), out.get()) != head.bytes.size())
        return std::unexpected(ioError("cannot write"));
    return M4aFile(std::move(out), std::move(sizes), std::move(track));
}

std::expected<void, std::string> M4aFile::add(std::span<const std::uint8_t> packet,
                                              std::int64_t duration) {
    // Each stsz entry is 32 bits, and a negative duration has no place in stts.
    if (packet.size() > std::numeric_limits<std::uint32_t>::max() || duration < 0)
        return std::unexpected("a packet out of range");
    const auto size = static_cast<std::uint32_t>(packet.size());
    // A new chunk starts every 256 packets at the current end of the data: packet 256 opens chunk
    // 2 at 44 plus the bytes of the first 256.
    if (packets_ % kChunkPackets == 0) chunkOffsets_.push_back(kDataAt + dataBytes_);
    if (std::fwrite(packet.data(), 1, packet.size(), out_.get()) != packet.size())
        return std::unexpected(ioError("cannot write"));
    const std::uint8_t be[4] = {
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    // Stored already big-endian, so writeBoxes can copy the bytes into stsz unchanged.
    if (std::fwrite(be, 1, 4, sizes_.get()) != 4)
        return std::unexpected(ioError("cannot write the temporary file"));
    ++packets_;
    dataBytes_ += size;
    totalDuration_ += duration;
    largestPacket_ = std::max(largestPacket_, size);
    // Run-length encoding for stts: a stream of 1024-sample AAC frames stays a single run.
    if (!durationRuns_.empty() && durationRuns_.back().second == duration)
        ++durationRuns_.back().first;
    else
        durationRuns_.emplace_back(1, duration);
    window_.emplace_back(duration, size);
    windowBytes_ += size;
    windowDuration_ += duration;
    // Drops the oldest packets until the window holds at most a second of samples, keeping at
    // least one. At 48 kHz with 1024-sample packets it keeps 46 packets (47104 samples), because
    // 47 would make 48128.
    while (windowDuration_ > track_.sampleRate && window_.size() > 1) {
        windowBytes_ -= window_.front().second;
        windowDuration_ -= window_.front().first;
        window_.pop_front();
    }
    peakSecondBytes_ = std::max(peakSecondBytes_, windowBytes_);
    return {};
}

std::expected<void, std::string> M4aFile::finish() {
    // Counts the 8-byte header plus the data. The index goes out first, at the current end of the
    // file, behind the data.
    const std::uint64_t mdatSize = 8 + dataBytes_;
    QOV_CHECK(writeIndex());
    // The mdat's size, in the large form over the free box when it does not fit 32 bits.
    Boxes header;
    if (mdatSize <= std::numeric_limits<std::uint32_t>::max()) {
        header.u32(static_cast<std::uint32_t>(mdatSize));
        header.text("mdat");
        if (std::fseek(out_.get(), static_cast<long>(kMdatAt), SEEK_SET) != 0)
            return std::unexpected(ioError("cannot write"));
    } else {
        // A size of 1 means a 64-bit size follows. The 16-byte header starts at the free box, so
        // the size covers 8 more bytes.
        header.u32(1);
        header.text("mdat");
        header.u64(mdatSize + 8);
        if (std::fseek(out_.get(), static_cast<long>(kFreeAt), SEEK_SET) != 0)
            return std::unexpected(ioError("cannot write"));
    }
    if (std::fwrite(header.bytes.data(), 1, header.bytes.size(), out_.get()) != header.bytes.size())
        return std::unexpected(ioError("cannot write"));
    // Released before fclose so the deleter cannot close it a second time; fclose's result also
    // shows a failed final flush.
    std::FILE* f = out_.release();
    if (std::fclose(f) != 0) return std::unexpected(ioError("cannot close the file"));
    return {};
}

std::expected<void, std::string> M4aFile::writeIndex() {
    // Priming samples are cut by the edit list, so the shown length leaves them out, rounded to
    // milliseconds. For 480000 samples with 2112 priming at 48 kHz: (477888 * 1000 + 24000) /
    // 48000 = 9956.
    const std::int64_t shown = std::max<std::int64_t>(totalDuration_ - track_.priming, 0);
    const auto movieDuration = clamp32(static_cast<std::uint64_t>(
        (shown * kMovieTimescale + track_.sampleRate / 2) / track_.sampleRate));
    // At least one second, so audio shorter than a second still divides. 960000 bytes over 10 s
    // gives 768000 bit/s.
    const std::uint64_t seconds =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(totalDuration_ / track_.sampleRate), 1);
    const auto averageBitRate = clamp32(dataBytes_ * 8 / seconds);

    Boxes b;
    b.open("moov");
    b.openFull("mvhd", 0, 0);
    b.u32(0);
    b.u32(0);
    b.u32(kMovieTimescale);
    b.u32(movieDuration);
    b.u32(0x10000);  // rate 1.0
    b.u16(0x100);    // volume 1.0
    b.zeros(10);
    b.matrix();
    b.zeros(24);
    b.u32(2);  // next track id
    b.close();

    b.open("trak");
    b.openFull("tkhd", 0, 3);  // enabled, in the movie
    b.u32(0);
    b.u32(0);
    b.u32(1);  // track id
    b.u32(0);
    b.u32(movieDuration);
    b.zeros(8);
    b.u16(0);      // layer
    b.u16(1);      // alternate group
    b.u16(0x100);  // volume
    b.u16(0);
    b.matrix();
    b.u32(0);
    b.u32(0);
    b.close();

    // One edit spanning the shown length that starts at media time `priming`, so playback skips
    // the encoder's delay.
    b.open("edts");
    b.openFull("elst", 0, 0);
    b.u32(1);
    b.u32(movieDuration);
    b.u32(static_cast<std::uint32_t>(track_.priming));
    b.u32(0x10000);
    b.close();
    b.close();

    b.open("mdia");
    // Past about a day of samples the media duration needs the 64-bit form.
    const auto mediaDuration = static_cast<std::uint64_t>(totalDuration_);
    const bool longMedia = mediaDuration > std::numeric_limits<std::uint32_t>::max();
    // Version 1 widens the creation and modification times to 64 bits each (16 zero bytes) and the
    // duration to 64 bits.
    b.openFull("mdhd", longMedia ? 1 : 0, 0);
    if (longMedia)
        b.zeros(16);
    else
        b.zeros(8);
    b.u32(static_cast<std::uint32_t>(track_.sampleRate));
    if (longMedia)
        b.u64(mediaDuration);
    else
        b.u32(static_cast<std::uint32_t>(mediaDuration));
    b.u16(0x55c4);  // "und"
    b.u16(0);
    b.close();
    b.openFull("hdlr", 0, 0);
    b.u32(0);
    b.text("soun");
    b.zeros(12);
    b.text("SoundHandler", true);
    b.close();

    b.open("minf");
    b.openFull("smhd", 0, 0);
    b.u32(0);
    b.close();
    b.open("dinf");
    b.openFull("dref", 0, 0);
    b.u32(1);
    b.openFull("url ", 0, 1);  // data in this file
    b.close();
    b.close();
    b.close();

    sampleTable(b, averageBitRate);
    b.close();  // minf
    b.close();  // mdia
    b.close();  // trak
    b.close();  // moov

    return writeBoxes(b);
}

void M4aFile::sampleTable(Boxes& b, std::uint32_t averageBitRate) const {
    b.open("stbl");
    b.openFull("stsd", 0, 0);
    b.u32(1);
    // Audio sample entry: reserved bytes, data reference 1, reserved bytes, channel count, 16-bit
    // sample size, then the sample rate as 16.16 fixed point.
    b.open("mp4a");
    b.zeros(6);
    b.u16(1);  // data reference
    b.zeros(8);
    b.u16(static_cast<std::uint16_t>(track_.channels));
    b.u16(16);
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(track_.sampleRate) << 16);
    const auto& config = track_.audioSpecificConfig;
    const auto configSize = static_cast<std::uint32_t>(config.size());
    b.openFull("esds", 0, 0);
    // Each descriptor header is 5 bytes: a tag and four length bytes. ES body 3, DecoderConfig 13
    // plus DecoderSpecificInfo 5 + config, SLConfig 5 + 1. With a 2-byte config: 3 + 25 + 6 = 34.
    descriptor(b, 0x03, 3 + (5 + 13 + (5 + configSize)) + (5 + 1));
    b.u16(1);  // ES id: the track
    b.u8(0);
    descriptor(b, 0x04, 13 + 5 + configSize);
    b.u8(0x40);  // MPEG-4 audio
    b.u8(0x15);  // audio stream
    // Buffer size is the largest packet, capped to 24 bits. The maximum bit rate is the busiest
    // second, never below the average.
    b.u24(std::min<std::uint32_t>(largestPacket_, 0xffffff));
    b.u32(std::max(clamp32(peakSecondBytes_ * 8), averageBitRate));
    b.u32(averageBitRate);
    descriptor(b, 0x05, configSize);
    b.bytes.insert(b.bytes.end(), config.begin(), config.end());
    descriptor(b, 0x06, 1);
    b.u8(0x02);
    b.close();  // esds
    b.close();  // mp4a
    b.close();  // stsd

    b.openFull("stts", 0, 0);
    b.u32(static_cast<std::uint32_t>(durationRuns_.size()));
    for (const auto& [count, duration] : durationRuns_) {
        b.u32(count);
        b.u32(static_cast<std::uint32_t>(duration));
    }
    b.close();

    b.openFull("stsc", 0, 0);
    // Every chunk holds 256 packets except perhaps the last. With 600 packets: chunks 1 to 3,
    // entries (1, 256) and (3, 88). With one chunk of 100 packets: (1, 100). With none: zero
    // entries.
    const std::uint64_t lastChunk = packets_ % kChunkPackets;
    const bool shortLast = lastChunk != 0 && chunkOffsets_.size() > 1;
    b.u32(chunkOffsets_.empty() ? 0 : (shortLast ? 2 : 1));
    if (!chunkOffsets_.empty()) {
        b.u32(1);
        b.u32(static_cast<std::uint32_t>(chunkOffsets_.size() == 1 ? packets_ : kChunkPackets));
        b.u32(1);
    }
    if (shortLast) {
        b.u32(static_cast<std::uint32_t>(chunkOffsets_.size()));
        b.u32(static_cast<std::uint32_t>(lastChunk));
        b.u32(1);
    }
    b.close();

    b.openFull("stsz", 0, 0);
    // Sample size 0 means one entry per packet. The gap holds their 4-byte places for writeBoxes
    // to fill from the temporary file, so they never sit in memory.
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(packets_));
    b.gap(packets_ * 4);
    b.close();

    // Offsets only grow, so checking the last one is enough.
    const bool large =
        !chunkOffsets_.empty() && chunkOffsets_.back() > std::numeric_limits<std::uint32_t>::max();
    b.openFull(large ? "co64" : "stco", 0, 0);
    b.u32(static_cast<std::uint32_t>(chunkOffsets_.size()));
    for (std::uint64_t offset : chunkOffsets_) {
        if (large)
            b.u64(offset);
        else
            b.u32(static_cast<std::uint32_t>(offset));
    }
    b.close();

    // Every packet may need the one before it decoded first.
    b.openFull("sgpd", 1, 0);
    b.text("roll");
    b.u32(2);
    b.u32(1);
    b.u16(0xffff);  // roll distance -1
    b.close();
    b.openFull("sbgp", 0, 0);
    b.text("roll");
    b.u32(1);
    b.u32(static_cast<std::uint32_t>(packets_));
    b.u32(1);
    b.close();

    b.close();  // stbl
}

std::expected<void, std::string> M4aFile::writeBoxes(const Boxes& b) {
    std::FILE* out = out_.get();
    // Without a gap the whole buffer goes out here and the rest is empty.
    const std::size_t gapAt = b.gapAt.value_or(b.bytes.size());
    if (std::fwrite(b.bytes.data(), 1, gapAt, out) != gapAt)
        return std::unexpected(ioError("cannot write"));
    // The sizes were written through a buffer: flushing and then seeking back lets the same stream
    // be read from its start.
    if (std::fflush(sizes_.get()) != 0 || std::fseek(sizes_.get(), 0, SEEK_SET) != 0)
        return std::unexpected(ioError("cannot read the temporary file"));
    std::vector<std::uint8_t> block(64 * 1024);
    std::uint64_t left = packets_ * 4;
    while (left > 0) {
        std::size_t n =
            std::fread(block.data(), 1, std::min<std::uint64_t>(left, block.size()), sizes_.get());
        // A zero read means the temporary file holds fewer than packets_ * 4 bytes or failed to
        // read.
        if (n == 0) return std::unexpected(ioError("cannot read the temporary file"));
        if (std::fwrite(block.data(), 1, n, out) != n)
            return std::unexpected(ioError("cannot write"));
        left -= n;
    }
    const std::size_t rest = b.bytes.size() - gapAt;
    if (std::fwrite(b.bytes.data() + gapAt, 1, rest, out) != rest)
        return std::unexpected(ioError("cannot write"));
    return {};
}

}  // namespace QovmarkMac::host
