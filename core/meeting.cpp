#include "core/meeting.h"

#include <date/tz.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <limits>

#include "base/error.h"
#include "base/utf8.h"
#include "core/json_forms.h"

namespace qov {
namespace {

using namespace std::chrono;

std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Path segments, empty ones dropped, each percent-decoded and lower-cased.
std::vector<std::string> segments_of(const url::Url& u) {
    std::vector<std::string> out;
    for (const auto& segment : u.path) {
        if (segment.empty()) continue;
        out.push_back(lower_unicode(utf8::lossy(url::percent_decode(segment))));
    }
    return out;
}

std::optional<std::string> meet_room_code(std::string_view segment) {
    std::size_t letters = 0;
    std::string code;
    for (char c : segment) {
        if (c == '-') continue;
        if (c < 'a' || c > 'z') return std::nullopt;
        ++letters;
        code += c;
    }
    if (letters != 10) return std::nullopt;
    return code;
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool has_empty_label(std::string_view host) {
    if (host.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        std::size_t end = dot == std::string_view::npos ? host.size() : dot;
        if (end == start) return true;
        if (dot == std::string_view::npos) return false;
        start = dot + 1;
    }
}

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / 1'000'000'000;

// Whole seconds to an Instant, clamped to what 64-bit nanoseconds can hold.
Instant saturate(sys_seconds s) {
    if (s.time_since_epoch().count() > kMaxSeconds) return Instant::max();
    if (s.time_since_epoch().count() < kMinSeconds) return Instant::min();
    return Instant{s};
}

year_month_day next_day(year_month_day day) {
    return year_month_day{sys_days{day} + days{1}};
}

}  // namespace

namespace meeting {

namespace {
constexpr std::array<forms::Name, 3> kPlatforms{{
    {"zoom", "Zoom"},
    {"meet", "Meet"},
    {"slack", "Slack"},
}};
}  // namespace

std::string_view json_name(Platform platform) {
    return forms::entry(kPlatforms, platform).json;
}

std::string_view diagnostic_name(Platform platform) {
    return forms::entry(kPlatforms, platform).variant;
}

json::Value to_json(Platform platform) {
    return std::string(json_name(platform));
}

json::Read<Platform> platform_from_json(const json::Value& value, std::string_view record,
                                        std::string_view path) {
    QOV_TRY(text, json::as<std::string>(value, record, path));
    for (Platform p : {Platform::Zoom, Platform::Meet, Platform::Slack})
        if (text == json_name(p)) return p;
    return std::unexpected(
        json::JsonError{json::where(record, path) + " must be \"zoom\", \"meet\" or \"slack\""});
}

}  // namespace meeting

std::expected<EventId, EmptyEventId> EventId::try_from(std::string text) {
    if (text.empty()) return std::unexpected(EmptyEventId{});
    return EventId(std::move(text));
}

json::Value to_json(const EventId& id) {
    return id.text();
}

json::Read<EventId> event_id_from_json(const json::Value& value, std::string_view record,
                                       std::string_view path) {
    QOV_TRY(text, json::as<std::string>(value, record, path));
    auto id = EventId::try_from(std::move(text));
    if (!id) return std::unexpected(json::JsonError{id.error().display()});
    return std::move(*id);
}

json::Value to_json(const Attendee& attendee) {
    json::Value out = json::Value::object();
    out["name"] = attendee.name ? json::Value(*attendee.name) : json::Value(nullptr);
    out["email"] = attendee.email;
    return out;
}

json::Value to_json(const std::vector<Attendee>& attendees) {
    json::Value out = json::Value::array();
    for (const auto& a : attendees) out.push_back(to_json(a));
    return out;
}

json::Read<Attendee> attendee_from_json(const json::Value& value, std::string_view record,
                                        std::string_view path) {
    QOV_TRY(object, json::Object::of(value, std::string(record), std::string(path)));
    QOV_TRY(email, object.required<std::string>("email"));
    QOV_TRY(name, object.optional<std::string>("name"));
    return Attendee{std::move(email), std::move(name)};
}

json::Read<std::vector<Attendee>> attendees_from_json(const json::Value& value,
                                                      std::string_view record,
                                                      std::string_view path) {
    if (!value.is_array())
        return std::unexpected(json::type_error(record, path, "an array", value));
    std::vector<Attendee> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        QOV_TRY(a, 
            attendee_from_json(value[i], record, std::string(path) + "[" + std::to_string(i) + "]"));
        out.push_back(std::move(a));
    }
    return out;
}

std::string InvalidJoinUrl::display() const {
    if (const auto* p = std::get_if<Parse>(&reason)) return "not a URL: " + p->error.display();
    if (std::holds_alternative<NotHttp>(reason)) return "not an http or https URL";
    return "not a Zoom meeting or Google Meet room URL";
}

bool is_zoom_host(std::string_view host) {
    if (host == kZoomDomain) return true;
    return host.size() > kZoomDomain.size() && host.ends_with(kZoomDomain) &&
           host[host.size() - kZoomDomain.size() - 1] == '.';
}

std::expected<JoinUrl, InvalidJoinUrl> JoinUrl::parse(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return std::unexpected(InvalidJoinUrl{InvalidJoinUrl::Parse{parsed.error()}});
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(InvalidJoinUrl{InvalidJoinUrl::NotHttp{}});

    const std::string host = parsed->host.value_or(std::string());
    const InvalidJoinUrl not_meeting{InvalidJoinUrl::NotMeetingLink{}};
    if (has_empty_label(host)) return std::unexpected(not_meeting);

    const auto segments = segments_of(*parsed);
    if (host == kMeetHost) {
        if (segments.empty()) return std::unexpected(not_meeting);
        if (segments.size() >= 2 && segments[0] == "lookup")
            return JoinUrl(std::move(*parsed), "lookup/" + segments[1]);
        if (auto code = meet_room_code(segments[0]))
            return JoinUrl(std::move(*parsed), std::move(code));
    }
    if (segments.size() >= 2 && is_zoom_host(host)) {
        if (segments[0] == "my") return JoinUrl(std::move(*parsed), std::nullopt);
        if (segments[0] == "j" && all_ascii_digits(segments[1]))
            return JoinUrl(std::move(*parsed), std::nullopt);
    }
    return std::unexpected(not_meeting);
}

json::Value to_json(const JoinUrl& join_url) {
    return join_url.text();
}

json::Read<std::optional<JoinUrl>> optional_join_url_from_json(const json::Value& value,
                                                               std::string_view record,
                                                               std::string_view path) {
    if (value.is_null()) return std::optional<JoinUrl>{};
    QOV_TRY(text, json::as<std::string>(value, record, path));
    auto parsed = JoinUrl::parse(text);
    if (!parsed) return std::unexpected(json::JsonError{parsed.error().display()});
    return std::optional<JoinUrl>(std::move(*parsed));
}

std::expected<TimeRange, EmptyTimeRange> TimeRange::make(Instant start, Instant end) {
    if (!(start < end)) return std::unexpected(EmptyTimeRange{});
    return TimeRange{start, end};
}

Instant start_of_day_utc(year_month_day day) {
    return saturate(sys_seconds{sys_days{day}});
}

Instant start_of_day(year_month_day day, const date::time_zone* zone) {
    const date::local_days local{date::days{sys_days{day}.time_since_epoch().count()}};
    for (int hour = 0; hour <= 2; ++hour) {
        const date::local_seconds wall = local + hours{hour};
        const date::local_info info = zone->get_info(wall);
        // Of a repeated time, the first period's offset gives the earlier instant.
        if (info.result != date::local_info::nonexistent)
            return saturate(sys_seconds{wall.time_since_epoch() - info.first.offset});
    }
    return start_of_day_utc(day);
}

TimeRange TimeRange::day_of_utc(Instant t) {
    const year_month_day day{floor<days>(t)};
    return TimeRange{start_of_day_utc(day), start_of_day_utc(next_day(day))};
}

TimeRange TimeRange::day_of(Instant t, const date::time_zone* zone) {
    const auto local = zone->to_local(floor<seconds>(t));
    const year_month_day day{sys_days{floor<days>(local).time_since_epoch()}};
    return TimeRange{start_of_day(day, zone), start_of_day(next_day(day), zone)};
}

std::expected<Meeting, EmptyTimeRange> Meeting::make(EventId id, std::string title, Instant start,
                                                     Instant end, JoinUrl join_url) {
    if (end < start) return std::unexpected(EmptyTimeRange{});
    return Meeting{std::move(id), std::move(title), std::move(join_url), {}, TimeRange{start, end}};
}

}  // namespace qov
