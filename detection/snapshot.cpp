#include "detection/snapshot.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/json.h"

namespace qov::snapshot {
namespace {

using json::JsonError;
using json::Object;
using json::Read;
using json::Value;

constexpr std::string_view kSnapshot = "struct Snapshot";
constexpr std::string_view kAudioProcess = "struct AudioProcess";
constexpr std::string_view kZoom = "struct Zoom";
constexpr std::string_view kChrome = "struct Chrome";
constexpr std::string_view kMeetTab = "struct MeetTab";
constexpr std::string_view kSlack = "struct Slack";

std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

std::string indexed(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Opens one record and refuses members it does not have.
template <std::size_t N>
Read<Object> open_record(const Value& v, std::string_view record, const std::string& path,
                         const std::array<std::string_view, N>& members) {
    auto object = Object::of(v, std::string(record), path);
    if (!object) {
        return std::unexpected(JsonError{json::where(record, path) + " must be " +
                                         std::string(record) + ", not " + json::kind_of(v)});
    }
    for (const auto& item : v.items()) {
        if (std::find(members.begin(), members.end(), item.key()) == members.end()) {
            return std::unexpected(
                object->error(item.key(), "is unknown to " + std::string(record)));
        }
    }
    return object;
}

// {"ok": value} or {"error": text}, nothing else.
template <class F>
auto read_reading(const Value& v, std::string_view record, const std::string& path, F&& read_ok)
    -> Read<Reading<typename decltype(read_ok(v, path))::value_type>> {
    using T = typename decltype(read_ok(v, path))::value_type;
    if (!v.is_object()) {
        return std::unexpected(
            JsonError{json::where(record, path) +
                      " must be a reading with the variant identifier \"ok\" or \"error\", not " +
                      json::kind_of(v)});
    }
    if (v.size() != 1) {
        return std::unexpected(
            JsonError{json::where(record, path) +
                      " must hold exactly one variant identifier, \"ok\" or \"error\", not " +
                      std::to_string(v.size())});
    }
    const auto it = v.begin();
    if (it.key() == "ok") {
        QOV_TRY(value, read_ok(it.value(), path + ".ok"));
        return Reading<T>(std::move(value));
    }
    if (it.key() == "error") {
        QOV_TRY(text, json::as<std::string>(it.value(), record, path + ".error"));
        return Reading<T>(error_reading(std::move(text)));
    }
    return std::unexpected(JsonError{json::where(record, path) + ": unknown variant identifier " +
                                     in_quotes(it.key()) + ", expected \"ok\" or \"error\""});
}

template <class T>
auto plain(std::string_view record) {
    return
        [record](const Value& v, const std::string& path) { return json::as<T>(v, record, path); };
}

auto optional_text(std::string_view record) {
    return [record](const Value& v, const std::string& path) -> Read<std::optional<std::string>> {
        if (v.is_null()) return std::optional<std::string>{};
        QOV_TRY(text, json::as<std::string>(v, record, path));
        return std::optional<std::string>(std::move(text));
    };
}

template <class F>
auto list_of(std::string_view record, F read_item) {
    return [record, read_item](const Value& v, const std::string& path)
               -> Read<std::vector<typename decltype(read_item(v, path))::value_type>> {
        using T = typename decltype(read_item(v, path))::value_type;
        if (!v.is_array()) return std::unexpected(json::type_error(record, path, "an array", v));
        std::vector<T> items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            QOV_TRY(item, read_item(v[i], indexed(path, i)));
            items.push_back(std::move(item));
        }
        return items;
    };
}

// A reading member of `object` whose ok value is read by `read_ok`.
template <class F>
auto reading_member(std::string_view record, F read_ok) {
    return [record, read_ok](const Value& v, const std::string& path) {
        return read_reading(v, record, path, read_ok);
    };
}

Read<AudioProcess> read_audio_process(const Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 5> kMembers = {"app_bundle_id", "bundle_id",
                                                                 "mic", "output", "pid"};
    QOV_TRY(o, open_record(v, kAudioProcess, path, kMembers));
    QOV_TRY(pid, o.required_with(
                     "pid", reading_member(kAudioProcess, plain<std::int32_t>(kAudioProcess))));
    QOV_TRY(bundle_id, o.required_with("bundle_id", reading_member(kAudioProcess,
                                                                   optional_text(kAudioProcess))));
    QOV_TRY(app_bundle_id, o.optional<std::string>("app_bundle_id"));
    QOV_TRY(mic, o.required_with("mic", reading_member(kAudioProcess, plain<bool>(kAudioProcess))));
    QOV_TRY(output,
            o.required_with("output", reading_member(kAudioProcess, plain<bool>(kAudioProcess))));
    return AudioProcess{std::move(pid), std::move(bundle_id), std::move(app_bundle_id),
                        std::move(mic), std::move(output)};
}

Read<Zoom> read_zoom(const Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 2> kMembers = {"cpt_host", "meeting_window"};
    QOV_TRY(o, open_record(v, kZoom, path, kMembers));
    QOV_TRY(window, o.required_with("meeting_window", reading_member(kZoom, plain<bool>(kZoom))));
    QOV_TRY(cpt, o.required_with("cpt_host", reading_member(kZoom, plain<bool>(kZoom))));
    // Built in place: from a temporary GCC 12 warns, wrongly, of an uninitialised member.
    return Read<Zoom>(std::in_place, std::move(window), std::move(cpt));
}

Read<MeetTab> read_meet_tab(const Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 2> kMembers = {"recording", "url"};
    QOV_TRY(o, open_record(v, kMeetTab, path, kMembers));
    QOV_TRY(url, o.required<std::string>("url"));
    QOV_TRY(recording, o.optional<bool>("recording"));
    return MeetTab{std::move(url), recording};
}

Read<Chrome> read_chrome(const Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 4> kMembers = {"call_url", "leave_call_button",
                                                                 "meet_tab_urls", "meet_tabs"};
    QOV_TRY(o, open_record(v, kChrome, path, kMembers));
    QOV_TRY(urls, o.required_with(
                      "meet_tab_urls",
                      reading_member(kChrome, list_of(kChrome, plain<std::string>(kChrome)))));
    QOV_TRY(button,
            o.optional_with("leave_call_button", reading_member(kChrome, plain<bool>(kChrome))));
    QOV_TRY(call_url, o.optional<std::string>("call_url"));
    QOV_TRY(tabs,
            o.optional_with("meet_tabs", reading_member(kChrome, list_of(kChrome, read_meet_tab))));
    return Chrome{std::move(urls), std::move(button), std::move(call_url), std::move(tabs)};
}

Read<Slack> read_slack(const Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 1> kMembers = {"leave_huddle_button"};
    QOV_TRY(o, open_record(v, kSlack, path, kMembers));
    QOV_TRY(button,
            o.required_with("leave_huddle_button", reading_member(kSlack, plain<bool>(kSlack))));
    return Read<Slack>(std::in_place, std::move(button));
}

Read<Snapshot> read_snapshot(const Value& v) {
    static constexpr std::array<std::string_view, 4> kMembers = {"audio", "chrome", "slack",
                                                                 "zoom"};
    QOV_TRY(o, open_record(v, kSnapshot, "", kMembers));
    QOV_TRY(audio, o.required_with(
                       "audio", reading_member(kSnapshot, list_of(kSnapshot, read_audio_process))));
    QOV_TRY(zoom, o.optional_with("zoom", read_zoom));
    QOV_TRY(chrome, o.optional_with("chrome", read_chrome));
    QOV_TRY(slack, o.optional_with("slack", read_slack));
    return Snapshot{std::move(audio), std::move(zoom), std::move(chrome), std::move(slack)};
}

// Writing: members go in ascending name order, so each writer lists them that way.
template <class T, class F>
Value write_reading(const Reading<T>& r, F&& write_ok) {
    Value o = Value::object();
    if (r) {
        o["ok"] = write_ok(*r);
    } else {
        o["error"] = r.error();
    }
    return o;
}

auto same = [](const auto& v) { return Value(v); };

Value write_optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

Value write_audio_process(const AudioProcess& p) {
    Value o = Value::object();
    if (p.app_bundle_id) o["app_bundle_id"] = *p.app_bundle_id;
    o["bundle_id"] = write_reading(p.bundle_id, write_optional_text);
    o["mic"] = write_reading(p.mic, same);
    o["output"] = write_reading(p.output, same);
    o["pid"] = write_reading(p.pid, same);
    return o;
}

Value write_meet_tab(const MeetTab& tab) {
    Value o = Value::object();
    if (tab.recording) o["recording"] = *tab.recording;
    o["url"] = tab.url;
    return o;
}

template <class T, class F>
Value write_list(const std::vector<T>& items, F&& write_item) {
    Value a = Value::array();
    for (const auto& item : items) a.push_back(write_item(item));
    return a;
}

Value write_chrome(const Chrome& c) {
    Value o = Value::object();
    if (c.call_url) o["call_url"] = *c.call_url;
    if (c.leave_call_button) o["leave_call_button"] = write_reading(*c.leave_call_button, same);
    o["meet_tab_urls"] =
        write_reading(c.meet_tab_urls, [](const auto& urls) { return write_list(urls, same); });
    if (c.meet_tabs) {
        o["meet_tabs"] = write_reading(
            *c.meet_tabs, [](const auto& tabs) { return write_list(tabs, write_meet_tab); });
    }
    return o;
}

}  // namespace

std::expected<Snapshot, json::JsonError> Snapshot::from_json(std::string_view text) {
    QOV_TRY(value, json::parse(text, kSnapshot));
    return read_snapshot(value);
}

std::string to_json(const Snapshot& s) {
    Value o = Value::object();
    o["audio"] = write_reading(
        s.audio, [](const auto& processes) { return write_list(processes, write_audio_process); });
    if (s.chrome) o["chrome"] = write_chrome(*s.chrome);
    if (s.slack) {
        Value slack = Value::object();
        slack["leave_huddle_button"] = write_reading(s.slack->leave_huddle_button, same);
        o["slack"] = std::move(slack);
    }
    if (s.zoom) {
        Value zoom = Value::object();
        zoom["cpt_host"] = write_reading(s.zoom->cpt_host, same);
        zoom["meeting_window"] = write_reading(s.zoom->meeting_window, same);
        o["zoom"] = std::move(zoom);
    }
    return json::write(o);
}

}  // namespace qov::snapshot
