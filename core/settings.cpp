#include "core/settings.h"

#include "base/error.h"
#include "core/json_forms.h"

namespace qov {
namespace {

constexpr std::array<forms::Name, 4> kOpenAtLogin{{
    {"on", "On"},
    {"off", "Off"},
    {"needsApproval", "NeedsApproval"},
    {"unavailable", "Unavailable"},
}};

// A member that may be left out (then `fallback`) but is refused when null.
json::Read<bool> flag(const json::Object& o, std::string_view member, bool fallback) {
    if (o.presence(member) == json::Presence::Missing) return fallback;
    return o.required<bool>(member);
}

std::string text_of(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::string WatchWindowTooLong::display() const {
    return "watch window must be at most " + std::to_string(kMaxBefore) + " minutes before and " +
           std::to_string(kMaxAfterStart) + " minutes after the start";
}

std::expected<WatchWindow, WatchWindowTooLong> WatchWindow::try_from(WatchWindowMinutes minutes) {
    if (minutes.before > WatchWindowTooLong::kMaxBefore ||
        minutes.after_start > WatchWindowTooLong::kMaxAfterStart)
        return std::unexpected(WatchWindowTooLong{});
    return WatchWindow(std::chrono::minutes(minutes.before),
                       std::chrono::minutes(minutes.after_start));
}

json::Value to_json(const WatchWindowMinutes& m) {
    return json::Value{{"before", m.before}, {"afterStart", m.after_start}};
}

json::Read<WatchWindowMinutes> watch_window_minutes_from_json(const json::Value& value,
                                                              std::string_view record,
                                                              std::string_view path) {
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(
                json::JsonError{forms::where(record, path) + " must hold exactly two numbers"});
        std::string base = path.empty() ? std::string() : std::string(path) + ".";
        QOV_TRY(before, json::as<std::uint32_t>(value[0], record, base + "0"));
        QOV_TRY(after, json::as<std::uint32_t>(value[1], record, base + "1"));
        return WatchWindowMinutes{before, after};
    }
    QOV_TRY(o, json::Object::of(value, std::string(record), std::string(path)));
    QOV_TRY(before, o.required<std::uint32_t>("before"));
    QOV_TRY(after, o.required<std::uint32_t>("afterStart"));
    return WatchWindowMinutes{before, after};
}

json::Value to_json(const RecordUnscheduled& r) {
    return json::Value{{"slack", r.slack}};
}

json::Read<RecordUnscheduled> record_unscheduled_from_json(const json::Value& value,
                                                           std::string_view record,
                                                           std::string_view path) {
    QOV_TRY(o, json::Object::of(value, std::string(record), std::string(path)));
    for (const auto& [name, member] : value.items()) {
        if (name != "slack") return std::unexpected(o.error(name, "is not allowed here"));
    }
    QOV_TRY(slack, o.required<bool>("slack"));
    return RecordUnscheduled{slack};
}

std::string_view json_name(OpenAtLogin state) {
    return forms::entry(kOpenAtLogin, state).json;
}
std::string_view diagnostic_name(OpenAtLogin state) {
    return forms::entry(kOpenAtLogin, state).variant;
}
json::Value to_json(OpenAtLogin state) {
    return std::string(json_name(state));
}

json::Value to_json(const Settings& s) {
    json::Value v = json::Value::object();
    v["watchWindow"] = to_json(s.watch_window);
    v["recordUnscheduled"] = to_json(s.record_unscheduled);
    v["setupComplete"] = s.setup_complete;
    v["openAtLoginOffered"] = s.open_at_login_offered;
    v["cloudNoticeAcknowledged"] = s.cloud_notice_acknowledged;
    return v;
}

json::Read<Settings> settings_from_json(const json::Value& value, std::string_view record,
                                        std::string_view path) {
    QOV_TRY(o, json::Object::of(value, std::string(record), std::string(path)));
    Settings s;
    QOV_TRY(window, o.required_with("watchWindow", [&](const json::Value& v, const std::string& p) {
        return watch_window_minutes_from_json(v, record, p);
    }));
    s.watch_window = window;
    if (o.presence("recordUnscheduled") != json::Presence::Missing) {
        QOV_TRY(r, 
            o.required_with("recordUnscheduled", [&](const json::Value& v, const std::string& p) {
                return record_unscheduled_from_json(v, record, p);
            }));
        s.record_unscheduled = r;
    }
    QOV_TRY(setup, flag(o, "setupComplete", false));
    QOV_TRY(offered, flag(o, "openAtLoginOffered", false));
    QOV_TRY(notice, flag(o, "cloudNoticeAcknowledged", false));
    s.setup_complete = setup;
    s.open_at_login_offered = offered;
    s.cloud_notice_acknowledged = notice;
    return s;
}

json::Read<Settings> settings_from_text(std::string_view text) {
    QOV_TRY(doc, json::parse(text, "settings"));
    return settings_from_json(doc, "settings");
}

std::string diagnostic(const WatchWindowMinutes& m) {
    return "WatchWindowMinutes { before: " + std::to_string(m.before) +
           ", after_start: " + std::to_string(m.after_start) + " }";
}

std::string diagnostic(const WatchWindow& w) {
    return "WatchWindow { before: " + std::to_string(w.before().count()) +
           "s, after_start: " + std::to_string(w.after_start().count()) + "s }";
}

std::string diagnostic(const RecordUnscheduled& r) {
    return "RecordUnscheduled { slack: " + text_of(r.slack) + " }";
}

std::string diagnostic(const Settings& s) {
    return "Settings { watch_window: " + diagnostic(s.watch_window) +
           ", record_unscheduled: " + diagnostic(s.record_unscheduled) +
           ", setup_complete: " + text_of(s.setup_complete) +
           ", open_at_login_offered: " + text_of(s.open_at_login_offered) +
           ", cloud_notice_acknowledged: " + text_of(s.cloud_notice_acknowledged) + " }";
}

}  // namespace qov
