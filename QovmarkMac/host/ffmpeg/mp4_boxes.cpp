#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"

namespace QovmarkMac::host::ff {

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

std::optional<std::vector<Box>> childBoxes(std::span<const std::uint8_t> data, std::size_t from,
                                           std::size_t to) {
    std::vector<Box> out;
    if (to > data.size() || from > to) return std::nullopt;
    while (from + 8 <= to) {
        std::uint64_t size = bigEndian(&data[from], 4);
        std::size_t header = 8;
        if (size == 1 && from + 16 <= to) {
            size = bigEndian(&data[from + 8], 8);
            header = 16;
        }
        if (size < header || size > to - from) return std::nullopt;
        out.push_back(Box{std::string(reinterpret_cast<const char*>(&data[from + 4]), 4), from,
                          from + header, from + static_cast<std::size_t>(size)});
        from += static_cast<std::size_t>(size);
    }
    return out;
}

}  // namespace QovmarkMac::host::ff
