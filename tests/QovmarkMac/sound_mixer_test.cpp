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

namespace {

using QovmarkMac::host::MixHold;

// The mix hands out up to 100 ms ago, waits 2 s of its running for a playing source, and counts a
// late tick as 40 ms.
TEST(MixHold, WaitsForAPlayingSourceThroughAStoppedProcessButNotForever) {
    struct Step {
        const char* what;
        HostTime now;
        std::optional<HostTime> reached;  // the playing source's
        std::optional<HostTime> until;
    };
    const std::vector<Step> steps = {
        {"nothing from the playing source yet: the mix holds", 1000ms, {}, {}},
        {"its first block", 1020ms, 1010ms, 920ms},
        {"caught up", 1200ms, 1150ms, 1100ms},
        {"the process stopped for 15 s: its blocks are still to be read", 16200ms, 1150ms, 1150ms},
        {"what the server kept comes in", 16220ms, 9000ms, 9000ms},
        {"all of it", 16240ms, 16200ms, 16140ms},
    };
    MixHold hold(100ms, 2s, 40ms);
    MixHold::Source source;
    MixHold::Source paused;  // never waited for
    paused.playing = false;
    for (const auto& s : steps) {
        source.reached = s.reached;
        EXPECT_EQ(hold.until(s.now, {&source, &paused}), s.until) << s.what;
    }
}

TEST(MixHold, GivesUpASilentPlayingSourceAfterTwoSecondsOfItsRunningUntilItSendsAgain) {
    MixHold hold(100ms, 2s, 40ms);
    MixHold::Source source;
    source.reached = 1000ms;
    HostTime now = 1000ms;
    EXPECT_EQ(hold.until(now, {&source}), HostTime(900ms));
    // Ticks every 20 ms, one of them 10 s late, which counts as 40 ms.
    int ticks = 0;
    std::optional<HostTime> until;
    do {
        now += ticks == 20 ? HostTime(10s) : HostTime(20ms);
        ++ticks;
        until = hold.until(now, {&source});
        ASSERT_TRUE(until);
    } while (*until <= 1000ms && ticks < 1000);
    // From 1.1 s on it is behind: 2 s of running later (99 ticks, the late one counting two).
    EXPECT_EQ(ticks, 104);
    EXPECT_EQ(*until, now - 100ms);
    // It sends again: the mix waits for it again.
    source.reached = now - 500ms;
    EXPECT_EQ(hold.until(now + 20ms, {&source}), now - 500ms);
}

}  // namespace
