#pragma once
// The Linux facilities of meeting detection, owned together: /proc, the X display's window
// list, the sound server's streams, the accessibility bus and the browser's tabs read through it.
#include <optional>
#include <string>

#include "QovmarkMac/detection_collector.h"
#include "QovmarkMac/host/linux/atspi_accessibility.h"
#include "QovmarkMac/host/linux/chrome_tabs.h"
#include "QovmarkMac/host/linux/proc_apps.h"
#include "QovmarkMac/host/linux/pulse_audio_users.h"
#include "QovmarkMac/host/linux/x11_windows.h"

namespace QovmarkMac::host {

// Seconds of CLOCK_MONOTONIC.
class MonotonicUptime final : public Uptime {
  public:
    double seconds() override;
};

class LinuxDetection {
  public:
    // `display` none: the X display of the environment.
    explicit LinuxDetection(std::optional<std::string> display = std::nullopt);
    LinuxDetection(const LinuxDetection&) = delete;
    LinuxDetection& operator=(const LinuxDetection&) = delete;

    DetectionHost host();
    const AtspiAccessibility& accessibility() const { return ax_; }

  private:
    ProcApps apps_;
    X11Windows windows_;
    PulseAudioUsers audio_;
    AtspiAccessibility ax_;
    ChromeTabs browser_;
    MonotonicUptime uptime_;
};

}  // namespace QovmarkMac::host
