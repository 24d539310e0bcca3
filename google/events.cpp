/*
 * Turns one events-list page of JSON into meetings. parse_events_page reads the page, reads each
 * item as a RawEvent and keeps those that to_meeting accepts, while events_url builds the request
 * for a window and an optional page token. to_meeting drops cancelled events, events the user
 * declined, events whose start or end cannot be resolved to an instant, and events with no join
 * link. join_url looks in the conference entry points, then the hangout link, then addresses found
 * in the location and description after their character references are decoded. Times either carry
 * their own offset or are wall-clock times placed in the event's or the page's zone.
 */
#include "google/events.h"

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "google/oauth.h"

namespace qov::google::events {
namespace {

using namespace std::chrono;

constexpr std::string_view kRecord = "events page";

// --- characters -----------------------------------------------------------------------------

bool in(char32_t c, std::u32string_view set) {
    return set.find(c) != std::u32string_view::npos;
}

// Characters after which an address may begin, and characters that end one.
constexpr std::u32string_view kBeforeAddress = U"\"'(),;<>[]{}";
constexpr std::u32string_view kEndsAddress = U"\"'()<>[]{}";

// --- character references -------------------------------------------------------------------

int digit_value(char c, int base) {
    // The digit's value in base, or -1 when c is not a digit there: 'a' gives 10 in base 16 but -1
    // in base 10.
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// The text a reference name (between "&" and ";") stands for; none when it is not one.
std::optional<std::string> reference(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    if (name == "nbsp") return "\u00A0";
    // Any other name must be a numeric "#" reference, decimal or, after x or X, hexadecimal.
    if (!name.starts_with('#')) return std::nullopt;

    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.starts_with('x') || digits.starts_with('X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    // A sign after "#" or "#x" is accepted, so "#+65" reads as 65.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // A name has at most ten characters, so the value fits easily in 64 bits.
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // Values above the last code point, or in the surrogate range, are refused: "#xD800" is not a
    // reference.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    std::string out;
    utf8::append(out, static_cast<char32_t>(value));
    return out;
}

// --- addresses ------------------------------------------------------------------------------

bool is_reference_tail(std::string_view tail) {
    while (tail.ends_with(';')) tail.remove_suffix(1);
    // With trailing semicolons removed, the tail after the last "&" must hold only ASCII letters,
    // digits and "#". An empty tail passes too, so a bare trailing "&" is cut.
    for (char c : tail) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
        if (!ok) return false;
    }
    return true;
}

// Trims end punctuation and a glued "&" tail in turns until neither changes anything. An address
// ending in "id=1&amp;." first loses the dot, then "&amp;", and the next round leaves "id=1" as it
// is. A last parameter without "=" is cut the same way.
std::string_view clean_end(std::string_view address) {
    while (true) {
        const std::string_view before = address;
        while (!address.empty() &&
               std::string_view(".,!:;?").find(address.back()) != std::string_view::npos)
            address.remove_suffix(1);
        // An undecoded reference, or a last bare-word parameter, glued to the end.
        const std::size_t amp = address.rfind('&');
        if (amp != std::string_view::npos && is_reference_tail(address.substr(amp + 1)))
            address = address.substr(0, amp);
        if (address == before) return address;
    }
}

// --- times ----------------------------------------------------------------------------------

bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
    // Checks the bounds and two ASCII digits; out is written only on success.
    if (at + 2 > s.size()) return false;
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
    return true;
}

struct LocalTime {
    date::local_seconds wall;
    nanoseconds fraction;
};

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction after a dot, and nothing else.
std::optional<LocalTime> parse_local(std::string_view s) {
    // Positions are fixed: four year digits, then "-", "-", "T", ":" and ":" at offsets 4, 7, 10,
    // 13 and 16, with two digits after each.
    if (s.size() < 19) return std::nullopt;
    int y = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        y = y * 10 + (s[i] - '0');
    }
    unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s[4] != '-' || !two_digits(s, 5, mo) || s[7] != '-' || !two_digits(s, 8, d) ||
        s[10] != 'T' || !two_digits(s, 11, h) || s[13] != ':' || !two_digits(s, 14, mi) ||
        s[16] != ':' || !two_digits(s, 17, sec))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{mo}, day{d}};
    // ok() refuses impossible dates such as February 30, and a seconds field of 60 is refused as
    // well.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

    std::int64_t nanos = 0;
    std::size_t at = 19;
    if (at < s.size()) {
        if (s[at] != '.') return std::nullopt;
        ++at;
        // A dot must be followed by at least one digit.
        if (at == s.size()) return std::nullopt;
        // The first fraction digit weighs 100,000,000 ns and each next one a tenth of that, so
        // ".25" gives 250,000,000 ns.
        std::int64_t scale = 100'000'000;
        for (; at < s.size(); ++at) {
            if (s[at] < '0' || s[at] > '9') return std::nullopt;
            nanos += (s[at] - '0') * scale;  // digits beyond nanoseconds are dropped
            scale /= 10;
        }
    }
    // The date's day count is taken over unchanged as a local day, giving the wall date with no
    // zone applied.
    const date::local_days local{days{sys_days{ymd}.time_since_epoch().count()}};
    return LocalTime{local + hours{h} + minutes{mi} + seconds{sec}, nanoseconds{nanos}};
}

// The instant of a wall-clock time in a zone: the earlier of two, none when skipped.
std::optional<sys_seconds> place(date::local_seconds wall, const date::time_zone* zone) {
    // For a time that occurs once, info.first is its only period, so the one subtraction serves
    // both single and repeated times.
    const date::local_info info = zone->get_info(wall);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // For a repeated time the first period (before the change) gives the earlier instant.
    return sys_seconds{wall.time_since_epoch() - info.first.offset};
}

std::optional<Instant> to_instant(sys_seconds t, nanoseconds fraction) {
    // kLimit is the largest whole number of seconds whose nanosecond count fits in 64 bits.
    // Refusing every secs at or beyond it means neither the multiplication nor the added
    // sub-second fraction can overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    const std::int64_t secs = t.time_since_epoch().count();
    if (secs >= kLimit || secs < -kLimit) return std::nullopt;
    return Instant{nanoseconds{secs * 1'000'000'000}} + fraction;
}

// --- reading --------------------------------------------------------------------------------

// An array member: absent gives an empty list; anything but an array (null too), or the
// member given twice, is refused.
template <class T, class F>
json::Read<std::vector<T>> array_of(const json::Object& object, std::string_view member, F read) {
    std::vector<T> out;
    const json::Value* v = object.find(member);
    if (v == nullptr) return out;
    if (object.given_twice(member)) return std::unexpected(object.twice(member));
    if (!v->is_array()) {
        return std::unexpected(
            json::type_error(object.record(), object.path_of(member), "an array", *v));
    }
    for (const auto& element : *v) {
        QOV_TRY(item, read(element));
        out.push_back(std::move(item));
    }
    return out;
}

template <class... R>
bool all_ok(const R&... results) {
    // True when every result holds a value, and true for an empty list.
    return (results.has_value() && ...);
}

// A time with neither member still reads; resolve then gives none for it.
json::Read<RawTime> read_time(const json::Value& v, const std::string& path) {
    QOV_TRY(object, json::Object::of(v, std::string(kRecord), path));
    QOV_TRY(date_time, object.optional<std::string>("dateTime"));
    QOV_TRY(time_zone, object.optional<std::string>("timeZone"));
    return RawTime{std::move(date_time), std::move(time_zone)};
}

json::Read<RawEntryPoint> read_entry_point(const json::Value& v) {
    QOV_TRY(object, json::Object::of(v, std::string(kRecord), "entryPoint"));
    QOV_TRY(type, object.required<std::string>("entryPointType"));
    QOV_TRY(uri, object.required<std::string>("uri"));
    return RawEntryPoint{std::move(type), std::move(uri)};
}

json::Read<RawConference> read_conference(const json::Value& v, const std::string& path) {
    QOV_TRY(object, json::Object::of(v, std::string(kRecord), path));
    QOV_TRY(points, array_of<RawEntryPoint>(object, "entryPoints", read_entry_point));
    return RawConference{std::move(points)};
}

json::Read<RawAttendee> read_attendee(const json::Value& v) {
    QOV_TRY(object, json::Object::of(v, std::string(kRecord), "attendee"));
    QOV_TRY(email, object.optional<std::string>("email"));
    QOV_TRY(name, object.optional<std::string>("displayName"));
    QOV_TRY(status, object.optional<std::string>("responseStatus"));
    // "self" may be absent (false) but not null.
    bool self = false;
    if (object.find("self") != nullptr) {
        QOV_TRY(given, object.required<bool>("self"));
        self = given;
    }
    return RawAttendee{std::move(email), std::move(name), self, std::move(status)};
}

}  // namespace

std::string events_url(const TimeRange& window, std::optional<std::string_view> page_token,
                       std::string_view endpoint) {
    // Events are asked for as single occurrences, at most 250 per page, between the window's start
    // and end.
    Form query{
        {"timeMin", time::to_text_fixed(window.start, 0)},
        {"timeMax", time::to_text_fixed(window.end, 0)},
        {"singleEvents", "true"},
        {"maxResults", "250"},
    };
    // A token is given only for the pages after the first; sync passes the previous page's
    // nextPageToken.
    if (page_token) query.emplace_back("pageToken", std::string(*page_token));
    return std::string(endpoint) + "?" + form_body(query);
}

std::optional<Instant> RawTime::resolve(std::optional<std::string_view> page_zone) const {
    // A timestamp that time::parse accepts wins outright and ignores both zones; otherwise it must
    // be a plain wall-clock time.
    if (!date_time) return std::nullopt;
    if (auto t = time::parse(*date_time)) return *t;

    const auto local = parse_local(*date_time);
    if (!local) return std::nullopt;
    // The event's own zone when it names one; an unknown name is not replaced by the page's.
    const std::optional<std::string_view> zone_name =
        time_zone ? std::optional<std::string_view>(*time_zone) : page_zone;
    // A wall-clock time with no zone on the event or the page cannot be placed.
    if (!zone_name) return std::nullopt;
    try {
        const date::time_zone* zone = date::locate_zone(*zone_name);
        auto placed = place(local->wall, zone);
        // A skipped hour: the same wall time one hour on.
        if (!placed) placed = place(local->wall + hours{1}, zone);
        if (!placed) return std::nullopt;
        return to_instant(*placed, local->fraction);
    } catch (const std::exception&) {
        // Not in the time-zone database, or its data cannot be read.
        return std::nullopt;
    }
}

// Every member is read before any is checked, and a failure in any of them yields the one generic
// error; parse_events_page then skips the event.
json::Read<RawEvent> RawEvent::read(const json::Value& value) {
    QOV_TRY(object, json::Object::of(value, std::string(kRecord), "event"));
    auto id = object.required<std::string>("id");
    auto status = object.optional<std::string>("status");
    auto summary = object.optional<std::string>("summary");
    auto description = object.optional<std::string>("description");
    auto location = object.optional<std::string>("location");
    auto start = object.optional_with("start", read_time);
    auto end = object.optional_with("end", read_time);
    auto hangout = object.optional<std::string>("hangoutLink");
    auto conference = object.optional_with("conferenceData", read_conference);
    auto attendees = array_of<RawAttendee>(object, "attendees", read_attendee);
    if (!all_ok(id, status, summary, description, location, start, end, hangout, conference,
                attendees)) {
        return std::unexpected(json::JsonError{"event is not readable"});
    }
    return RawEvent{std::move(*id),          std::move(*status),   std::move(*summary),
                    std::move(*description), std::move(*location), std::move(*start),
                    std::move(*end),         std::move(*hangout),  std::move(*conference),
                    std::move(*attendees)};
}

// Each source is tried in order and the first address JoinUrl accepts wins. Within the conference
// data only "video" entry points count, and one that does not parse moves on to the next point.
std::optional<JoinUrl> RawEvent::join_url() const {
    if (conference_data) {
        for (const auto& point : conference_data->entry_points) {
            if (point.entry_point_type != "video") continue;
            if (auto url = JoinUrl::parse(point.uri)) return std::move(*url);
        }
    }
    if (hangout_link) {
        if (auto url = JoinUrl::parse(*hangout_link)) return std::move(*url);
    }
    for (const auto* text : {&location, &description}) {
        if (!*text) continue;
        for (const auto& candidate : urls_in(decode_entities(**text))) {
            if (auto url = JoinUrl::parse(candidate)) return std::move(*url);
        }
    }
    return std::nullopt;
}

std::optional<Meeting> RawEvent::to_meeting(std::optional<std::string_view> page_zone) const {
    // The optional comparisons are false when the member is absent, so an event without a status
    // or response is kept.
    if (status == "cancelled") return std::nullopt;
    for (const auto& attendee : attendees) {
        if (attendee.self && attendee.response_status == "declined") return std::nullopt;
    }
    if (!start) return std::nullopt;
    const auto start_at = start->resolve(page_zone);
    if (!start_at) return std::nullopt;
    if (!end) return std::nullopt;
    const auto end_at = end->resolve(page_zone);
    if (!end_at) return std::nullopt;
    auto link = join_url();
    if (!link) return std::nullopt;
    auto event_id = EventId::try_from(id);
    if (!event_id) return std::nullopt;

    // A missing summary gives an empty title; if make refuses the values, the event is dropped.
    auto made = Meeting::make(std::move(*event_id), summary.value_or(std::string()), *start_at,
                              *end_at, std::move(*link));
    if (!made) return std::nullopt;
    for (const auto& attendee : attendees) {
        // Attendees with no email, or one that is blank after trimming, are skipped; the email
        // itself is kept untrimmed.
        if (!attendee.email || utf8::trim(*attendee.email).empty()) continue;
        made->attendees.push_back(Attendee{*attendee.email, attendee.display_name});
    }
    return std::move(*made);
}

json::Read<EventsPage> parse_events_page(std::string_view text) {
    // A member given twice costs only the record holding it, so duplicates are kept for the
    // record readers to refuse.
    QOV_TRY(value, json::parse(text, kRecord, {.keep_duplicates = true}));
    QOV_TRY(page, json::Object::of(value, std::string(kRecord)));
    const json::Value* items = page.find("items");
    // Unlike a fault inside one event, an "items" member given twice or of the wrong type fails
    // the whole page.
    if (items != nullptr && page.given_twice("items")) return std::unexpected(page.twice("items"));
    if (items != nullptr && !items->is_array()) {
        return std::unexpected(json::type_error(kRecord, "items", "an array", *items));
    }
    QOV_TRY(zone, page.optional<std::string>("timeZone"));
    QOV_TRY(token, page.optional<std::string>("nextPageToken"));

    EventsPage result;
    // An empty token counts as none, so the page is treated as the last.
    if (token.has_value() && !token->empty()) result.next_page_token = std::move(token);
    if (items == nullptr) return result;
    // The page's zone is used only for event times that name no zone of their own.
    const std::optional<std::string_view> page_zone =
        zone.has_value() ? std::optional<std::string_view>(*zone) : std::nullopt;
    // Each item on its own: a bad one costs only itself.
    for (const auto& item : *items) {
        auto event = RawEvent::read(item);
        if (!event) continue;
        if (auto meeting = event->to_meeting(page_zone))
            result.meetings.push_back(std::move(*meeting));
    }
    return result;
}

std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Bytes are copied as they are. At "&", a ";" within the next eleven characters bounds a name
    // of at most ten. A name that reference accepts is replaced and skipped; otherwise the "&" is
    // copied and scanning resumes at the next byte. Decoded text is not scanned again, so
    // "&amp;lt;" becomes "&lt;" and not "<".
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        // A name of at most ten characters between "&" and ";".
        const std::size_t semicolon = text.substr(i + 1, 11).find(';');
        if (semicolon != std::string_view::npos) {
            if (auto decoded = reference(text.substr(i + 1, semicolon))) {
                out += *decoded;
                i += semicolon + 2;
                continue;
            }
        }
        out += '&';
        ++i;
    }
    return out;
}

std::vector<std::string> urls_in(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find("http"); at != std::string_view::npos;
         at = text.find("http", at + 4)) {
        if (at > 0) {
            // An undecodable character before "http" becomes U+FFFD, which is neither white space
            // nor in the set, so that candidate is skipped.
            const char32_t before = utf8::step_back(text, at).code_point.value_or(0xFFFD);
            if (!utf8::is_white_space(before) && !in(before, kBeforeAddress)) continue;
        }
        const std::string_view rest = text.substr(at);
        if (!rest.starts_with("http://") && !rest.starts_with("https://")) continue;
        std::size_t end = 0;
        // The address runs code point by code point to the first white space or ending character;
        // invalid bytes count as U+FFFD and so stay part of the address.
        while (end < rest.size()) {
            const utf8::Step step = utf8::step(rest, end);
            const char32_t c = step.code_point.value_or(0xFFFD);
            if (utf8::is_white_space(c) || in(c, kEndsAddress)) break;
            end += step.length;
        }
        found.emplace_back(clean_end(rest.substr(0, end)));
    }
    return found;
}

}  // namespace qov::google::events
