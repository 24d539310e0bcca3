#include "core/macos.h"

#include "base/error.h"
#include "base/json.h"

namespace qov::macos {
namespace {

using meeting::Platform;
using setup::Grant;
using setup::Permission;
using setup::PermissionAction;
using setup::PermissionRow;

constexpr std::string_view kOpenSettings = "Open System Settings\u2026";
constexpr std::string_view kAllow = "Allow";

constexpr std::string_view kChromeWhy =
    "Reads the open Meet tab so it records only scheduled calls.";
constexpr std::string_view kChromeMissingWhy =
    "Google Chrome is not installed. Needed only for Google Meet calls.";
constexpr std::string_view kChromeAskHint =
    "Chrome opens if it is not running, then macOS asks. Choose Allow.";
constexpr std::string_view kChromeNotRunningHint =
    "Google Chrome is not running. Allow opens it, then macOS asks. Choose Allow.";

// Rows 1 to 3: the action depends on the state only, with the row's own hint.
std::optional<PermissionAction> system_action(Grant state, std::string_view hint) {
    switch (state) {
        case Grant::Denied:
        case Grant::TargetNotRunning:
            return PermissionAction{std::string(kOpenSettings), std::string(hint)};
        case Grant::NotDetermined:
            return PermissionAction{std::string(kAllow), std::string(hint)};
        case Grant::Granted:
        case Grant::NotInstalled:
            break;
    }
    return std::nullopt;
}

PermissionRow system_row(Permission id, std::string_view title, std::string_view why,
                         std::string_view hint, Grant state, std::vector<Platform> needed_for) {
    return PermissionRow{id,    std::string(title),         std::string(why),
                         state, system_action(state, hint), std::move(needed_for)};
}

PermissionRow chrome_row(Grant state) {
    std::string_view why = kChromeWhy;
    std::optional<PermissionAction> action;
    switch (state) {
        case Grant::Granted:
            break;
        case Grant::Denied:
            action = PermissionAction{std::string(kOpenSettings), std::string(kChromeAskHint)};
            break;
        case Grant::NotDetermined:
            action = PermissionAction{std::string(kAllow), std::string(kChromeAskHint)};
            break;
        case Grant::TargetNotRunning:
            action = PermissionAction{std::string(kAllow), std::string(kChromeNotRunningHint)};
            break;
        case Grant::NotInstalled:
            why = kChromeMissingWhy;
            break;
    }
    return PermissionRow{Permission::ChromeAutomation,
                         "Automation for Google Chrome",
                         std::string(why),
                         state,
                         std::move(action),
                         {Platform::Meet}};
}

}  // namespace

setup::Permissions permissions(const Grants& grants) {
    const std::vector<Platform> all{Platform::Zoom, Platform::Meet, Platform::Slack};
    return setup::Permissions{{
        system_row(Permission::ScreenRecording, "Screen Recording",
                   "Captures the meeting window and the system audio you hear.",
                   "System Settings opens on Privacy \u203a Screen Recording. Turn on Qovmark, "
                   "then come back here.",
                   grants.screen_recording, all),
        system_row(Permission::Microphone, "Microphone", "Records your own voice in the call.",
                   "macOS asks once. If you said no before, System Settings opens instead.",
                   grants.microphone, all),
        system_row(Permission::Accessibility, "Accessibility",
                   "Sees when Meet shows its Leave call button, which marks the join.",
                   "System Settings opens on Privacy \u203a Accessibility. Turn on Qovmark, then "
                   "come back here.",
                   grants.accessibility, {Platform::Meet}),
        chrome_row(grants.chrome_automation),
    }};
}

json::Value to_json(const Grants& g) {
    json::Value v = json::Value::object();
    v["screenRecording"] = setup::to_json(g.screen_recording);
    v["microphone"] = setup::to_json(g.microphone);
    v["accessibility"] = setup::to_json(g.accessibility);
    v["chromeAutomation"] = setup::to_json(g.chrome_automation);
    return v;
}

json::Read<Grants> grants_from_json(const json::Value& value, std::string_view record,
                                    std::string_view path) {
    QOV_TRY(o, json::Object::of(value, std::string(record), std::string(path)));
    auto member = [&](std::string_view name) {
        return o.required_with(name, [&](const json::Value& v, const std::string& p) {
            return setup::grant_from_json(v, record, p);
        });
    };
    QOV_TRY(screen, member("screenRecording"));
    QOV_TRY(mic, member("microphone"));
    QOV_TRY(access, member("accessibility"));
    QOV_TRY(chrome, member("chromeAutomation"));
    return Grants{screen, mic, access, chrome};
}

json::Read<Grants> grants_from_text(std::string_view text) {
    QOV_TRY(doc, json::parse(text, "permission report"));
    return grants_from_json(doc, "permission report");
}

std::string diagnostic(const Grants& g) {
    return "Grants { screen_recording: " + std::string(setup::diagnostic_name(g.screen_recording)) +
           ", microphone: " + std::string(setup::diagnostic_name(g.microphone)) +
           ", accessibility: " + std::string(setup::diagnostic_name(g.accessibility)) +
           ", chrome_automation: " + std::string(setup::diagnostic_name(g.chrome_automation)) +
           " }";
}

}  // namespace qov::macos
