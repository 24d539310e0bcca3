#include "QovmarkMac/permissions.h"

#include <array>
#include <mutex>
#include <thread>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/executor.h"
#include "base/json.h"

namespace QovmarkMac {

std::optional<PermissionKind> permissionKind(std::string_view name) {
    for (auto kind : {PermissionKind::ScreenRecording, PermissionKind::Microphone,
                      PermissionKind::Accessibility, PermissionKind::ChromeAutomation})
        if (qov::setup::json_name(kind) == name) return kind;
    return std::nullopt;
}

PermissionService::PermissionService(PermissionEnvironment environment)
    : environment_(std::move(environment)) {}

bool PermissionService::accessibilityOn() {
    return environment_.desktop && environment_.desktop->accessibilityEnabled().value_or(false);
}

Grant PermissionService::chromeAutomation(bool /*ask*/) {
    auto& desktop = environment_.desktop;
    if (!desktop) return Grant::Denied;
    if (!desktop->browserInstalled()) return Grant::NotInstalled;
    if (!desktop->browserRunning()) return Grant::TargetNotRunning;
    return accessibilityOn() ? Grant::Granted : Grant::Denied;
}

qov::macos::Grants PermissionService::grants() {
    qov::macos::Grants g;
    if (auto& capture = environment_.capture) {
        g.screen_recording =
            capture->preflightScreenCaptureAccess() ? Grant::Granted : Grant::Denied;
        switch (capture->microphoneAuthorization()) {
            case host::MicrophoneAuthorization::authorized:
                g.microphone = Grant::Granted;
                break;
            case host::MicrophoneAuthorization::notDetermined:
                g.microphone = Grant::NotDetermined;
                break;
            case host::MicrophoneAuthorization::restricted:
            case host::MicrophoneAuthorization::denied:
                g.microphone = Grant::Denied;
                break;
        }
    }
    g.accessibility = accessibilityOn() ? Grant::Granted : Grant::Denied;
    g.chrome_automation = chromeAutomation(false);
    return g;
}

std::string PermissionService::grantsJSON() {
    return qov::json::write(qov::macos::to_json(grants()));
}

void PermissionService::launchChrome() {
    if (!environment_.desktop || !environment_.desktop->launchBrowser()) return;
    auto now = [&] {
        return environment_.now ? environment_.now() : std::chrono::steady_clock::now();
    };
    const auto deadline = now() + kBrowserStartWait;
    while (chromeAutomation(false) == Grant::TargetNotRunning && now() < deadline) {
        if (environment_.sleep)
            environment_.sleep(kBrowserStartPoll);
        else
            std::this_thread::sleep_for(kBrowserStartPoll);
    }
}

void PermissionService::requestChromeAutomation() {
    if (chromeAutomation(false) == Grant::TargetNotRunning) launchChrome();
    if (chromeAutomation(true) == Grant::Denied && environment_.desktop)
        environment_.desktop->openSettings(host::SettingsPage::automation);
}

std::string PermissionService::permissionRequest(std::string_view name) {
    auto kind = permissionKind(name);
    auto& desktop = environment_.desktop;
    auto open = [&](host::SettingsPage page) {
        if (desktop) desktop->openSettings(page);
    };
    if (kind) switch (*kind) {
            case PermissionKind::ScreenRecording:
                // An X display answers or it does not; a Wayland desktop shows its dialog.
                if (!environment_.capture || !environment_.capture->requestScreenCaptureAccess())
                    open(host::SettingsPage::screenRecording);
                break;
            case PermissionKind::Microphone:
                if (grants().microphone == Grant::Denied) open(host::SettingsPage::microphone);
                break;
            case PermissionKind::Accessibility:
                if (!accessibilityOn() &&
                    !(desktop && desktop->enableAccessibility() && accessibilityOn()))
                    open(host::SettingsPage::accessibility);
                break;
            case PermissionKind::ChromeAutomation:
                requestChromeAutomation();
                break;
        }
    return grantsJSON();
}

namespace {

std::mutex g_desktopMutex;
std::shared_ptr<host::PermissionHost> g_desktop;

PermissionService processService() {
    std::lock_guard lock(g_desktopMutex);
    return PermissionService(PermissionEnvironment{captureHost(), g_desktop, {}, {}});
}

}  // namespace

void usePermissionHost(std::shared_ptr<host::PermissionHost> desktop) {
    std::lock_guard lock(g_desktopMutex);
    g_desktop = std::move(desktop);
}

// No exception crosses the C boundary: a fault reads as every permission denied.
template <class F>
std::string reportOrDenied(const char* operation, F report) {
    try {
        return report();
    } catch (...) {
        logFault(operation, std::current_exception());
        return qov::json::write(qov::macos::to_json(qov::macos::Grants{}));
    }
}

std::string permissions() {
    return reportOrDenied("permission report", [] { return processService().grantsJSON(); });
}

std::string permissionRequest(std::string_view kind) {
    return reportOrDenied("permission request",
                          [&] { return processService().permissionRequest(kind); });
}

}  // namespace QovmarkMac
