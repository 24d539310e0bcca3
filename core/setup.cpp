#include "core/setup.h"

#include <algorithm>

#include "core/json_forms.h"

namespace qov::setup {
namespace {

constexpr std::array<forms::Name, 4> kPermissions{{
    {"screenRecording", "ScreenRecording"},
    {"microphone", "Microphone"},
    {"accessibility", "Accessibility"},
    {"chromeAutomation", "ChromeAutomation"},
}};

constexpr std::array<forms::Name, 5> kGrants{{
    {"granted", "Granted"},
    {"denied", "Denied"},
    {"notDetermined", "NotDetermined"},
    {"targetNotRunning", "TargetNotRunning"},
    {"notInstalled", "NotInstalled"},
}};

bool holds_back(Grant g) {
    return g == Grant::Denied || g == Grant::NotDetermined;
}

}  // namespace

std::vector<Permission> Permissions::missing_for(meeting::Platform platform) const {
    std::vector<Permission> missing;
    for (const auto& row : rows) {
        bool needed = std::find(row.needed_for.begin(), row.needed_for.end(), platform) !=
                      row.needed_for.end();
        if (needed && holds_back(row.state)) missing.push_back(row.id);
    }
    return missing;
}

bool Readiness::complete() const {
    if (!signed_in) return false;
    return std::none_of(permissions.rows.begin(), permissions.rows.end(),
                        [](const PermissionRow& r) { return holds_back(r.state); });
}

std::string_view json_name(Permission p) {
    return forms::entry(kPermissions, p).json;
}
std::string_view diagnostic_name(Permission p) {
    return forms::entry(kPermissions, p).variant;
}
json::Value to_json(Permission p) {
    return std::string(json_name(p));
}
json::Read<Permission> permission_from_json(const json::Value& value, std::string_view record,
                                            std::string_view path) {
    return forms::read_enum<Permission>(kPermissions, value, record, path);
}

std::string_view json_name(Grant g) {
    return forms::entry(kGrants, g).json;
}
std::string_view diagnostic_name(Grant g) {
    return forms::entry(kGrants, g).variant;
}
json::Value to_json(Grant g) {
    return std::string(json_name(g));
}
json::Read<Grant> grant_from_json(const json::Value& value, std::string_view record,
                                  std::string_view path) {
    return forms::read_enum<Grant>(kGrants, value, record, path);
}

json::Value to_json(const PermissionAction& a) {
    return json::Value{{"label", a.label}, {"hint", a.hint}};
}

json::Value to_json(const PermissionRow& r) {
    json::Value v = json::Value::object();
    v["id"] = to_json(r.id);
    v["title"] = r.title;
    v["why"] = r.why;
    v["state"] = to_json(r.state);
    v["action"] = r.action ? to_json(*r.action) : json::Value();
    return v;
}

json::Value to_json(const Permissions& p) {
    json::Value v = json::Value::array();
    for (const auto& row : p.rows) v.push_back(to_json(row));
    return v;
}

std::string diagnostic(const PermissionAction& a) {
    return "PermissionAction { label: " + forms::quote(a.label) +
           ", hint: " + forms::quote(a.hint) + " }";
}

std::string diagnostic(const PermissionRow& r) {
    std::string needed = "[";
    for (std::size_t i = 0; i < r.needed_for.size(); ++i) {
        if (i > 0) needed += ", ";
        needed += meeting::diagnostic_name(r.needed_for[i]);
    }
    needed += "]";
    return "PermissionRow { id: " + std::string(diagnostic_name(r.id)) +
           ", title: " + forms::quote(r.title) + ", why: " + forms::quote(r.why) +
           ", state: " + std::string(diagnostic_name(r.state)) +
           ", action: " + (r.action ? diagnostic(*r.action) : std::string("none")) +
           ", needed_for: " + needed + " }";
}

std::string diagnostic(const Permissions& p) {
    std::string out = "Permissions [";
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        if (i > 0) out += ", ";
        out += diagnostic(p.rows[i]);
    }
    return out + "]";
}

std::string diagnostic(const Readiness& r) {
    return std::string("Readiness { signed_in: ") + (r.signed_in ? "true" : "false") +
           ", permissions: " + diagnostic(r.permissions) + " }";
}

}  // namespace qov::setup
