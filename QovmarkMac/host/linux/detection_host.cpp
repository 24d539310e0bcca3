#include "QovmarkMac/host/linux/detection_host.h"

#include <cstdlib>

#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/probe_chrome.h"
#include "detection/detector.h"

namespace QovmarkMac::host {
namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return value;
}

}  // namespace

double MonotonicUptime::seconds() {
    return std::chrono::duration<double>(hostClock().now()).count();
}

LinuxDetection::LinuxDetection(std::optional<std::string> display)
    : apps_(
          "/proc", [this] { return windows_.owners(); },
          waylandSocket(environment("WAYLAND_DISPLAY"), environment("XDG_RUNTIME_DIR"))),
      windows_(apps_, display),
      audio_(apps_),
      browser_(apps_, ax_, std::string(qov::detector::kChromeBundle)) {}

DetectionHost LinuxDetection::host() {
    return DetectionHost{apps_, apps_, windows_, audio_, ax_, browser_, uptime_};
}

}  // namespace QovmarkMac::host
