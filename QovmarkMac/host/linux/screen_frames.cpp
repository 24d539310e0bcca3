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
// A frame no conversion took for this many goes back: the pool grows while the writer is behind
// (its queues hold a few frames) and would otherwise keep that many for the whole recording.
constexpr std::uint64_t kIdleConversions = 90;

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
[[gnu::target("avx2")]] void toI420Avx2(const std::uint8_t* src, int stride, int width, int height,
                                        std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                                        int lumaStride) {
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

ScreenFrames::Pooled& ScreenFrames::freeFrame() {
    // Only this object hands frames out, so a count of one cannot grow behind our back.
    std::erase_if(pool_, [&](const Pooled& p) {
        if (p.frame.use_count() != 1 || converted_ - p.taken <= kIdleConversions) return false;
        std::atomic_thread_fence(std::memory_order_acquire);  // the last reader is done
        return true;
    });
    for (auto& p : pool_) {
        if (p.frame.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);  // the last reader is done
            p.taken = converted_;
            return p;
        }
    }
    auto frame = std::make_shared<VideoFrame>();
    frame->width = width_;
    frame->height = height_;
    frame->format = PixelFormat::yuv420p;
    const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    frame->data.resize(luma + luma / 2);
    if (pool_.size() < kPoolLimit)
        return pool_.emplace_back(Pooled{std::move(frame), 0, converted_});
    spare_ = Pooled{std::move(frame), 0, converted_};
    return spare_;
}

void ScreenFrames::catchUp(VideoFrame& frame, std::uint64_t holds) const {
    const std::uint64_t behind = converted_ - holds;
    std::vector<ScreenArea> areas;
    bool known = holds != 0 && behind <= written_.size();
    for (std::size_t i = written_.size() - (known ? behind : 0); known && i < written_.size();
         ++i) {
        if (!written_[i]) {
            known = false;
            break;
        }
        // Overlapping areas (a video tile's, frame after frame) become one.
        ScreenArea a = *written_[i];
        for (auto it = areas.begin(); it != areas.end();) {
            const bool apart = it->x >= a.x + a.width || a.x >= it->x + it->width ||
                               it->y >= a.y + a.height || a.y >= it->y + it->height;
            if (apart) {
                ++it;
                continue;
            }
            const int x1 = std::max(a.x + a.width, it->x + it->width);
            const int y1 = std::max(a.y + a.height, it->y + it->height);
            a.x = std::min(a.x, it->x);
            a.y = std::min(a.y, it->y);
            a.width = x1 - a.x;
            a.height = y1 - a.y;
            areas.erase(it);
            it = areas.begin();
        }
        areas.push_back(a);
    }
    if (!known) {
        std::memcpy(frame.data.data(), last_->data.data(), frame.data.size());
        return;
    }
    const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    const std::size_t planes[3] = {0, luma, luma + luma / 4};
    for (const auto& a : areas) {
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            const auto stride = static_cast<std::size_t>(width_ >> shift);
            for (int y = a.y >> shift; y < (a.y + a.height) >> shift; ++y) {
                const std::size_t at =
                    planes[plane] + static_cast<std::size_t>(y) * stride + (a.x >> shift);
                std::memcpy(frame.data.data() + at, last_->data.data() + at,
                            static_cast<std::size_t>(a.width >> shift));
            }
        }
    }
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
    auto& pooled = freeFrame();
    auto frame = pooled.frame;
    const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    std::uint8_t* planes[4] = {frame->data.data(), frame->data.data() + luma,
                               frame->data.data() + luma + luma / 4, nullptr};
    std::optional<ScreenArea> written;
    if (direct) {
        auto to = converter(picture.pixels);
        if (changed && last_) {
            // A call's window or a cursor's trail: the rest is the last frame's, copied where
            // this frame's older picture differs from it. The area grows to whole 2x2 blocks,
            // which share their chroma.
            const auto& a = *changed;
            const int x0 = std::clamp(a.x, 0, width_) & ~1;
            const int y0 = std::clamp(a.y, 0, height_) & ~1;
            const int x1 = std::min(width_, (std::clamp(a.x + a.width, 0, width_) + 1) & ~1);
            const int y1 = std::min(height_, (std::clamp(a.y + a.height, 0, height_) + 1) & ~1);
            catchUp(*frame, pooled.holds);
            written = ScreenArea{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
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
    }
    pooled.holds = ++converted_;
    written_.push_back(written);
    if (written_.size() > kPoolLimit) written_.erase(written_.begin());
    if (direct) {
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
