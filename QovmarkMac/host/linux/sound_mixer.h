#pragma once
// Mixes blocks of several sources, each timed on the host clock, into one steady run of blocks:
// silence where no source played, overlapping sources added.
#include <cstdint>
#include <optional>
#include <vector>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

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
