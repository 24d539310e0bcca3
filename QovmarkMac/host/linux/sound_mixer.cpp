#include "QovmarkMac/host/linux/sound_mixer.h"

#include <algorithm>

namespace QovmarkMac::host {
namespace {
constexpr int kMaxAheadSeconds = 10;
}  // namespace

std::optional<HostTime> MixHold::until(HostTime now, const std::vector<Source*>& sources) {
    const auto ran = lastTick_ ? std::min<std::chrono::nanoseconds>(now - *lastTick_, longestTick_)
                               : longestTick_;
    lastTick_ = now;
    std::optional<HostTime> until = now - delay_;
    for (Source* source : sources) {
        if (!source->playing) {
            source->waited = {};
            continue;
        }
        if (source->reached != source->seen) {
            source->seen = source->reached;
            source->waited = {};
        } else if (!source->reached || *source->reached < now - delay_) {
            source->waited += ran;
        }
        if (source->waited >= hold_) continue;
        until = source->reached && until ? std::optional(std::min(*until, *source->reached))
                                         : std::nullopt;
    }
    return until;
}

SoundMixer::SoundMixer(HostTime origin, int channels, int sampleRate)
    : origin_(origin), channels_(channels), sampleRate_(sampleRate) {}

std::int64_t SoundMixer::frameAt(HostTime t) const {
    // Rounded to the nearest frame, so that blocks timed one after the other stay adjacent.
    const auto ns = (t - origin_).count();
    const auto scaled = ns * sampleRate_;
    return (scaled >= 0 ? scaled + 500'000'000 : scaled - 500'000'000) / 1'000'000'000;
}

std::int64_t SoundMixer::add(HostTime at, const float* samples, std::int64_t frames) {
    std::int64_t first = frameAt(at) - taken_;
    std::int64_t skip = 0;
    if (first < 0) {
        skip = std::min(frames, -first);
        first = 0;
    }
    // A block timed far ahead of the mix is a bad clock reading, not sound to wait for.
    if (frames <= skip || first > std::int64_t{kMaxAheadSeconds} * sampleRate_) return skip;
    const auto ch = static_cast<std::size_t>(channels_);
    const auto end = static_cast<std::size_t>(first + frames - skip) * ch;
    if (pending_.size() < end) pending_.resize(end, 0.0f);
    float* out = pending_.data() + static_cast<std::size_t>(first) * ch;
    const float* in = samples + static_cast<std::size_t>(skip) * ch;
    for (std::size_t i = 0, n = static_cast<std::size_t>(frames - skip) * ch; i < n; ++i)
        out[i] += in[i];
    return skip;
}

std::optional<SampleBuffer> SoundMixer::take(std::optional<HostTime> until) {
    const auto ch = static_cast<std::size_t>(channels_);
    const std::int64_t pendingFrames = static_cast<std::int64_t>(pending_.size() / ch);
    const std::int64_t count = until ? frameAt(*until) - taken_ : pendingFrames;
    if (count <= 0) return std::nullopt;
    auto audio = std::make_shared<AudioData>();
    audio->sampleRate = sampleRate_;
    audio->channels = channels_;
    audio->samples.assign(static_cast<std::size_t>(count) * ch, 0.0f);
    const auto have = static_cast<std::size_t>(std::min(count, pendingFrames)) * ch;
    std::copy_n(pending_.begin(), have, audio->samples.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(have));
    SampleBuffer block;
    block.presentationTime = origin_ + HostTime(taken_ * 1'000'000'000 / sampleRate_);
    block.audio = std::move(audio);
    taken_ += count;
    return block;
}

}  // namespace QovmarkMac::host
