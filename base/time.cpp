/*
 * Converts Instant, a signed 64-bit count of nanoseconds since the epoch, to and from RFC 3339
 * text in UTC. Formatting splits an instant into date, time of day and nanoseconds, writes the
 * base text, and adds a fraction and "Z". Parsing checks fixed positions, then an optional
 * fraction and an offset, and folds everything into nanoseconds, refusing values the count cannot
 * hold.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace qov::time {
namespace {

using namespace std::chrono;

struct Parts {
    year_month_day date;
    hh_mm_ss<nanoseconds> clock;
    std::int64_t subsecond;
};

// Works on whole seconds so that instants near the ends of the range cannot overflow.
Parts split(Instant t) {
    // Floor division by hand, since C++ truncates toward zero: count -1 gives secs 0 and sub -1,
    // adjusted to secs -1 and sub 999999999, which is 1969-12-31T23:59:59.999999999.
    std::int64_t count = t.time_since_epoch().count();
    std::int64_t secs = count / 1'000'000'000;
    std::int64_t sub = count % 1'000'000'000;
    if (sub < 0) {
        sub += 1'000'000'000;
        secs -= 1;
    }
    sys_seconds whole{seconds{secs}};
    // Flooring to whole days puts a time before the epoch on the previous day with a time of day
    // that is never negative.
    auto day = floor<days>(whole);
    return {year_month_day{day}, hh_mm_ss<nanoseconds>{whole - day}, sub};
}

std::string base_text(const Parts& p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(p.date.year()),
                  static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                  static_cast<int>(p.clock.hours().count()),
                  static_cast<int>(p.clock.minutes().count()),
                  static_cast<int>(p.clock.seconds().count()));
    return buf;
}

std::string fraction(std::int64_t nanos, int digits) {
    char buf[16];
    // Zero padding keeps the leading places when the digits are cut: 5000000 ns is "005000000",
    // and 3 digits give ".005"; digits is never more than 9.
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
    // Appended, not "." + a temporary, which GCC 12 wrongly warns of as an overlapping copy.
    std::string out = ".";
    out.append(buf, static_cast<std::size_t>(digits));
    return out;
}

constexpr std::string_view kRange = "outside the supported range 1677-09-22 to 2262-04-11";

TimeError bad(std::string_view text, std::string_view why) {
    return TimeError{"invalid RFC 3339 time \"" + std::string(text) + "\": " + std::string(why)};
}

// Accepts exactly n ASCII digits at `at`; a string too short or any other character gives false,
// with out left partly filled.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string to_json_text(Instant t) {
    Parts p = split(t);
    std::string out = base_text(p);
    if (p.subsecond != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120",
        // and 120500000 gives ".120500"; a zero fraction is left out entirely.
        int width = p.subsecond % 1'000'000 == 0 ? 3 : p.subsecond % 1'000 == 0 ? 6 : 9;
        out += fraction(p.subsecond, width);
    }
    return out + "Z";
}

std::string to_db_text(Instant t) {
    return to_text_fixed(t, 9);
}

std::string to_text_fixed(Instant t, int width) {
    Parts p = split(t);
    std::string out = base_text(p);
    // Widths above 9 act as 9, and zero or below add no fraction; the digits are cut, not rounded,
    // so width 2 on 999999999 gives ".99".
    if (width > 0) out += fraction(p.subsecond, width > 9 ? 9 : width);
    return out + "Z";
}

std::expected<Instant, TimeError> parse(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The size checks come before any indexing: digits itself checks the first four characters,
    // and the check for 19 characters guards every fixed position after them.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec)) {
        return std::unexpected(bad(s, "expected YYYY-MM-DDTHH:MM:SS"));
    }
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Rejects dates such as 2023-02-30 or month 13.
    if (!date.ok()) return std::unexpected(bad(s, "no such date"));
    if (h > 23 || mi > 59) return std::unexpected(bad(s, "no such time of day"));
    if (sec == 60) return std::unexpected(bad(s, "leap seconds are not supported"));
    if (sec > 59) return std::unexpected(bad(s, "no such time of day"));

    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        std::size_t first = at;
        // The first fraction digit counts 100000000 ns and each next one a tenth of that: ".5" is
        // 500000000 and ".000000001" is 1.
        std::int64_t scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            nanos += (s[at] - '0') * scale;  // digits beyond nanoseconds are dropped
            scale /= 10;
            ++at;
        }
        if (at == first) return std::unexpected(bad(s, "empty fraction of a second"));
    }

    int offset_minutes = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh = 0, om = 0;
        // Only the form ±HH:MM is accepted; the check on at + 3 comes before s[at + 3] is read.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
            !digits(s, at + 4, 2, om))
            return std::unexpected(bad(s, "malformed offset"));
        if (oh > 23 || om > 59) return std::unexpected(bad(s, "malformed offset"));
        // Negative offsets count the other way, and the offset is subtracted below: 12:00+02:30
        // gives 150 minutes, which makes it 09:30 UTC.
        offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::unexpected(bad(s, "missing offset"));
    }
    if (at != s.size()) return std::unexpected(bad(s, "trailing text"));

    // Whole seconds fit easily in 64 bits; only the nanosecond count can overflow.
    std::int64_t secs = sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600LL +
                        mi * 60LL + sec - offset_minutes * 60LL;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Bounding secs by the limits divided by 10^9 keeps secs × 10^9 inside int64, and the check
    // below makes sure the added nanoseconds fit as well.
    if (secs > kMax / 1'000'000'000LL || secs < kMin / 1'000'000'000LL)
        return std::unexpected(bad(s, kRange));
    std::int64_t total = secs * 1'000'000'000LL;
    if (total > kMax - nanos) return std::unexpected(bad(s, kRange));
    return Instant{nanoseconds{total + nanos}};
}

}  // namespace qov::time
