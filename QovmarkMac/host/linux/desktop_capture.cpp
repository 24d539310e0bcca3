#include "QovmarkMac/host/linux/desktop_capture.h"

#include <cstdlib>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/capture_linux.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/screencast_portal.h"

namespace QovmarkMac::host {

std::shared_ptr<CaptureHost> desktopCaptureHost(const std::filesystem::path& dataFolder) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const bool wayland = display && *display;
    // Only a Wayland session asks the bus: an X11 session starts without the portal.
    if (wayland && screenCastPortalPresent()) {
        captureLog.info("Recording the screen through the desktop portal's screen cast (Wayland)");
        ScreenCastPortalOptions options;
        options.grantFile = dataFolder / "screen-cast-grant";
        WaylandCaptureOptions host;
        host.source = std::make_shared<ScreenCastPortal>(std::move(options));
        return std::make_shared<WaylandCaptureHost>(std::move(host));
    }
    captureLog.info(!wayland ? "Recording the screen through the X display"
                             : "Recording the screen through the X display: the Wayland session's "
                               "desktop portal casts no screen, so only X11 windows are seen");
    return std::make_shared<LinuxCaptureHost>();
}

}  // namespace QovmarkMac::host
