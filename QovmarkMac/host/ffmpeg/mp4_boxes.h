#pragma once
// The box structure of MP4 files, read and written for what FFmpeg does not offer: finding a
// recording's fragments, giving a finished one its whole index, and the M4A export's file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QovmarkMac::host::ff {

std::uint64_t bigEndian(const std::uint8_t* p, int bytes);

// A box inside a buffer: where its header starts, where its body starts and where it ends.
struct Box {
    std::string type;
    std::size_t start = 0;
    std::size_t body = 0;
    std::size_t end = 0;
};

// The boxes in [from, to) of `data`; none when one does not fit.
std::optional<std::vector<Box>> childBoxes(std::span<const std::uint8_t> data, std::size_t from,
                                           std::size_t to);

// A box at the top level of a file: its type, where it starts, its whole size and its header's.
struct TopBox {
    std::string type;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t header = 0;
};

// The box at `at` of a file that ends at `fileEnd`; none when it does not fit.
std::optional<TopBox> topBox(int fd, std::uint64_t at, std::uint64_t fileEnd);
// The whole box, header included; empty when read, else what stopped it.
std::string readBox(int fd, const TopBox& b, std::vector<std::uint8_t>& into);

// Writing big-endian boxes, each closed in the order opened. One stretch of bytes (an M4A's size
// table) may be streamed separately at `gapAt`, and the boxes around it count its size.
class Boxes {
  public:
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { be(v, 2); }
    void u24(std::uint32_t v) { be(v, 3); }
    void u32(std::uint32_t v) { be(v, 4); }
    void u64(std::uint64_t v) { be(v, 8); }
    void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
    void text(const char* s, bool withEnd = false) {
        bytes.insert(bytes.end(), s, s + std::strlen(s) + (withEnd ? 1 : 0));
    }
    void matrix() {
        for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    }
    void open(const char* type) {
        starts.push_back(bytes.size());
        u32(0);
        text(type);
    }
    void openFull(const char* type, std::uint8_t version, std::uint32_t flags) {
        open(type);
        u8(version);
        u24(flags);
    }
    void close() {
        std::size_t start = starts.back();
        starts.pop_back();
        std::uint64_t size = bytes.size() - start;
        if (gapAt && start < *gapAt) size += gapSize;  // the box holds the gap
        for (int i = 0; i < 4; ++i)
            bytes[start + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    void copy(std::span<const std::uint8_t> from, const Box& box) {
        bytes.insert(bytes.end(), from.begin() + static_cast<std::ptrdiff_t>(box.start),
                     from.begin() + static_cast<std::ptrdiff_t>(box.end));
    }
    void gap(std::uint64_t size) {
        gapAt = bytes.size();
        gapSize = size;
    }

    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> starts;
    std::optional<std::size_t> gapAt;
    std::uint64_t gapSize = 0;

  private:
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

}  // namespace QovmarkMac::host::ff
