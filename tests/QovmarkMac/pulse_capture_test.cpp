#include "QovmarkMac/host/linux/pulse_capture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using QovmarkMac::host::HostTime;
using QovmarkMac::host::LostSound;
using QovmarkMac::host::SampleTimeline;

namespace {

TEST(SampleTimeline, BlocksFollowEachOtherAndWhatNeverCameIsLost) {
    struct Step {
        HostTime measured;
        std::int64_t frames;  // negative: a hole of that many frames
        HostTime placed;
        std::optional<LostSound> lost;
        bool catchingUp = false;
    };
    const std::vector<Step> steps = {
        {1000ms, 480, 1000ms, {}},  // the first block anchors the timeline
        {1012ms, 480, 1010ms, {}},  // a late measure within the tolerance changes nothing
        {1015ms, 480, 1020ms, {}},  // nor an early one
        // 30 ms late: a new timeline from the measure; a jump this short is jitter, not a loss.
        {1060ms, 960, 1060ms, {}},
        // 60 ms late: the 60 ms between were not delivered.
        {1140ms, 480, 1140ms, LostSound{1080ms, 60ms}},
        {{}, -480, {}, LostSound{1150ms, 10ms}},  // a hole the server reported
        {1160ms, 480, 1160ms, {}},                // the block after the hole sits after it
        // A process stopped for 15 s: what the server kept is read in a hurry, its measures all
        // over the place, and follows on; then the block after what the server could not keep.
        {1170ms, 240'000, 1170ms, {}},
        {9000ms, 240'000, 6170ms, {}, true},
        {3000ms, 240'000, 11170ms, {}, true},
        {19170ms, 480, 19170ms, LostSound{16170ms, 3000ms}},
        // Far back: anchored again, and nothing was lost.
        {19180ms, 480, 19180ms, {}},
        {1000ms, 480, 1000ms, {}},
    };
    SampleTimeline timeline(48000, 20ms, 50ms);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.frames < 0) {
            EXPECT_EQ(timeline.skip(-s.frames), s.lost) << "step " << i;
            continue;
        }
        const auto placed = timeline.place(s.measured, s.frames, s.catchingUp);
        EXPECT_EQ(placed.at, s.placed) << "step " << i;
        EXPECT_EQ(placed.lost, s.lost) << "step " << i;
    }
}

TEST(SampleTimeline, AHoleBeforeTheFirstBlockHasNoPlace) {
    SampleTimeline timeline(48000);
    EXPECT_EQ(timeline.skip(480), std::nullopt);
    EXPECT_EQ(timeline.place(5s, 480).at, HostTime(5s));
}

TEST(SoundServer, NoServerHasNoDefaultSource) {
    EXPECT_FALSE(QovmarkMac::host::soundServerHasDefaultSource("unix:/nonexistent/qov/native", 2s));
}

}  // namespace
