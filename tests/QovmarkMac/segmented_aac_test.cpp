#include "QovmarkMac/host/ffmpeg/segmented_aac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "base/thread.h"

namespace ff = QovmarkMac::host::ff;

namespace {

constexpr int kFrame = 1024;

// A tone with a click every 0.3 s (so the encoder switches to short windows now and then) and a
// second of silence, as planar stereo.
float signal(std::int64_t i, int channel) {
    if (i >= 96'000 && i < 144'000) return 0;
    const double t = static_cast<double>(i) / 48000;
    double v = 0.4 * std::sin(2 * std::numbers::pi * (channel ? 660 : 440) * t);
    if (i % 14'400 < 64) v += 0.5 * (1 - static_cast<double>(i % 14'400) / 64);
    return static_cast<float>(v);
}

ff::Frame frameAt(std::int64_t index) {
    ff::Frame f(ff::api().av_frame_alloc());
    f->nb_samples = kFrame;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = 48000;
    ff::api().av_channel_layout_default(&f->ch_layout, 2);
    if (ff::api().av_frame_get_buffer(f.get(), 0) < 0) return ff::Frame();
    for (int c = 0; c < 2; ++c) {
        auto* out = reinterpret_cast<float*>(f->extended_data[c]);
        for (int i = 0; i < kFrame; ++i) out[i] = signal(index * kFrame + i, c);
    }
    return f;
}

struct Encoded {
    std::string error;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int64_t> durations;
    std::vector<std::uint8_t> config;
    std::int64_t priming = 0;
    std::size_t peakQueued = 0, queueLimit = 0;
};

// The signal's frame `index` in a frame the encoder handed out, as an export fills them.
ff::Frame blankFrameAt(ff::SegmentedAac& aac, std::int64_t index) {
    ff::Frame f = aac.blankFrame();
    const ff::Frame signal = frameAt(index);
    if (!f || !signal) return ff::Frame();
    for (int c = 0; c < 2; ++c)
        std::copy_n(reinterpret_cast<const float*>(signal->extended_data[c]), kFrame,
                    reinterpret_cast<float*>(f->extended_data[c]));
    return f;
}

// Encodes `frames` frames of the signal, the producer on a thread of its own as in an export,
// in frames of its own or, with `blank`, in those the encoder hands out.
Encoded encode(ff::AacSettings settings, std::int64_t frames, std::string producerError = {},
               bool blank = false) {
    Encoded out;
    auto aac = ff::SegmentedAac::open(settings);
    if (!aac) {
        out.error = aac.error();
        return out;
    }
    out.config = (*aac)->audioSpecificConfig();
    out.priming = (*aac)->priming();
    std::thread producer = qov::start_thread_or_throw("qov-test", [&] {
        for (std::int64_t i = 0; i < frames; ++i)
            if (!(*aac)->push(blank ? blankFrameAt(**aac, i) : frameAt(i))) break;
        (*aac)->end(producerError);
    });
    out.error = (*aac)->drain([&](std::span<const std::uint8_t> packet, std::int64_t duration) {
        out.packets.emplace_back(packet.begin(), packet.end());
        out.durations.push_back(duration);
        return std::string();
    });
    (*aac)->close();
    producer.join();
    out.peakQueued = (*aac)->peakQueued();
    out.queueLimit = (*aac)->queueLimit();
    return out;
}

// The decoded left channel, priming cut.
std::vector<float> decode(const Encoded& e) {
    const AVCodec* codec = ff::api().avcodec_find_decoder(AV_CODEC_ID_AAC);
    ff::CodecContext dec(ff::api().avcodec_alloc_context3(codec));
    dec->sample_rate = 48000;
    ff::api().av_channel_layout_default(&dec->ch_layout, 2);
    dec->extradata = static_cast<std::uint8_t*>(
        ff::api().av_malloc(e.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::fill_n(dec->extradata, e.config.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(e.config.begin(), e.config.end(), dec->extradata);
    dec->extradata_size = static_cast<int>(e.config.size());
    EXPECT_EQ(ff::api().avcodec_open2(dec.get(), codec, nullptr), 0);
    std::vector<float> out;
    ff::Packet packet(ff::api().av_packet_alloc());
    ff::Frame frame(ff::api().av_frame_alloc());
    for (const auto& bytes : e.packets) {
        auto* data = static_cast<std::uint8_t*>(
            ff::api().av_malloc(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::fill_n(data, bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(bytes.begin(), bytes.end(), data);
        packet->data = data;
        packet->size = static_cast<int>(bytes.size());
        EXPECT_EQ(ff::api().avcodec_send_packet(dec.get(), packet.get()), 0);
        ff::api().av_free(data);
        packet->data = nullptr;
        while (ff::api().avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            out.insert(out.end(), left, left + frame->nb_samples);
            ff::api().av_frame_unref(frame.get());
        }
    }
    out.erase(out.begin(), out.begin() + std::min<std::int64_t>(e.priming, out.size()));
    return out;
}

// The worst error against the signal in any stretch of one frame.
double worstFrameError(const std::vector<float>& decoded) {
    double worst = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(decoded[i]) -
                                          signal(static_cast<std::int64_t>(i), 0)));
    return worst;
}

class SegmentedAacTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ff::load()); }
};

// Segments of 16 frames, with each way the stream can end against a segment: inside one, on its
// last kept frame, inside the frames read past it, inside the next one's lead-in, and streams
// shorter than a segment; a first segment half as long as the rest, 16 frames before segments
// of 32, against the same ends; the last two segments cut to share an expected length, with
// the stream as long, longer and shorter; and segments longer than a worker's queue, which the
// producer fills while it runs.
TEST_F(SegmentedAacTest, SegmentsEncodeAsOneEncoderDoes) {
    const ff::AacSettings one{.workers = 1};
    const ff::AacSettings shortSegments{
        .workers = 3, .segmentFrames = 16, .leadFrames = 6, .tailFrames = 2};
    const ff::AacSettings shortFirst{.workers = 2,
                                     .segmentFrames = 32,
                                     .leadFrames = 6,
                                     .tailFrames = 2,
                                     .firstSegmentFrames = 16};
    ff::AacSettings evenEnd = shortFirst;
    evenEnd.expectedSamples = 100 * kFrame;
    const ff::AacSettings longSegments{
        .workers = 2, .segmentFrames = 160, .leadFrames = 6, .tailFrames = 2};
    const std::vector<std::pair<ff::AacSettings, std::int64_t>> cases = {
        {shortSegments, 0},   {shortSegments, 1},   {shortSegments, 15}, {shortSegments, 16},
        {shortSegments, 17},  {shortSegments, 18},  {shortSegments, 27}, {shortSegments, 32},
        {shortSegments, 150}, {shortSegments, 211}, {shortFirst, 15},    {shortFirst, 16},
        {shortFirst, 17},     {shortFirst, 18},     {shortFirst, 43},    {shortFirst, 48},
        {shortFirst, 150},    {evenEnd, 100},       {evenEnd, 150},      {evenEnd, 60},
        {longSegments, 500}};
    for (const auto& [many, frames] : cases) {
        SCOPED_TRACE(std::to_string(frames) + " frames, segments of " +
                     std::to_string(many.segmentFrames) + " after " +
                     std::to_string(many.firstSegmentFrames));
        const Encoded whole = encode(one, frames);
        const Encoded parts = encode(many, frames);
        ASSERT_EQ(whole.error, "");
        ASSERT_EQ(parts.error, "");
        EXPECT_EQ(parts.config, whole.config);
        EXPECT_EQ(parts.priming, whole.priming);
        EXPECT_EQ(parts.durations, whole.durations);
        EXPECT_EQ(encode(many, frames).packets, parts.packets);  // the same bytes every time
        if (frames < 18) {
            EXPECT_EQ(parts.packets, whole.packets);  // one segment
        }
        // A segment whose packets were out of step with its neighbours' would be off by a
        // frame of the tone there: an error of its whole amplitude.
        const auto a = decode(whole), b = decode(parts);
        ASSERT_EQ(a.size(), b.size());
        if (frames > 0) {
            EXPECT_LT(worstFrameError(b), 2 * worstFrameError(a) + 0.02);
        }
    }
}

// The producer runs far ahead of the encoders, and the queues it fills are bounded together: a
// segment's queue filled while the one before still drains must not add up to a whole segment.
TEST_F(SegmentedAacTest, TheQueuesTogetherStayWithinTheirLimit) {
    const ff::AacSettings many{
        .workers = 2, .segmentFrames = 160, .leadFrames = 6, .tailFrames = 2};
    const Encoded parts = encode(many, 500);
    ASSERT_EQ(parts.error, "");
    EXPECT_EQ(parts.queueLimit, 80u + 6 + 2 + 32);  // half a segment, its edges and a top-up
    EXPECT_LE(parts.peakQueued, parts.queueLimit);
    EXPECT_GE(parts.peakQueued, parts.queueLimit - 32);  // it was filled, not merely empty
}

// Handed-out frames reuse the blocks of encoded ones: the samples must be the producer's, and a
// frame kept after the encoder is gone must still own its block.
TEST_F(SegmentedAacTest, HandedOutFramesEncodeAsTheProducersOwn) {
    for (const ff::AacSettings& settings :
         {ff::AacSettings{.workers = 1},
          ff::AacSettings{.workers = 2, .segmentFrames = 16, .leadFrames = 6, .tailFrames = 2}}) {
        SCOPED_TRACE(std::to_string(settings.workers) + " workers");
        const Encoded own = encode(settings, 150);
        const Encoded handedOut = encode(settings, 150, {}, true);
        ASSERT_EQ(handedOut.error, "");
        EXPECT_EQ(handedOut.packets, own.packets);
    }
    auto aac = ff::SegmentedAac::open({.workers = 2});
    ASSERT_TRUE(aac);
    ff::Frame kept = blankFrameAt(**aac, 3);
    ASSERT_TRUE(kept);
    aac->reset();
    auto* left = reinterpret_cast<float*>(kept->extended_data[0]);
    EXPECT_FLOAT_EQ(left[5], signal(3 * kFrame + 5, 0));
    left[5] = 0;  // still its own: the sanitizer finds a write to a freed block
}

TEST_F(SegmentedAacTest, TheProducersErrorEndsTheDrain) {
    const ff::AacSettings many{.workers = 2, .segmentFrames = 8, .leadFrames = 2, .tailFrames = 1};
    EXPECT_EQ(encode(many, 40, "the mix failed").error, "the mix failed");
}

TEST_F(SegmentedAacTest, AWritersErrorStopsTheProducer) {
    const ff::AacSettings many{.workers = 2, .segmentFrames = 8, .leadFrames = 2, .tailFrames = 1};
    auto aac = ff::SegmentedAac::open(many);
    ASSERT_TRUE(aac);
    bool refused = false;
    std::thread producer = qov::start_thread_or_throw("qov-test", [&] {
        for (std::int64_t i = 0; i < 100'000 && !refused; ++i) refused = !(*aac)->push(frameAt(i));
        (*aac)->end({});
    });
    const auto error = (*aac)->drain(
        [](std::span<const std::uint8_t>, std::int64_t) { return std::string("disk full"); });
    (*aac)->close();
    producer.join();
    EXPECT_EQ(error, "disk full");
    EXPECT_TRUE(refused);
}

}  // namespace
