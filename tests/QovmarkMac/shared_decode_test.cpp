#include "QovmarkMac/host/ffmpeg/shared_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/thread.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"

namespace ff = QovmarkMac::host::ff;
using namespace std::chrono_literals;

namespace {

// What identifies a decoded frame: where it lies and a hash of its samples.
struct Signature {
    std::int64_t pts = 0;
    int samples = 0;
    std::uint64_t hash = 0;
    bool operator==(const Signature&) const = default;
};

Signature signatureOf(const AVFrame& f) {
    Signature s{f.pts, f.nb_samples, 1469598103934665603ull};
    const auto bytes = static_cast<std::size_t>(f.nb_samples) * sizeof(float);
    for (int c = 0; c < f.ch_layout.nb_channels; ++c)
        for (std::size_t i = 0; i < bytes; ++i)
            s.hash = (s.hash ^ f.extended_data[c][i]) * 1099511628211ull;
    return s;
}

using Readings = std::vector<std::unique_ptr<ff::DecodedStream>>;
using TrackSignatures = std::vector<Signature>;

// Reads the given streams of `readings` in turn, a frame at a time, until they all end.
std::vector<TrackSignatures> readAll(Readings& readings, const std::vector<std::size_t>& order) {
    std::vector<TrackSignatures> out(readings.size());
    ff::Frame frame(ff::api().av_frame_alloc());
    std::vector<bool> ended(readings.size(), false);
    for (std::size_t done = 0; done < order.size();) {
        done = 0;
        for (std::size_t i : order) {
            if (ended[i]) {
                ++done;
                continue;
            }
            int rc = readings[i]->next(frame.get());
            if (rc == AVERROR_EOF) {
                ended[i] = true;
                continue;
            }
            EXPECT_EQ(rc, 0) << readings[i]->error();
            if (rc != 0) return out;
            out[i].push_back(signatureOf(*frame));
            ff::api().av_frame_unref(frame.get());
        }
    }
    return out;
}

// One stream to its end, then the next.
std::vector<TrackSignatures> readEachWhole(Readings& readings,
                                           const std::vector<std::size_t>& order) {
    std::vector<TrackSignatures> out(readings.size());
    for (std::size_t i : order) {
        auto got = readAll(readings, {i});
        out[i] = std::move(got[i]);
    }
    return out;
}

// What two readings get, each read by `read` on a thread of its own, the streams taken in
// opposite orders.
std::pair<std::vector<TrackSignatures>, std::vector<TrackSignatures>> sideBySide(
    Readings& a, Readings& b,
    std::vector<TrackSignatures> (*read)(Readings&, const std::vector<std::size_t>&)) {
    std::vector<TrackSignatures> gotA, gotB;
    std::thread first = qov::start_thread_or_throw("qov-test", [&] { gotA = read(a, {0, 1}); });
    std::thread second = qov::start_thread_or_throw("qov-test", [&] { gotB = read(b, {1, 0}); });
    first.join();
    second.join();
    return {std::move(gotA), std::move(gotB)};
}

class SharedDecode : public ::testing::Test {
  protected:
    // 12 s of a stereo and a mono track, written and read alone once for every test.
    static void SetUpTestSuite() {
        ASSERT_TRUE(ff::load());
        dir_ = new qov::testing::TempDir("qov-shared-decode");
        file_ = qov::testing::writeShortFile(
            dir_->path / "a.mp4", {2, 1},
            [](int channel, int frame) {
                return static_cast<float>(0.3 * std::sin(0.01 * frame * (channel + 1)));
            },
            12s);
        ASSERT_FALSE(file_.empty());
        auto alone = open();
        const auto before = ff::framesDecoded();
        reference_ = readAll(alone, {0, 1});
        decodedAlone_ = ff::framesDecoded() - before;
    }
    static void TearDownTestSuite() { delete dir_; }

    void SetUp() override {
        ASSERT_FALSE(file_.empty());
        ASSERT_GT(reference_[0].size(), 2 * ff::DecodedStream::kLead);
        ASSERT_GT(reference_[1].size(), 2 * ff::DecodedStream::kLead);
    }

    static Readings open(ff::DecodeTimes times = {}) {
        auto r = ff::openDecoded(file_, {1, 2}, 0, times);
        EXPECT_TRUE(r) << r.error().text;
        return r ? std::move(*r) : Readings{};
    }

    static inline qov::testing::TempDir* dir_ = nullptr;
    static inline std::filesystem::path file_;
    static inline std::vector<TrackSignatures> reference_;
    static inline std::int64_t decodedAlone_ = 0;
};

TEST_F(SharedDecode, TwoReadingsAtOnceGetEveryFrameDecodedOnce) {
    auto a = open();
    auto b = open();
    const auto before = ff::framesDecoded();
    // Each reads both streams in turn, as the export and the upload file's reader do.
    const auto [gotA, gotB] = sideBySide(a, b, readAll);
    EXPECT_EQ(gotA, reference_);
    EXPECT_EQ(gotB, reference_);
    EXPECT_EQ(ff::framesDecoded() - before, decodedAlone_);
}

// Two readings that each wait for the other on a different stream stop waiting, and the one
// left behind decodes on its own.
TEST_F(SharedDecode, ReadingsHeldBackByEachOtherGoOnAloneWithEveryFrame) {
    auto a = open({.stall = 100ms});
    auto b = open({.stall = 100ms});
    const auto [gotA, gotB] = sideBySide(a, b, readEachWhole);
    EXPECT_EQ(gotA, reference_);
    EXPECT_EQ(gotB, reference_);
}

TEST_F(SharedDecode, AReadingThatLeavesHoldsNoOneBack) {
    auto a = open({.stall = 1h});
    {
        auto b = open({.stall = 1h});
        ff::Frame frame(ff::api().av_frame_alloc());
        ASSERT_EQ(b[0]->next(frame.get()), 0);
    }
    // With the other gone, nothing is waited for: a wait would last the hour.
    EXPECT_EQ(readEachWhole(a, {0, 1}), reference_);
}

// Once a reading has dropped frames, a new one cannot join it and decodes all on its own.
TEST_F(SharedDecode, AReadingOpenedLateDecodesAlone) {
    auto a = open({.join = 0ms});
    auto first = readAll(a, {0, 1});
    const auto before = ff::framesDecoded();
    auto b = open();
    EXPECT_EQ(readAll(b, {0, 1}), reference_);
    EXPECT_EQ(first, reference_);
    EXPECT_EQ(ff::framesDecoded() - before, decodedAlone_);
}

}  // namespace
