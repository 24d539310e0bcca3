#pragma once
// What writing the upload file produced; the recording engine only passes it on, so it lives
// here rather than beside the encoder.
#include <cstdint>

namespace qov {

struct Encoded {
    // Stereo frames taken from the aligner: the audio without pre-skip and trailing padding.
    std::uint64_t frames = 0;
    // Whole seconds of the encoded stream (pre-skip and padding included), rounded up.
    std::uint64_t seconds = 0;

    bool operator==(const Encoded&) const = default;
};

}  // namespace qov
