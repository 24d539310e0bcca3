#pragma once
// Turns grabbed screen pictures into the encoder's YUV 4:2:0 frames (BT.601 studio range) of one
// fixed size, converting straight from the grab's memory into recycled frames.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "QovmarkMac/host/capture_types.h"

struct SwsContext;

namespace QovmarkMac::host {

// 32-bit pixels with the fourth byte unused, as X servers of depth 24 and 32 lay them out.
enum class ScreenPixels { bgrx, rgbx };

// A rectangle of a picture, in pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ScreenPicture {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
    ScreenPixels pixels = ScreenPixels::bgrx;
};

class ScreenFrames {
  public:
    // `width` and `height` are even.
    ScreenFrames(int width, int height);
    ~ScreenFrames();
    ScreenFrames(const ScreenFrames&) = delete;
    ScreenFrames& operator=(const ScreenFrames&) = delete;

    // A picture of the frame size, or one pixel wider or taller, is cropped; any other size is
    // scaled into the frame size. Null when the picture is empty. `changed`, where the source
    // knows it, bounds all that differs from the picture converted before: only that part is
    // converted, into a copy of the last frame.
    std::shared_ptr<const VideoFrame> convert(const ScreenPicture& picture,
                                              std::optional<ScreenArea> changed = std::nullopt);

  private:
    struct Pooled {
        std::shared_ptr<VideoFrame> frame;
        std::uint64_t holds = 0;  // the conversion whose picture it holds; 0: none known
        std::uint64_t taken = 0;  // conversions before it was last handed out
    };
    Pooled& freeFrame();
    // Brings `frame` from the picture of conversion `holds` to the last frame's: only the areas
    // converted since then where they are known, else all of it.
    void catchUp(VideoFrame& frame, std::uint64_t holds) const;

    int width_;
    int height_;
    SwsContext* sws_ = nullptr;
    std::vector<Pooled> pool_;
    Pooled spare_;                      // a frame beyond the pool's limit
    std::shared_ptr<VideoFrame> last_;  // the last frame converted pixel for pixel
    std::uint64_t converted_ = 0;       // conversions so far, the last one last_'s
    // The area each recent conversion wrote, in whole 2x2 blocks, the newest last; none for one
    // that wrote the whole frame.
    std::vector<std::optional<ScreenArea>> written_;
};

}  // namespace QovmarkMac::host
