#include "core/hold.h"

#include "base/error.h"
#include "core/json_forms.h"

namespace qov {

json::Value to_json(const Hold& hold) {
    json::Value v = json::Value::object();
    v["platform"] = meeting::to_json(hold.platform);
    v["room"] = hold.room ? to_json(*hold.room) : json::Value();
    v["until"] = hold.until ? forms::write_instant(*hold.until) : json::Value();
    return v;
}

json::Value to_json(const std::vector<Hold>& holds) {
    json::Value v = json::Value::array();
    for (const auto& h : holds) v.push_back(to_json(h));
    return v;
}

json::Read<Hold> hold_from_json(const json::Value& value, std::string_view record,
                                std::string_view path) {
    QOV_TRY(o, json::Object::of(value, std::string(record), std::string(path)));
    QOV_TRY(platform, o.required_with("platform", [&](const json::Value& v, const std::string& p) {
        return meeting::platform_from_json(v, record, p);
    }));
    Hold hold{platform, std::nullopt, std::nullopt};
    if (const json::Value* room = o.find("room")) {
        QOV_TRY(r, optional_join_url_from_json(*room, record, o.path_of("room")));
        hold.room = std::move(r);
    }
    QOV_TRY(until, o.optional_with("until", [&](const json::Value& v, const std::string& p) {
        return forms::read_instant(v, record, p);
    }));
    hold.until = until;
    return hold;
}

json::Read<std::vector<Hold>> holds_from_json(const json::Value& value, std::string_view record,
                                              std::string_view path) {
    if (!value.is_array())
        return std::unexpected(json::type_error(record, path, "an array", value));
    std::vector<Hold> holds;
    holds.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string item =
            path.empty() ? std::to_string(i) : std::string(path) + "." + std::to_string(i);
        QOV_TRY(h, hold_from_json(value[i], record, item));
        holds.push_back(std::move(h));
    }
    return holds;
}

std::string diagnostic(const Hold& hold) {
    std::string out = "Hold { platform: " + std::string(meeting::diagnostic_name(hold.platform));
    out += ", room: " + (hold.room ? hold.room->text() : std::string("none"));
    out += ", until: " + (hold.until ? time::to_json_text(*hold.until) : std::string("none"));
    return out + " }";
}

}  // namespace qov
