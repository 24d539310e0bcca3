#pragma once
// Mixes blocks of several sources, each timed on the host clock, into one steady run of blocks:
// silence where no source played, overlapping sources added.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

// How the mix waits for one source's blocks: a paused source sends nothing to wait for; a playing
// one holds the mix where its blocks stop until the mix has waited `hold` of its own running time
// without a new block, and is given up until it sends again. A tick that comes long after the
// previous one (the process was stopped, the machine busy) counts only `longestTick`, since the
// blocks that waited meanwhile are read after it.
class MixHold {
  public:
    struct Source {
        bool playing = true;
        std::optional<HostTime> reached;  // where its last block ends; none before its first
        std::optional<HostTime> seen;     // `reached` at the previous tick
        std::chrono::nanoseconds waited{0};
    };
    MixHold(std::chrono::nanoseconds delay, std::chrono::nanoseconds hold,
            std::chrono::nanoseconds longestTick)
        : delay_(delay), hold_(hold), longestTick_(longestTick) {}
    // At a tick at `now`: up to where the mix may go (`delay` ago at most); none to hold it where
    // it is, for a playing source that has sent nothing yet.
    std::optional<HostTime> until(HostTime now, const std::vector<Source*>& sources);

  private:
    std::chrono::nanoseconds delay_, hold_, longestTick_;
    std::optional<HostTime> lastTick_;
};

class SoundMixer {
  public:
    // The mix starts at `origin`; everything is interleaved float at `sampleRate`.
    SoundMixer(HostTime origin, int channels, int sampleRate);

    // Adds `frames` frames starting at `at`; what falls before the part already taken is dropped,
    // and the number of frames so dropped is the answer (that time went out without them).
    std::int64_t add(HostTime at, const float* samples, std::int64_t frames);
    // The mix from the end of the last block up to `until` (everything added, with none); none
    // when nothing is due.
    std::optional<SampleBuffer> take(std::optional<HostTime> until);

  private:
    std::int64_t frameAt(HostTime t) const;

    HostTime origin_;
    int channels_;
    int sampleRate_;
    std::int64_t taken_ = 0;      // frames handed out since the origin
    std::vector<float> pending_;  // interleaved frames from `taken_` on
};

}  // namespace QovmarkMac::host
