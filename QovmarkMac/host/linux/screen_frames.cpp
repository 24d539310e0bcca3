#include "QovmarkMac/host/linux/screen_frames.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"

namespace QovmarkMac::host {
namespace {
// Frames still held by the writer's queue and encoder are not reused; beyond this many, spare
// frames are not kept.
constexpr std::size_t kPoolLimit = 16;

// BT.601 studio range in 8-bit fixed point; chroma is the mean of each 2x2 block. Plain loops
// over whole rows, which the compiler turns into vector code: a few times faster than the
// general scaler, whose per-pixel filters only matter when the size changes.
// `width` and `height` pixels into planes `lumaStride` bytes a row (chroma: half).
template <int R, int B>
[[gnu::always_inline]] inline void toI420(const std::uint8_t* src, int stride, int width,
                                          int height, std::uint8_t* y, std::uint8_t* u,
                                          std::uint8_t* v, int lumaStride) {
    const auto w = static_cast<std::ptrdiff_t>(width);
    const auto ls = static_cast<std::ptrdiff_t>(lumaStride);
    for (int row = 0; row < height; row += 2) {
        const std::uint8_t* s0 = src + static_cast<std::ptrdiff_t>(row) * stride;
        const std::uint8_t* s1 = s0 + stride;
        std::uint8_t* y0 = y + row * ls;
        std::uint8_t* y1 = y0 + ls;
        for (std::ptrdiff_t x = 0; x < w; ++x) {
            const std::uint8_t* p = s0 + 4 * x;
            const std::uint8_t* q = s1 + 4 * x;
            y0[x] =
                static_cast<std::uint8_t>(((66 * p[R] + 129 * p[1] + 25 * p[B] + 128) >> 8) + 16);
            y1[x] =
                static_cast<std::uint8_t>(((66 * q[R] + 129 * q[1] + 25 * q[B] + 128) >> 8) + 16);
        }
        std::uint8_t* ur = u + (row / 2) * (ls / 2);
        std::uint8_t* vr = v + (row / 2) * (ls / 2);
        for (std::ptrdiff_t x = 0; x < w / 2; ++x) {
            const std::uint8_t* p = s0 + 8 * x;
            const std::uint8_t* q = s1 + 8 * x;
            const int r = p[R] + p[4 + R] + q[R] + q[4 + R];
            const int g = p[1] + p[5] + q[1] + q[5];
            const int b = p[B] + p[4 + B] + q[B] + q[4 + B];
            ur[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
            vr[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
        }
    }
}
using Converter = void (*)(const std::uint8_t*, int, int, int, std::uint8_t*, std::uint8_t*,
                           std::uint8_t*, int);

// The same loops built for AVX2 as well, chosen where the processor has it: 1.6 times as fast,
// and the conversion is most of what the capture costs beside the encoder.
template <int R, int B>
void toI420Baseline(const std::uint8_t* src, int stride, int width, int height, std::uint8_t* y,
                    std::uint8_t* u, std::uint8_t* v, int lumaStride) {
    toI420<R, B>(src, stride, width, height, y, u, v, lumaStride);
}

template <int R, int B>
[[gnu::target("avx2")]] void toI420Avx2(const std::uint8_t* src, int stride, int width,
                                         int height, std::uint8_t* y, std::uint8_t* u,
                                         std::uint8_t* v, int lumaStride) {
    toI420<R, B>(src, stride, width, height, y, u, v, lumaStride);
}

Converter converter(ScreenPixels pixels) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (pixels == ScreenPixels::bgrx) return avx2 ? &toI420Avx2<2, 0> : &toI420Baseline<2, 0>;
    return avx2 ? &toI420Avx2<0, 2> : &toI420Baseline<0, 2>;
}

}  // namespace

ScreenFrames::ScreenFrames(int width, int height) : width_(width), height_(height) {}

ScreenFrames::~ScreenFrames() {
    if (sws_) ff::api().sws_freeContext(sws_);
}

std::shared_ptr<VideoFrame> ScreenFrames::freeFrame() {
    // Only this object hands frames out, so a count of one cannot grow behind our back.
    for (auto& f : pool_) {
        if (f.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);  // the last reader is done
            return f;
        }
    }
    auto frame = std::make_shared<VideoFrame>();
    frame->width = width_;
    frame->height = height_;
    frame->format = PixelFormat::yuv420p;
    const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    frame->data.resize(luma + luma / 2);
    if (pool_.size() < kPoolLimit) pool_.push_back(frame);
    return frame;
}

std::shared_ptr<const VideoFrame> ScreenFrames::convert(const ScreenPicture& picture,
                                                        std::optional<ScreenArea> changed) {
    if (!picture.data || picture.width <= 0 || picture.height <= 0 || width_ <= 0 || height_ <= 0)
        return nullptr;
    // The frame size is the screen's rounded down to even numbers: crop that pixel, never scale.
    const int w = picture.width == width_ + 1 ? width_ : picture.width;
    const int h = picture.height == height_ + 1 ? height_ : picture.height;
    const bool direct = w == width_ && h == height_ && width_ % 2 == 0 && height_ % 2 == 0;
    if (!direct) {
        if (!ff::load()) return nullptr;
        const AVPixelFormat format =
            picture.pixels == ScreenPixels::bgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0;
        sws_ =
            ff::api().sws_getCachedContext(sws_, w, h, format, width_, height_, AV_PIX_FMT_YUV420P,
                                           SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) return nullptr;
    }
    auto frame = freeFrame();
    const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    std::uint8_t* planes[4] = {frame->data.data(), frame->data.data() + luma,
                               frame->data.data() + luma + luma / 4, nullptr};
    if (direct) {
        auto to = converter(picture.pixels);
        if (changed && last_) {
            // A call's window or a cursor's trail: the rest is the last frame's, copied. The
            // area grows to whole 2x2 blocks, which share their chroma.
            const auto& a = *changed;
            const int x0 = std::clamp(a.x, 0, width_) & ~1;
            const int y0 = std::clamp(a.y, 0, height_) & ~1;
            const int x1 = std::min(width_, (std::clamp(a.x + a.width, 0, width_) + 1) & ~1);
            const int y1 = std::min(height_, (std::clamp(a.y + a.height, 0, height_) + 1) & ~1);
            std::memcpy(frame->data.data(), last_->data.data(), frame->data.size());
            if (x1 > x0 && y1 > y0) {
                const auto chroma = static_cast<std::size_t>(y0 / 2) * (width_ / 2) + x0 / 2;
                to(picture.data + static_cast<std::size_t>(y0) * picture.stride + 4 * x0,
                   picture.stride, x1 - x0, y1 - y0,
                   planes[0] + static_cast<std::size_t>(y0) * width_ + x0, planes[1] + chroma,
                   planes[2] + chroma, width_);
            }
        } else {
            to(picture.data, picture.stride, width_, height_, planes[0], planes[1], planes[2],
               width_);
        }
        last_ = frame;
        return frame;
    }
    last_.reset();
    int lines[4] = {width_, width_ / 2, width_ / 2, 0};
    const std::uint8_t* in[4] = {picture.data, nullptr, nullptr, nullptr};
    int inLines[4] = {picture.stride, 0, 0, 0};
    if (ff::api().sws_scale(sws_, in, inLines, 0, h, planes, lines) != height_) return nullptr;
    return frame;
}

}  // namespace QovmarkMac::host
