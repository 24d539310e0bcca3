#include "core/origin.h"

#include <date/tz.h>

#include <cstdio>

namespace qov {

std::string_view title_of(meeting::Platform platform) {
    switch (platform) {
        case meeting::Platform::Zoom:
            return "Zoom call";
        case meeting::Platform::Meet:
            return "Meet call";
        case meeting::Platform::Slack:
            return "Slack huddle";
    }
    return "Zoom call";
}

Unscheduled Unscheduled::make(meeting::Platform platform, Instant at, const date::time_zone* zone) {
    using namespace std::chrono;
    const auto local = zone->to_local(floor<seconds>(at));
    const auto since_midnight = local - floor<days>(local);
    const auto clock = hh_mm_ss<seconds>{since_midnight};
    char hh_mm[8];
    std::snprintf(hh_mm, sizeof hh_mm, "%02d:%02d", static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()));
    return Unscheduled{std::string(title_of(platform)) + " " + hh_mm, at, platform};
}

SessionId SessionOrigin::id() const {
    if (const auto* m = std::get_if<Meeting>(&value)) return session_id::Scheduled{m->id};
    const auto& u = std::get<Unscheduled>(value);
    return session_id::Unscheduled{u.platform, u.started_at};
}

}  // namespace qov
