#pragma once
// A video source node on a PipeWire server, made the way compositors make their screen casts (a
// driving "Video/Source" node in memory buffers), whose pictures the tests choose: a colour that
// changes with every picture, or one that stays; its size can change while it runs.
#include <spa/param/video/raw.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qov::testing {

class PipeWireSource {
  public:
    struct Options {
        std::string runtimeFolder;  // where the server's socket is
        int width = 320;
        int height = 240;
        spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
        int framesPerSecond = 30;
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

}  // namespace qov::testing
