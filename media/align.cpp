#include "media/align.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qov::align {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Gives `count` samples of one lane into one channel of `out` (0 left, 1 right); a lane with
// nothing queued gives silence.
void take(Lane& lane, std::span<Frame> out, int channel) {
    std::size_t i = 0;
    while (i < out.size()) {
        if (lane.pieces.empty()) {
            for (; i < out.size(); ++i) (channel == 0 ? out[i].left : out[i].right) = 0;
            return;
        }
        Piece& piece = lane.pieces.front();
        std::uint64_t left = piece.left();
        if (left == 0) {
            lane.pieces.pop_front();
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size() - i));
        if (piece.samples.empty()) {
            for (std::size_t k = 0; k < n; ++k)
                (channel == 0 ? out[i + k].left : out[i + k].right) = 0;
            piece.silence -= n;
        } else {
            const std::int16_t* src = piece.samples.data() + piece.next;
            if (channel == 0) {
                for (std::size_t k = 0; k < n; ++k) out[i + k].left = src[k];
            } else {
                for (std::size_t k = 0; k < n; ++k) out[i + k].right = src[k];
            }
            piece.next += n;
        }
        i += n;
        if (piece.left() == 0) lane.pieces.pop_front();
    }
}

}  // namespace

std::optional<Block> read_chunk(Track track, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = raw << 8 | bytes[static_cast<std::size_t>(i)];
    auto start = static_cast<std::int64_t>(raw);
    Block block{track, start < 0 ? 0 : static_cast<std::uint64_t>(start), {}};
    std::size_t count = (bytes.size() - 8) / 4;
    block.samples.resize(count);
    const std::uint8_t* p = bytes.data() + 8;
    for (std::size_t i = 0; i < count; ++i)
        block.samples[i] = std::bit_cast<float>(load_le32(p + 4 * i));
    return block;
}

// Scaled first (exact, as 32768 is a power of two) and clamped after, which gives the same
// values and lets the compiler vectorise a block's loop.
std::int16_t to_pcm(float x) {
    float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
    return std::isnan(x) ? 0 : static_cast<std::int16_t>(v);
}

void Aligner::push(const Block& block) {
    Lane& lane = lane_mut(block.track);
    std::uint64_t count = block.samples.size();
    std::uint64_t skip = 0;
    if (block.start < lane.end_frame) {
        skip = lane.end_frame - block.start;
    } else if (block.start > lane.end_frame) {
        lane.pieces.push_back(Piece{block.start - lane.end_frame, {}, 0});
    }
    if (skip < count) {
        Piece piece;
        const auto n = static_cast<std::size_t>(count - skip);
        piece.samples.resize(n);
        const float* src = block.samples.data() + skip;
        std::int16_t* out = piece.samples.data();
        for (std::size_t i = 0; i < n; ++i) out[i] = to_pcm(src[i]);
        lane.pieces.push_back(std::move(piece));
    }
    lane.end_frame = std::max(lane.end_frame, saturating_add(block.start, count));
}

std::uint64_t Aligner::limit() const {
    const Lane& mic = lanes_[0];
    const Lane& sys = lanes_[1];
    if (mic.ended && sys.ended) return std::max(mic.end_frame, sys.end_frame);
    if (mic.ended) return sys.end_frame;
    if (sys.ended) return mic.end_frame;
    return std::min(mic.end_frame, sys.end_frame);
}

std::vector<Frame> Aligner::drain(std::size_t max) {
    std::uint64_t target = limit();
    std::uint64_t available = target > drained_ ? target - drained_ : 0;
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(available, max));
    std::vector<Frame> out(count);
    take(lanes_[0], out, 0);
    take(lanes_[1], out, 1);
    drained_ += count;
    return out;
}

std::optional<Track> Aligner::behind() const {
    const Lane& mic = lanes_[0];
    const Lane& sys = lanes_[1];
    if (mic.ended && sys.ended) return std::nullopt;
    if (mic.ended) return Track::SystemAudio;
    if (sys.ended) return Track::Microphone;
    return sys.end_frame < mic.end_frame ? Track::SystemAudio : Track::Microphone;
}

void Aligner::end(Track track) {
    lane_mut(track).ended = true;
}

}  // namespace qov::align
