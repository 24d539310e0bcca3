/*
 * Reads CLOCK_MONOTONIC as whole nanoseconds and hands out one shared clock object, built on its
 * first use.
 */
#include "QovmarkMac/host/capture_clock.h"

#include <time.h>

namespace QovmarkMac::host {

HostTime MonotonicClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return HostTime{static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
}

const HostClock& hostClock() {
    static const MonotonicClock clock;
    return clock;
}

}  // namespace QovmarkMac::host
