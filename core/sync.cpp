#include "core/sync.h"

namespace qov {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kJump = seconds(120);
constexpr auto kAfterSuccess = seconds(900);
constexpr auto kAfterFailure = seconds(60);

}  // namespace

bool SyncClock::tick(Instant now) {
    auto gap = now - last_tick;
    last_tick = now;
    if (gap > kJump) return true;
    return now >= next_due;
}

void SyncClock::finished(Instant now, bool succeeded) {
    if (succeeded) {
        last_synced = now;
        next_due = now + kAfterSuccess;
    } else {
        next_due = now + kAfterFailure;
    }
}

TimeRange sync_range(Instant now) {
    // Both ends are whole UTC midnights three days apart, so the range is never empty.
    return TimeRange{TimeRange::day_of_utc(now - hours(24)).start,
                     TimeRange::day_of_utc(now + hours(24)).end};
}

}  // namespace qov
