/*
 * Tests ScreenFrames, which turns a picture of 4-byte screen pixels into a YUV 4:2:0 frame of the
 * size given at construction. A picture one pixel wider and taller is cropped, and a picture of
 * twice or half the size is scaled. Each test builds its pixels in memory and calls convert. It
 * then checks the samples against BT.601 studio-range values, or against a fresh ScreenFrames
 * converting the same picture whole. Pictures that name a changed area must give the same bytes as
 * a whole conversion, including in a pooled frame that still holds an older picture. The last
 * tests check the pool through pointer identity and weak pointers.
 */
#include "QovmarkMac/host/linux/screen_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using QovmarkMac::host::ScreenFrames;
using QovmarkMac::host::ScreenPicture;
using QovmarkMac::host::ScreenPixels;

namespace {

// Left half pure red (in BGRX byte order), right half white.
std::vector<std::uint8_t> redAndWhite(int width, int height) {
    // Every byte starts at 255, so the picture is white, and rows are packed with a stride of
    // width * 4 bytes.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(width * height * 4), 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) {
            // Bytes 0 and 1 of a BGRX pixel are blue and green, so zeroing them leaves only red.
            // The split is at width / 2, so a 65-pixel row turns white at column 32, the same as a
            // 64-pixel row.
            auto* px = &p[static_cast<std::size_t>((y * width + x) * 4)];
            px[0] = 0;
            px[1] = 0;
        }
    return p;
}

// The luma plane comes first in the data and has rows exactly width samples long, so the sample
// for (x, y) is at y * width + x.
int luma(const QovmarkMac::host::VideoFrame& f, int x, int y) {
    return f.data[static_cast<std::size_t>(y * f.width + x)];
}

TEST(ScreenFrames, ConvertsCropsAndScalesIntoTheFrameSize) {
    struct Case {
        const char* name;
        int width, height;
        ScreenPixels pixels;
        // Worked value: pure red gives 16 + 65.481 * 255 / 255 ≈ 81.5, which is 82 within the
        // tolerance. Read as RGBX, the same bytes put 255 in blue, which gives 16 + 24.966 ≈ 41.
        int redLuma;  // BT.601 studio range: red 82, blue 41
        int edge;     // first white column in the frame
    };
    const Case cases[] = {
        {"same size", 64, 32, ScreenPixels::bgrx, 82, 32},
        {"one wider and taller: the extra pixel is cropped", 65, 33, ScreenPixels::bgrx, 82, 32},
        {"twice the size: scaled down", 128, 64, ScreenPixels::bgrx, 82, 32},
        {"half the size: scaled up", 32, 16, ScreenPixels::bgrx, 82, 32},
        {"red and blue swapped", 64, 32, ScreenPixels::rgbx, 41, 32},
    };
    // Every case uses a new 64x32 ScreenFrames, so no frame from an earlier case can be reused.
    for (const auto& c : cases) {
        ScreenFrames frames(64, 32);
        auto pixels = redAndWhite(c.width, c.height);
        auto f =
            frames.convert(ScreenPicture{pixels.data(), c.width, c.height, c.width * 4, c.pixels});
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->width, 64) << c.name;
        EXPECT_EQ(f->height, 32) << c.name;
        EXPECT_EQ(f->format, QovmarkMac::host::PixelFormat::yuv420p) << c.name;
        // The data holds 64 * 32 = 2048 luma bytes plus two chroma planes of 32 * 16 = 512 bytes
        // each, 3072 bytes in all.
        ASSERT_EQ(f->data.size(), 64u * 32 * 3 / 2) << c.name;
        EXPECT_NEAR(luma(*f, 4, 16), c.redLuma, 2) << c.name;
        // Column 60 lies in the white half, and white maps to 16 + 219 = 235.
        EXPECT_NEAR(luma(*f, 60, 16), 235, 2) << c.name;
        // A crop keeps the edge sharp where it was.
        if (c.width == 64 || c.width == 65) {
            // Only a crop keeps the red-white boundary between columns 31 and 32, so the boundary
            // is checked only for the 64- and 65-pixel pictures. Scaling would blend it.
            EXPECT_NEAR(luma(*f, c.edge - 1, 16), c.redLuma, 2) << c.name;
            EXPECT_NEAR(luma(*f, c.edge, 16), 235, 2) << c.name;
        }
    }
}

// Each row has 16 bytes of pixels and 8 bytes of padding, so the stride is 24. If rows were
// stepped by width * 4 bytes, row 1 would begin in row 0's padding and its zeroed bytes would pull
// luma below 235.
TEST(ScreenFrames, RowsAreReadWithTheirStride) {
    ScreenFrames frames(4, 2);
    // Two rows of 4 pixels, each row padded by 8 bytes of red that must not show.
    std::vector<std::uint8_t> p(2 * 24, 255);
    for (int row = 0; row < 2; ++row)
        for (int i = 16; i < 24; i += 4) p[static_cast<std::size_t>(row * 24 + i)] = 0;
    auto f = frames.convert(ScreenPicture{p.data(), 4, 2, 24, ScreenPixels::bgrx});
    ASSERT_NE(f, nullptr);
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(luma(*f, x, 1), 235, 2);
}

// Every sample of a frame the size of the screen is BT.601 studio range of its pixel, chroma of
// each 2x2 block's mean, to within rounding: random pixels show a channel, row or block mixed up.
TEST(ScreenFrames, SameSizePicturesAreConvertedPixelForPixel) {
    struct Case {
        const char* name;
        int width, height;  // of the picture; the frame is 64x32
        int padding;        // bytes after each row
        ScreenPixels pixels;
    };
    const Case cases[] = {
        {"same size", 64, 32, 0, ScreenPixels::bgrx},
        {"red and blue swapped", 64, 32, 0, ScreenPixels::rgbx},
        {"one wider and taller, padded rows", 65, 33, 12, ScreenPixels::bgrx},
    };
    for (const auto& c : cases) {
        // A 65x33 picture with 12 bytes of padding has a stride of 272. Only its top-left 64x32
        // pixels are compared below, because the extra column and row are cropped.
        const int stride = c.width * 4 + c.padding;
        std::vector<std::uint8_t> p(static_cast<std::size_t>(stride * c.height));
        std::uint32_t seed = 7;
        // A fixed-seed linear congruential step fills the picture, so every run sees the same
        // bytes. Taking the top byte avoids the step's weak low bits.
        for (auto& b : p) b = static_cast<std::uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
        ScreenFrames frames(64, 32);
        auto f = frames.convert(ScreenPicture{p.data(), c.width, c.height, stride, c.pixels});
        ASSERT_NE(f, nullptr) << c.name;
        // In BGRX, red is byte 2 and blue is byte 0. RGBX swaps them, and green stays at byte 1 in
        // both.
        const int r = c.pixels == ScreenPixels::bgrx ? 2 : 0;
        const int b = 2 - r;
        auto at = [&](int x, int y, int channel) {
            return static_cast<double>(p[static_cast<std::size_t>(y * stride + x * 4 + channel)]);
        };
        int wrong = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x) {
                // This is the studio-range luma formula. White gives 16 + (65.481 + 128.553 +
                // 24.966) = 235, and black gives 16.
                const double expected =
                    16 +
                    (65.481 * at(x, y, r) + 128.553 * at(x, y, 1) + 24.966 * at(x, y, b)) / 255;
                if (std::abs(luma(*f, x, y) - expected) > 1.5) ++wrong;
            }
        // Each chroma sample is compared against the mean of its 2x2 block of pixels, so the
        // chroma plane is 32x16.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                double red = 0, green = 0, blue = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        red += at(2 * x + dx, 2 * y + dy, r) / 4;
                        green += at(2 * x + dx, 2 * y + dy, 1) / 4;
                        blue += at(2 * x + dx, 2 * y + dy, b) / 4;
                    }
                const double cb = 128 + (-37.797 * red - 74.203 * green + 112 * blue) / 255;
                const double cr = 128 + (112 * red - 93.786 * green - 18.214 * blue) / 255;
                // Cb starts right after the 2048 luma bytes, and Cr follows 512 bytes after it.
                const std::size_t u = 64u * 32 + static_cast<std::size_t>(y * 32 + x);
                if (std::abs(f->data[u] - cb) > 1.5 || std::abs(f->data[u + 32 * 16] - cr) > 1.5)
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

TEST(ScreenFrames, APictureThatSaysWhatChangedConvertsAsAWholeOne) {
    using QovmarkMac::host::ScreenArea;
    // Each row carries 16 bytes of padding, so the partial path must also step rows by the stride.
    constexpr int kW = 64, kH = 48, kStride = kW * 4 + 16;
    struct Case {
        const char* name;
        ScreenArea drawn;    // where the second picture differs from the first
        ScreenArea said;     // what it says changed
        bool first = false;  // the first picture says what changed too
    };
    const Case cases[] = {
        {"even corners", {8, 8, 16, 10}, {8, 8, 16, 10}},
        {"odd corners: whole 2x2 blocks", {7, 5, 10, 12}, {7, 5, 10, 12}},
        {"one pixel", {34, 22, 1, 1}, {34, 22, 1, 1}},
        {"at the right and bottom edges", {50, 40, 14, 8}, {50, 40, 14, 8}},
        {"beyond the picture: clipped", {0, 30, 64, 18}, {-5, 30, 200, 100}},
        {"nothing drawn", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"no frame before: the whole picture", {0, 0, 64, 48}, {10, 10, 2, 2}, true},
    };
    for (const auto& c : cases) {
        // Both pictures share the same random bytes, so any difference between the converted
        // frames can only come from the drawn area.
        std::vector<std::uint8_t> before(static_cast<std::size_t>(kStride) * kH);
        std::uint32_t seed = 7;
        for (auto& b : before)
            b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        // The XOR value for each pixel is at most 0x5a + 63 + 47, which stays under 256, so it is
        // never zero. Every B, G and R byte inside the drawn area therefore really changes.
        auto after = before;
        for (int y = c.drawn.y; y < c.drawn.y + c.drawn.height; ++y)
            for (int x = c.drawn.x; x < c.drawn.x + c.drawn.width; ++x)
                for (int k = 0; k < 3; ++k)
                    after[static_cast<std::size_t>(y * kStride + x * 4 + k)] ^=
                        static_cast<std::uint8_t>(0x5a + x + y);
        ScreenFrames frames(kW, kH);
        // Without an earlier picture, the frame has nothing to patch, so the area the picture
        // names cannot be trusted. That is why this case draws over the whole picture.
        if (!c.first) {
            auto first =
                frames.convert(ScreenPicture{before.data(), kW, kH, kStride, ScreenPixels::bgrx});
            ASSERT_NE(first, nullptr) << c.name;
        }
        auto part = frames.convert(ScreenPicture{after.data(), kW, kH, kStride, ScreenPixels::bgrx},
                                   c.said);
        // The reference is converted by its own ScreenFrames, so it cannot share a pooled frame
        // with the frame under test.
        ScreenFrames fresh(kW, kH);
        auto whole =
            fresh.convert(ScreenPicture{after.data(), kW, kH, kStride, ScreenPixels::bgrx});
        ASSERT_NE(part, nullptr) << c.name;
        ASSERT_NE(whole, nullptr) << c.name;
        // The comparison covers all three planes byte for byte. It therefore also checks chroma at
        // odd corners, where a change touches only part of a 2x2 block.
        EXPECT_EQ(part->data, whole->data) << c.name;
    }
}

// A recycled frame holds an older picture: what changed since it was converted must be brought
// in, not only what the newest picture says changed.
TEST(ScreenFrames, ARecycledFrameCatchesUpWithEveryChangeSinceItsPicture) {
    using QovmarkMac::host::ScreenArea;
    constexpr int kW = 64, kH = 48, kStride = kW * 4;
    struct Step {
        // An empty optional sends a whole picture, and a ScreenArea of width 0 marks the scaled
        // step. The number held is how many of the newest frames are kept referenced after this
        // step.
        std::optional<ScreenArea> said;  // none: a whole picture; width 0: a scaled one
        int held = 0;                    // frames kept back by the writer after this one
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const ScreenArea tile{40, 30, 20, 14}, clock{2, 2, 9, 5}, pointer{21, 17, 3, 3};
    Case cases[] = {
        {"a tile each frame, nothing held", {{tile}, {tile}, {tile}, {tile}}},
        {"a tile and a clock, frames held", {{tile, 2}, {clock, 3}, {tile, 1}, {pointer}, {tile}}},
        {"apart areas, older frames reused",
         {{tile, 4}, {clock, 4}, {pointer, 4}, {tile, 0}, {clock}, {tile}}},
        {"a whole picture between", {{tile, 3}, {std::nullopt, 3}, {clock, 0}, {tile}}},
        {"a scaled picture between", {{tile, 2}, {ScreenArea{}, 2}, {std::nullopt}, {clock}}},
        {"more held than the pool keeps", {}},
        {"a backlog given back, then another", {}},
    };
    // The two cases built here hold far more frames than the others. The first keeps 24 frames
    // held across 20 steps. The second holds 10, then runs 120 steps holding 1, then holds 10
    // again, so frames are given back and later made anew.
    auto& many = cases[std::size(cases) - 2].steps;
    for (int i = 0; i < 20; ++i) many.push_back({i % 3 ? tile : clock, 24});
    many.push_back({pointer, 0});
    many.push_back({tile});
    // Frames made anew after the pool gave the backlog's back start from no known picture.
    auto& again = cases[std::size(cases) - 1].steps;
    for (int i = 0; i < 10; ++i) again.push_back({tile, 10});
    for (int i = 0; i < 120; ++i) again.push_back({i % 2 ? tile : pointer, 1});
    for (int i = 0; i < 10; ++i) again.push_back({i % 3 ? clock : tile, 10});
    again.push_back({pointer});
    for (const auto& c : cases) {
        std::vector<std::uint8_t> screen(static_cast<std::size_t>(kStride) * kH);
        std::uint32_t seed = 11;
        // The seed carries over from one paint to the next, so every repaint writes new bytes.
        // Areas are clipped to the 64x48 screen.
        auto paint = [&](const ScreenArea& a) {
            for (int y = a.y; y < std::min(kH, a.y + a.height); ++y)
                for (int x = a.x; x < std::min(kW, a.x + a.width); ++x)
                    for (int k = 0; k < 3; ++k)
                        screen[static_cast<std::size_t>(y * kStride + x * 4 + k)] =
                            static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        };
        paint(ScreenArea{0, 0, kW, kH});
        ScreenFrames frames(kW, kH);
        std::vector<std::shared_ptr<const QovmarkMac::host::VideoFrame>> held;
        // The first conversion has no area, so it is a whole picture that every later frame may be
        // patched from.
        held.push_back(
            frames.convert(ScreenPicture{screen.data(), kW, kH, kStride, ScreenPixels::bgrx}));
        int step = 0;
        for (const auto& s : c.steps) {
            ++step;
            std::shared_ptr<const QovmarkMac::host::VideoFrame> frame;
            if (s.said && s.said->width == 0) {
                // Twice the size, scaled: the pixels under the frame change everywhere.
                paint(ScreenArea{0, 0, kW, kH});
                // Each screen pixel is copied into a 2x2 block of a picture twice the size. This
                // forces the scaling path, whose output is only checked for being non-null.
                std::vector<std::uint8_t> big(static_cast<std::size_t>(kStride) * 2 * kH * 2);
                for (int y = 0; y < 2 * kH; ++y)
                    for (int x = 0; x < 2 * kW; ++x)
                        for (int k = 0; k < 4; ++k)
                            big[static_cast<std::size_t>(y * kStride * 2 + x * 4 + k)] =
                                screen[static_cast<std::size_t>(y / 2 * kStride + x / 2 * 4 + k)];
                frame = frames.convert(
                    ScreenPicture{big.data(), 2 * kW, 2 * kH, kStride * 2, ScreenPixels::bgrx});
                ASSERT_NE(frame, nullptr) << c.name;
            } else {
                paint(s.said.value_or(ScreenArea{0, 0, kW, kH}));
                frame = frames.convert(
                    ScreenPicture{screen.data(), kW, kH, kStride, ScreenPixels::bgrx}, s.said);
                // The reference converts the current screen whole. A reused frame must match it
                // even when the pictures since its own hold changes outside the area named now.
                ScreenFrames fresh(kW, kH);
                auto whole = fresh.convert(
                    ScreenPicture{screen.data(), kW, kH, kStride, ScreenPixels::bgrx});
                ASSERT_NE(frame, nullptr) << c.name;
                EXPECT_EQ(frame->data, whole->data) << c.name << ", step " << step;
            }
            // Trimming held to the newest s.held frames releases the older ones back to the pool.
            // With held 0, even this step's frame is released, so the next conversion may reuse a
            // frame that holds an older picture.
            held.push_back(frame);
            while (static_cast<int>(held.size()) > s.held) held.erase(held.begin());
        }
    }
}

// A frame's storage is reused only after every reference to it has been dropped.
TEST(ScreenFrames, FramesAreReusedOnlyOnceReleased) {
    ScreenFrames frames(16, 16);
    auto pixels = redAndWhite(16, 16);
    const ScreenPicture picture{pixels.data(), 16, 16, 64, ScreenPixels::bgrx};
    auto a = frames.convert(picture);
    auto b = frames.convert(picture);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Frame a is still held while b is converted, so b must get other storage.
    EXPECT_NE(a.get(), b.get());
    const auto* first = a.get();
    a.reset();
    auto c = frames.convert(picture);
    // After a is released, the next conversion gets a's storage back, which shows up as the same
    // address.
    EXPECT_EQ(c.get(), first);
    // A default ScreenPicture describes no pixels, so conversion gives no frame.
    EXPECT_EQ(frames.convert(ScreenPicture{}), nullptr);
}

// The writer falls behind for a moment and holds many frames; a long recording must not keep
// that many for the rest of its length.
TEST(ScreenFrames, FramesOfABacklogAreGivenBackOnceIdle) {
    ScreenFrames frames(16, 16);
    auto pixels = redAndWhite(16, 16);
    const ScreenPicture picture{pixels.data(), 16, 16, 64, ScreenPixels::bgrx};
    std::vector<std::shared_ptr<const QovmarkMac::host::VideoFrame>> backlog;
    // All twelve frames are held at once, so the pool has to make twelve.
    for (int i = 0; i < 12; ++i) backlog.push_back(frames.convert(picture));
    const std::vector<std::weak_ptr<const QovmarkMac::host::VideoFrame>> made(backlog.begin(),
                                                                              backlog.end());
    backlog.clear();
    // Caught up: one frame in the writer at a time, for some seconds of pictures.
    for (int i = 0; i < 300; ++i) ASSERT_NE(frames.convert(picture), nullptr);
    // After 300 conversions that each release their frame at once, at most two of the twelve
    // backlog frames may still be alive. The rest count as given back.
    const auto kept =
        std::count_if(made.begin(), made.end(), [](const auto& f) { return !f.expired(); });
    // The last frame, and the one each conversion reuses.
    EXPECT_LE(kept, 2);
}

}  // namespace
