#pragma once
// The capture host of the session the program runs in, chosen once at start: a Wayland session
// records the screen through the desktop portal's screen cast, an X11 session through X11. A
// Wayland session without that cast records no screen and says what to install: its X display
// (rootless Xwayland) shows nothing of the desktop.
#include <filesystem>
#include <memory>
#include <string_view>

#include "QovmarkMac/host/capture_stream.h"

namespace QovmarkMac::host {

// Looks at this process's session, logs the choice, and keeps the portal's grant in
// `dataFolder`.
std::shared_ptr<CaptureHost> desktopCaptureHost(const std::filesystem::path& dataFolder);

// Why a Wayland session without the portal's screen cast records no screen, and what to install.
inline constexpr std::string_view kNoScreenCast =
    "this Wayland desktop offers no screen cast: install xdg-desktop-portal with the desktop's "
    "own portal (xdg-desktop-portal-gnome on GNOME, xdg-desktop-portal-kde on KDE Plasma, "
    "xdg-desktop-portal-wlr on sway), then log in again";

// The capture host of such a session: the sound as on any desktop, the screen refused.
std::shared_ptr<CaptureHost> noScreenCastHost();

}  // namespace QovmarkMac::host
