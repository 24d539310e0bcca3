#pragma once
// The pictures of a PipeWire video node, such as a compositor's screen cast, read in memory
// buffers (MemFd or MemPtr, in BGRx, BGRA, RGBx or RGBA) on a PipeWire thread of this reader's
// own. At most one picture per frame interval goes out, always the newest: a picture that comes
// early is held until its time and handed over then unless a newer one came meanwhile.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "QovmarkMac/host/capture_types.h"
#include "QovmarkMac/host/linux/screen_frames.h"
#include "base/fd.h"

namespace QovmarkMac::host {

class PipeWireScreen {
  public:
    struct Handlers {
        // On the PipeWire thread; the picture's memory is valid during the call only. `at` is
        // the host clock's time at which the picture arrived.
        std::function<void(const ScreenPicture&, HostTime at)> picture;
        // A picture replaced by a newer one before its time came.
        std::function<void()> replaced;
        // PipeWire, or the node, went away; at most once.
        std::function<void(const HostError&)> failed;
    };

    // Connects over `fd` (a connection to PipeWire, taken over) to `node`, and answers once the
    // node's picture format is agreed, or fails when that takes longer than `limit`.
    static std::expected<std::unique_ptr<PipeWireScreen>, HostError> open(
        qov::Fd fd, std::uint32_t node, std::chrono::nanoseconds interval,
        std::chrono::milliseconds limit);
    // Returns when no handler runs any more.
    ~PipeWireScreen();
    PipeWireScreen(const PipeWireScreen&) = delete;
    PipeWireScreen& operator=(const PipeWireScreen&) = delete;

    // The size agreed at the start.
    int width() const;
    int height() const;
    // Hands pictures to `handlers` from now on; a failure that came before goes to them at once.
    void start(Handlers handlers);
    // Hands nothing more over; returns when no handler runs any more.
    void stop();

    struct Impl;

  private:
    explicit PipeWireScreen(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace QovmarkMac::host
