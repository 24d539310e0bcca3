/*
 * Tests the align module. to_pcm turns float samples into 16-bit PCM, and read_chunk parses a byte
 * chunk into a Block for one track. Aligner merges microphone and system-audio blocks into stereo
 * Frames on one timeline, with the microphone on the left and system audio on the right. Each lane
 * keeps an end_frame. limit() is how far both lanes are known, drain() hands out frames up to that
 * point, end() marks a lane finished so the other can go on alone, and behind() names the lane to
 * read next. Blocks are built from 16-bit values, so drained frames compare as plain integers.
 */
#include "media/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

using qov::align::Aligner;
using qov::align::Block;
using qov::align::Frame;
using qov::align::Track;

constexpr Track kMic = Track::Microphone;
constexpr Track kSys = Track::SystemAudio;

// Samples given as 16-bit values, so that conversion gives them back unchanged.
Block block(Track track, std::uint64_t start, std::vector<int> values) {
    Block b{track, start, {}};
    for (int v : values) b.samples.push_back(static_cast<float>(v) / 32768.0f);
    return b;
}

std::vector<int> channel(const std::vector<Frame>& frames, Track track) {
    std::vector<int> out;
    // Every frame holds the microphone on its left and system audio on its right.
    for (const Frame& f : frames) out.push_back(track == kMic ? f.left : f.right);
    return out;
}

TEST(ToPcm, ConvertsClampsAndTruncates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The cases show scaling by 32768 with truncation toward zero and clamping. For example, 0.5
    // gives 16384; -0.00004 gives -1.31, which truncates to -1; 1.0 gives 32768, which clamps to
    // 32767; the float just above -1 gives -32767.998, which truncates to -32767. NaN gives 0.
    const Case cases[] = {
        {1.0f, 32767},      {-1.0f, -32768},   {2.0f, 32767},       {-2.0f, -32768},
        {0.5f, 16384},      {0.00001f, 0},     {-0.00004f, -1},     {0.0f, 0},
        {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32768},
        // Finite values whose scaling overflows, and the floats next to full scale.
        {std::numeric_limits<float>::max(), 32767},
        {std::numeric_limits<float>::lowest(), -32768},
        {std::nextafter(1.0f, 2.0f), 32767},
        {std::nextafter(-1.0f, -2.0f), -32768},
        {std::nextafter(-1.0f, 0.0f), -32767},
        {-std::numeric_limits<float>::denorm_min(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qov::align::to_pcm(c.in), c.out) << c.in;
}

// Lays out a chunk as an 8-byte little-endian start, then each float's 4 bytes lowest first, then
// extra filler bytes of 0xAB. For example, a start of 0x0102030405 becomes the bytes 05 04 03 02
// 01 00 00 00.
std::vector<std::uint8_t> chunk(std::int64_t start, std::vector<float> samples, std::size_t extra) {
    // The whole buffer is pre-filled with 0xAB, so trailing bytes are non-zero and would show if
    // they were read as samples.
    std::vector<std::uint8_t> bytes(8 + 4 * samples.size() + extra, 0xAB);
    auto s = static_cast<std::uint64_t>(start);
    // Byte i takes bits 8i to 8i+7 of the start.
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s >> (8 * i));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &samples[i], 4);
        for (int k = 0; k < 4; ++k)
            bytes[8 + 4 * i + static_cast<std::size_t>(k)] =
                static_cast<std::uint8_t>(bits >> (8 * k));
    }
    return bytes;
}

TEST(ReadChunk, ReadsStartAndLittleEndianSamples) {
    // Three extra bytes are fewer than one 4-byte sample, so they must be ignored.
    auto b = qov::align::read_chunk(kSys, chunk(0x0102030405, {0.25f, -1.5f}, 3));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->track, kSys);
    EXPECT_EQ(b->start, 0x0102030405u);
    EXPECT_EQ(b->samples, (std::vector<float>{0.25f, -1.5f}));  // the 3 trailing bytes ignored
}

TEST(ReadChunk, ShortBuffersNegativeStartsAndEmptyBlocks) {
    // Fewer than 8 bytes cannot hold the start, so read_chunk returns nothing.
    EXPECT_FALSE(qov::align::read_chunk(kMic, {}));
    EXPECT_FALSE(qov::align::read_chunk(kMic, std::vector<std::uint8_t>(7, 0)));

    // The start -480 is stored in two's complement, and read_chunk gives it back as frame 0 while
    // keeping the sample.
    auto negative = qov::align::read_chunk(kMic, chunk(-480, {0.5f}, 0));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->start, 0u);
    EXPECT_EQ(negative->samples.size(), 1u);

    // A chunk of header alone, with or without a partial sample after it, gives an empty block
    // that keeps its start.
    for (std::size_t extra : {0u, 3u}) {
        auto empty = qov::align::read_chunk(kMic, chunk(96, {}, extra));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->start, 96u);
        EXPECT_TRUE(empty->samples.empty());
    }
}

// One lane fed a sequence of blocks; the other lane ends at once, so draining shows exactly
// what the first lane queued.
TEST(Aligner, PlacesBlocksOnTheTimeline) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::uint64_t end_frame;
        std::vector<int> out;
    };
    // Traces: in "gap becomes silence", frames 0 and 1 are queued, the block at 4 fills frames 2
    // and 3 with zeros, and the end becomes 5. In "overlap loses its head", three frames are
    // already queued, so the block starting at 1 drops its first two samples and appends 4 and 5.
    const Case cases[] = {
        {"gap becomes silence", {block(kMic, 0, {1, 2}), block(kMic, 4, {3})}, 5, {1, 2, 0, 0, 3}},
        {"first block late", {block(kMic, 3, {7, 8})}, 5, {0, 0, 0, 7, 8}},
        {"overlap loses its head",
         {block(kMic, 0, {1, 2, 3}), block(kMic, 1, {9, 9, 4, 5})},
         5,
         {1, 2, 3, 4, 5}},
        {"wholly inside adds nothing",
         {block(kMic, 0, {1, 2, 3, 4}), block(kMic, 1, {9, 9})},
         4,
         {1, 2, 3, 4}},
        {"empty block after the end queues silence",
         {block(kMic, 0, {1}), block(kMic, 3, {}), block(kMic, 3, {6})},
         4,
         {1, 0, 0, 6}},
        {"empty block inside changes nothing",
         {block(kMic, 0, {1, 2}), block(kMic, 1, {})},
         2,
         {1, 2}},
    };
    for (const Case& c : cases) {
        Aligner a;
        for (const Block& b : c.blocks) a.push(b);
        // end_frame is one past the last queued frame.
        EXPECT_EQ(a.lane(kMic).end_frame, c.end_frame) << c.name;
        // Ending the system audio lets drain reach the microphone's end, with silence on the
        // right.
        a.end(kSys);
        auto frames = a.drain(100);
        EXPECT_EQ(channel(frames, kMic), c.out) << c.name;
        EXPECT_EQ(channel(frames, kSys), std::vector<int>(c.out.size(), 0)) << c.name;
    }
}

TEST(Aligner, DrainsOnlyAsFarAsBothTracksAreKnown) {
    Aligner a;
    a.push(block(kMic, 0, {1, 2, 3, 4, 5}));
    // While both lanes are open the limit is the lower end_frame, and system audio has none queued
    // yet, so the limit is 0.
    EXPECT_TRUE(a.drain(100).empty());  // nothing known of the system audio yet
    a.push(block(kSys, 0, {10, 20, 30}));
    // The limit is min(5, 3) = 3.
    EXPECT_EQ(a.limit(), 3u);

    auto first = a.drain(2);  // the maximum count holds
    EXPECT_EQ(first, (std::vector<Frame>{{1, 10}, {2, 20}}));
    auto second = a.drain(100);
    EXPECT_EQ(second, (std::vector<Frame>{{3, 30}}));
    EXPECT_EQ(a.drained(), 3u);
    EXPECT_TRUE(a.drain(100).empty());

    // Once the system audio ends, the microphone goes on with silence on the right.
    a.end(kSys);
    EXPECT_EQ(a.drain(100), (std::vector<Frame>{{4, 0}, {5, 0}}));
}

TEST(Aligner, LimitFollowsWhichLanesHaveEnded) {
    struct Case {
        bool mic_ended;
        bool sys_ended;
        std::uint64_t limit;
    };
    // The microphone ends at 3 and the system audio at 5 + 2 = 7. An ended lane no longer limits
    // the other: with both open the limit is min(3, 7) = 3, and with the microphone ended it is 7.
    // Ending only the system audio leaves 3, and ending both reaches 7, with the gaps drained as
    // silence.
    const Case cases[] = {{false, false, 3}, {true, false, 7}, {false, true, 3}, {true, true, 7}};
    for (const Case& c : cases) {
        Aligner a;
        a.push(block(kMic, 0, {1, 1, 1}));
        a.push(block(kSys, 5, {2, 2}));
        if (c.mic_ended) a.end(kMic);
        if (c.sys_ended) a.end(kSys);
        EXPECT_EQ(a.limit(), c.limit) << c.mic_ended << c.sys_ended;
        // Nothing has been drained yet, so drain gives exactly limit() frames.
        EXPECT_EQ(a.drain(100).size(), c.limit);
    }
}

TEST(Aligner, BehindNamesTheLaggingTrack) {
    struct Case {
        std::uint64_t mic_end;
        std::uint64_t sys_end;
        bool mic_ended;
        bool sys_ended;
        std::optional<Track> behind;
    };
    // behind() names the open lane with the lower end_frame, the microphone on a tie, the other
    // lane once one has ended, and nothing when both have ended.
    const Case cases[] = {
        {0, 0, false, false, kMic},  // a tie goes to the microphone
        {5, 5, false, false, kMic}, {5, 3, false, false, kSys},
        {3, 5, false, false, kMic}, {3, 5, true, false, kSys},  // an ended lane is never read again
        {5, 3, false, true, kMic},  {5, 3, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        Aligner a;
        // An empty block moves the lane's end to its start without adding samples, as the silence
        // case above shows.
        if (c.mic_end > 0) a.push(Block{kMic, c.mic_end, {}});
        if (c.sys_end > 0) a.push(Block{kSys, c.sys_end, {}});
        if (c.mic_ended) a.end(kMic);
        if (c.sys_ended) a.end(kSys);
        EXPECT_EQ(a.behind(), c.behind) << c.mic_end << " " << c.sys_end;
    }
}

TEST(Aligner, FarBlockDoesNotWrapTheEndFrame) {
    Aligner a;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Here kMax - 1 + 3 would wrap around, so end_frame stops at kMax instead.
    a.push(block(kMic, kMax - 1, {1, 2, 3}));
    EXPECT_EQ(a.lane(kMic).end_frame, kMax);
    // A block lying wholly before the queued end adds nothing and leaves the end unchanged.
    a.push(block(kMic, 10, {4}));  // lies inside what is queued
    EXPECT_EQ(a.lane(kMic).end_frame, kMax);
}

}  // namespace
