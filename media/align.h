#pragma once
// Lays the microphone and system-audio tracks on one timeline from frame 0 and hands out
// stereo frames only as far as both tracks are known, so neither channel is ever guessed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qov::align {

enum class Track : std::uint8_t { Microphone = 0, SystemAudio = 1 };

// One block of mono 48 kHz audio of one track, stamped with the frame where it starts.
struct Block {
    Track track = Track::Microphone;
    std::uint64_t start = 0;
    std::vector<float> samples;
};

// Reads a recorded-audio chunk: an 8-byte little-endian signed start frame (negative read as 0)
// followed by little-endian 32-bit floats; a trailing 1 to 3 bytes are ignored. A buffer
// shorter than 8 bytes means the track has no further block.
std::optional<Block> read_chunk(Track track, std::span<const std::uint8_t> bytes);

// Left is the microphone, right the system audio.
struct Frame {
    std::int16_t left = 0;
    std::int16_t right = 0;
    bool operator==(const Frame&) const = default;
};

// Clamps to [-1, 1], scales by 32768 and truncates toward zero; NaN becomes 0.
std::int16_t to_pcm(float x);

// A run of silence or of converted samples, consumed from the front.
struct Piece {
    std::uint64_t silence = 0;          // frames of silence still to give (when samples is empty)
    std::vector<std::int16_t> samples;  // samples to give, from `next` on
    std::size_t next = 0;

    std::uint64_t left() const { return samples.empty() ? silence : samples.size() - next; }
};

struct Lane {
    std::deque<Piece> pieces;
    std::uint64_t end_frame = 0;  // just past the last frame queued; never decreases
    bool ended = false;
};

class Aligner {
  public:
    // Queues a block on its track's lane: gaps become silence, samples overlapping what is
    // already queued are dropped (the earlier samples win).
    void push(const Block& block);

    // Up to `max` stereo frames, as far as both tracks are known (or, once a track has ended,
    // as far as the other goes).
    std::vector<Frame> drain(std::size_t max);

    // The track to read next: the one whose lane ends earlier (a tie goes to the microphone),
    // or none when both have ended.
    std::optional<Track> behind() const;

    // The track has no further block.
    void end(Track track);

    // The frame up to which drain will hand out frames with what is queued now; never decreases.
    std::uint64_t limit() const;

    std::uint64_t drained() const { return drained_; }
    const Lane& lane(Track track) const { return lanes_[static_cast<std::size_t>(track)]; }

  private:
    Lane& lane_mut(Track track) { return lanes_[static_cast<std::size_t>(track)]; }

    Lane lanes_[2];
    std::uint64_t drained_ = 0;
};

}  // namespace qov::align
