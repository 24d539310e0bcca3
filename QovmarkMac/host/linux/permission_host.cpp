#include "QovmarkMac/host/linux/permission_host.h"

#include <unistd.h>

#include <cstdlib>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/browser_probe.h"
#include "QovmarkMac/host/linux/settings_pages.h"
#include "QovmarkMac/host/linux/spawn.h"

namespace QovmarkMac::host {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

LinuxPermissionHost::LinuxPermissionHost()
    : searchPath_(variable("PATH")), currentDesktop_(variable("XDG_CURRENT_DESKTOP")) {}

std::optional<bool> LinuxPermissionHost::accessibilityEnabled() {
    return bus_.enabled();
}

bool LinuxPermissionHost::enableAccessibility() {
    return bus_.enable();
}

bool LinuxPermissionHost::browserInstalled() {
    return installedBrowser(searchPath_).has_value();
}

bool LinuxPermissionHost::browserRunning() {
    return host::browserRunning("/proc", getuid());
}

bool LinuxPermissionHost::launchBrowser() {
    auto browser = installedBrowser(searchPath_);
    if (!browser) return false;
    if (auto started = startDetached({browser->string(), "--no-startup-window"}); !started) {
        appLog.error("Browser did not start: " + started.error().message());
        return false;
    }
    return true;
}

bool LinuxPermissionHost::openSettings(SettingsPage page) {
    auto command = settingsCommand(page, currentDesktop_);
    if (!command) return false;
    if (auto started = startDetached(*command); !started) {
        appLog.error("Settings did not open: " + started.error().message());
        return false;
    }
    return true;
}

}  // namespace QovmarkMac::host
