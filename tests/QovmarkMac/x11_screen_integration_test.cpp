// Grabs of a private Xvfb screen: shots held at once keep their own pictures, also across a change
// of the screen's size.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "QovmarkMac/host/linux/x11_screen.h"
#include "testing/child_process.h"
#include "testing/private_desktop.h"

using QovmarkMac::host::ScreenShot;
using QovmarkMac::host::X11Grabber;

namespace {

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kWhite = 0xffffff;

// A window of a given size at the screen's corner, filled with one colour at a time.
class Painter {
  public:
    Painter(const std::string& display, int width, int height) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        area_ = {0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    }
    ~Painter() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    // Returns once the server has drawn it.
    void fill(std::uint32_t colour) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &area_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

  private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_rectangle_t area_{};
};

// The pixel at (x, y) of a shot as 0xRRGGBB.
std::uint32_t pixel(const ScreenShot& shot, int x, int y) {
    const auto* p = shot.picture.data + y * shot.picture.stride + x * 4;
    return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
}

TEST(X11Grabber, ShotsHeldAtOnceKeepTheirOwnPictures) {
    auto desktop = qov::testing::PrivateDesktop::start({.screen = qov::testing::Screen{64, 48}});
    ASSERT_TRUE(desktop) << desktop.error();
    Painter painter((*desktop)->display(), 64, 48);
    ASSERT_TRUE(painter.ok());
    auto grabber = X11Grabber::open((*desktop)->display());
    ASSERT_TRUE(grabber) << grabber.error().text;
    auto& g = **grabber;

    const std::uint32_t colours[] = {kRed, kGreen, kBlue, kWhite};
    static_assert(std::size(colours) > X11Grabber::kShots);
    std::vector<ScreenShot> held;
    for (std::size_t i = 0; i < X11Grabber::kShots; ++i) {
        painter.fill(colours[i]);
        ASSERT_TRUE(g.canGrab());
        auto shot = g.grab();
        ASSERT_TRUE(shot) << shot.error().text;
        held.push_back(std::move(*shot));
    }
    EXPECT_FALSE(g.canGrab());
    EXPECT_FALSE(g.grab());
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(pixel(held[i], 10, 10), colours[i]) << i;
        EXPECT_EQ(pixel(held[i], 63, 47), colours[i]) << i;
    }

    // The first shot's memory takes the next grab once it is let go, and only that one.
    held.front() = {};
    ASSERT_TRUE(g.canGrab());
    painter.fill(colours[X11Grabber::kShots]);
    auto next = g.grab();
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(pixel(*next, 10, 10), colours[X11Grabber::kShots]);
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(pixel(held[i], 10, 10), colours[i]);
    EXPECT_FALSE(g.canGrab());
}

TEST(X11Grabber, AShotHeldWhileTheScreenChangesSizeStaysReadable) {
    auto desktop =
        qov::testing::PrivateDesktop::start({.screen = qov::testing::Screen{640, 480, true}});
    ASSERT_TRUE(desktop) << desktop.error();
    const auto& display = (*desktop)->display();
    Painter painter(display, 640, 480);
    ASSERT_TRUE(painter.ok());
    painter.fill(kRed);
    auto grabber = X11Grabber::open(display);
    ASSERT_TRUE(grabber) << grabber.error().text;
    auto& g = **grabber;
    auto before = g.grab();
    ASSERT_TRUE(before) << before.error().text;

    auto resized = qov::testing::run({"xrandr", "-display", display, "-s", "800x600"},
                                     {"PATH=/usr/bin:/bin"}, "/dev/null");
    ASSERT_TRUE(resized && *resized == 0);
    ASSERT_TRUE(qov::testing::waitFor([&] {
        if (!g.update()) return false;
        auto shot = g.grab();
        return shot && shot->picture.width == 800 && shot->picture.height == 600;
    }));
    painter.fill(kBlue);
    auto after = g.grab();
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->picture.width, 800);
    EXPECT_EQ(pixel(*after, 10, 10), kBlue);

    EXPECT_EQ(before->picture.width, 640);
    EXPECT_EQ(before->picture.height, 480);
    EXPECT_EQ(pixel(*before, 10, 10), kRed);
    EXPECT_EQ(pixel(*before, 639, 479), kRed);
}

}  // namespace
