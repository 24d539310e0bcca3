#include "QovmarkMac/host/linux/sound_mixer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using QovmarkMac::host::HostTime;
using QovmarkMac::host::SoundMixer;

namespace {

// Mixers at 1000 frames a second: one frame a millisecond.
std::vector<float> take(SoundMixer& m, std::optional<HostTime> until, HostTime expectedAt,
                        int channels = 1) {
    auto block = m.take(until);
    if (!block) return {};
    EXPECT_EQ(block->presentationTime, expectedAt);
    EXPECT_EQ(block->audio->sampleRate, 1000);
    EXPECT_EQ(block->audio->channels, channels);
    return block->audio->samples;
}

TEST(SoundMixer, AddsOverlapsFillsGapsAndDropsWhatComesTooLate) {
    SoundMixer m(100ms, 1, 1000);
    const std::vector<float> ones(4, 1.0f), twos(4, 2.0f);
    EXPECT_EQ(m.add(101ms, ones.data(), 4), 0);  // frames 1..4
    EXPECT_EQ(m.add(103ms, twos.data(), 4), 0);  // frames 3..6, over the end of the first
    EXPECT_EQ(m.take(100ms), std::nullopt);      // nothing due yet
    EXPECT_EQ(take(m, 105ms, 100ms), (std::vector<float>{0, 1, 1, 3, 3}));
    // Late: its first two frames were already handed out, and are told as dropped.
    EXPECT_EQ(m.add(103ms, ones.data(), 4), 2);
    EXPECT_EQ(take(m, 110ms, 105ms), (std::vector<float>{3, 3, 0, 0, 0}));
    // Nothing added for a while: silence keeps the timeline.
    EXPECT_EQ(take(m, 113ms, 110ms), (std::vector<float>{0, 0, 0}));
    // Everything far back is dropped whole, and so is what is timed far ahead.
    EXPECT_EQ(m.add(50ms, ones.data(), 4), 4);
    EXPECT_EQ(m.add(60s, ones.data(), 4), 0);
    // The rest, however far ahead it reaches, at the end.
    m.add(114ms, twos.data(), 2);
    EXPECT_EQ(take(m, std::nullopt, 113ms), (std::vector<float>{0, 2, 2}));
    EXPECT_EQ(m.take(std::nullopt), std::nullopt);
}

TEST(SoundMixer, InterleavedChannelsStayTogether) {
    SoundMixer m(0ms, 2, 1000);
    const std::vector<float> left{1, 0, 1, 0}, right{0, 1, 0, 1};
    m.add(0ms, left.data(), 2);
    m.add(1ms, right.data(), 2);
    EXPECT_EQ(take(m, std::nullopt, 0ms, 2), (std::vector<float>{1, 0, 1, 1, 0, 1}));
}

}  // namespace
