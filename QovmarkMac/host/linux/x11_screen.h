#pragma once
// The default screen of an X display: its size, and grabs of its root window through MIT-SHM
// (a plain image request where the server cannot share memory with us). The DAMAGE extension
// tells whether anything was drawn since the last grab. A few grabs can be in use at once, so
// that one is converted while the next is taken.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "QovmarkMac/host/capture_types.h"
#include "QovmarkMac/host/linux/screen_frames.h"

namespace QovmarkMac::host {

struct X11Screen {
    int number = 0;
    int width = 0;
    int height = 0;
};

// The default screen of `display` (empty: $DISPLAY), or none when no X server answers.
std::optional<X11Screen> x11DefaultScreen(const std::string& display);

// A grabbed picture and what keeps its memory; the grabber reuses the memory once this is gone.
struct ScreenShot {
    ScreenPicture picture;
    std::shared_ptr<const void> memory;
    // The bounds of what was drawn since the grab before; none: the whole screen may differ.
    std::optional<ScreenArea> drawn;
};

class X11Grabber {
  public:
    // Shots that can be held at once.
    static constexpr std::size_t kShots = 3;

    static std::expected<std::unique_ptr<X11Grabber>, HostError> open(const std::string& display);
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // Takes in what the server reported since the last call: drawing and size changes.
    std::expected<void, HostError> update();
    // Something was drawn (or the size changed) since the last grab; always true without DAMAGE.
    bool changed() const { return changed_; }
    // False while all kShots shots are still held.
    bool canGrab() const;
    // The screen as it is now, with the part drawn since the last grab; fails when !canGrab().
    // Any thread may release the shot.
    std::expected<ScreenShot, HostError> grab();

    struct Impl;

  private:
    explicit X11Grabber(std::unique_ptr<Impl> impl);
    std::expected<ScreenShot, HostError> grabOnce();
    std::unique_ptr<Impl> impl_;
    bool changed_ = true;
    // Since the last grab: the bounds of what was drawn, unless the whole screen may differ.
    std::optional<ScreenArea> drawn_;
    bool whole_ = true;
};

}  // namespace QovmarkMac::host
