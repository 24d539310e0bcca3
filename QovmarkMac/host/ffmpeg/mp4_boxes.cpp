/*
 * Reads big-endian MP4 box headers, from a buffer (childBoxes) or from a file by offset (topBox,
 * readBox). A header is a 4-byte size and a 4-byte type, and a size of 1 means a 64-bit size
 * follows in a 16-byte header. A box that runs past the given bounds yields nothing.
 */
#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"

#include <unistd.h>

#include <cerrno>

namespace QovmarkMac::host::ff {

// Most significant byte first: {0x00,0x00,0x01,0x08} gives 264.
std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

std::optional<std::vector<Box>> childBoxes(std::span<const std::uint8_t> data, std::size_t from,
                                           std::size_t to) {
    std::vector<Box> out;
    if (to > data.size() || from > to) return std::nullopt;
    // Fewer than 8 trailing bytes are skipped, not refused.
    while (from + 8 <= to) {
        std::uint64_t size = bigEndian(&data[from], 4);
        std::size_t header = 8;
        if (size == 1 && from + 16 <= to) {
            size = bigEndian(&data[from + 8], 8);
            header = 16;
        }
        // Compared with the room left rather than added to `from`, so a huge 64-bit size cannot
        // overflow.
        if (size < header || size > to - from) return std::nullopt;
        out.push_back(Box{std::string(reinterpret_cast<const char*>(&data[from + 4]), 4), from,
                          from + header, from + static_cast<std::size_t>(size)});
        from += static_cast<std::size_t>(size);
    }
    return out;
}

std::optional<TopBox> topBox(int fd, std::uint64_t at, std::uint64_t fileEnd) {
    std::uint8_t h[16] = {};
    // Near the file's end pread may return fewer than 16 bytes. Eight is enough unless the size is
    // extended.
    if (at > fileEnd || fileEnd - at < 8 || ::pread(fd, h, sizeof h, static_cast<off_t>(at)) < 8)
        return std::nullopt;
    TopBox b{std::string(reinterpret_cast<const char*>(h + 4), 4), at, bigEndian(h, 4), 8};
    if (b.size == 1) {
        if (fileEnd - at < 16) return std::nullopt;
        b.size = bigEndian(h + 8, 8);
        b.header = 16;
    }
    if (b.size < b.header || b.size > fileEnd - at) return std::nullopt;
    return b;
}

std::string readBox(int fd, const TopBox& b, std::vector<std::uint8_t>& into) {
    into.resize(static_cast<std::size_t>(b.size));
    if (::pread(fd, into.data(), into.size(), static_cast<off_t>(b.at)) !=
        static_cast<ssize_t>(into.size()))
        return "cannot read the " + b.type + " box: " + std::strerror(errno);
    return {};
}

}  // namespace QovmarkMac::host::ff
