#pragma once
// A video source node on a PipeWire server, made the way compositors make their screen casts (a
// driving "Video/Source" node in memory buffers), whose pictures the tests choose: a colour that
// changes with every picture, or one that stays; its size can change while it runs.
#include <spa/param/video/raw.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QovmarkMac/host/linux/capture_wayland.h"

namespace qov::testing {

// Paints the picture of frame `frame` (from 0) into the canvas, 32-bit pixels in the node's
// format kept from the last call; false when nothing changed, which sends nothing.
using Painter =
    std::function<bool(std::uint32_t* canvas, int width, int height, std::uint64_t frame)>;

class PipeWireSource {
  public:
    struct Options {
        std::string runtimeFolder;  // where the server's socket is
        int width = 320;
        int height = 240;
        spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
        int framesPerSecond = 30;
        Painter paint = nullptr;  // none: a solid colour, see fill()
    };
    // Answers once the node is registered.
    static std::expected<std::unique_ptr<PipeWireSource>, std::string> start(const Options& o);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    std::uint32_t node() const;
    // One picture of this colour (0xRRGGBB), then none until the next call, as a compositor does
    // while the screen stays still; none: a picture of a new colour at every frame time.
    void fill(std::optional<std::uint32_t> colour);
    // Pictures of this size from now on, after the reader has agreed to it.
    void resize(int width, int height);
    // Pictures sent since the start.
    std::int64_t sent() const;

    struct Impl;

  private:
    explicit PipeWireSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A connection to the PipeWire server whose socket is in `folder`, as the portal hands one out;
// none when none answers.
qov::Fd connectPipeWire(const std::string& folder);

// Casts of one node of a PipeWire server, granted without asking: the path a portal's node takes
// once the portal has answered.
class NodeCasts final : public QovmarkMac::host::ScreenCastSource {
  public:
    NodeCasts(std::string folder, std::uint32_t node) : folder_(std::move(folder)), node_(node) {}
    bool granted() override { return true; }
    bool request() override { return true; }
    std::expected<std::unique_ptr<QovmarkMac::host::ScreenCast>, QovmarkMac::host::HostError> cast()
        override;

  private:
    std::string folder_;
    std::uint32_t node_;
};

}  // namespace qov::testing
