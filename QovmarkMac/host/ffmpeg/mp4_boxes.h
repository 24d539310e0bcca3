#pragma once
// Reading the box structure of the MP4 files the recorder writes, for what FFmpeg does not
// offer: finding a recording's fragments, and giving a finished one its whole index.
#include <cstddef>
#include <cstdint>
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

}  // namespace QovmarkMac::host::ff
