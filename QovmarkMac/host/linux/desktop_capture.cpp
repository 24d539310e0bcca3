#include "QovmarkMac/host/linux/desktop_capture.h"

#include <cstdlib>
#include <string>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/capture_linux.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/screencast_portal.h"

namespace QovmarkMac::host {
namespace {

class NoScreenCast final : public CaptureHost {
  public:
    bool preflightScreenCaptureAccess() override { return false; }
    MicrophoneAuthorization microphoneAuthorization() override {
        return sound_.microphoneAuthorization();
    }
    std::expected<std::vector<Display>, HostError> shareableDisplays() override {
        return std::unexpected(refusal());
    }
    std::uint32_t mainDisplayID() override { return 0; }
    std::expected<std::unique_ptr<CaptureStream>, HostError> makeStream(
        const Display&, const StreamConfiguration&, std::shared_ptr<StreamDelegate>) override {
        return std::unexpected(refusal());
    }

  private:
    static HostError refusal() {
        return HostError{HostError::Domain::other, 0, std::string(kNoScreenCast)};
    }
    LinuxCaptureHost sound_;
};

}  // namespace

std::shared_ptr<CaptureHost> noScreenCastHost() {
    return std::make_shared<NoScreenCast>();
}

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
    if (wayland) {
        captureLog.error("No screen recording: " + std::string(kNoScreenCast));
        return noScreenCastHost();
    }
    captureLog.info("Recording the screen through the X display");
    return std::make_shared<LinuxCaptureHost>();
}

}  // namespace QovmarkMac::host
