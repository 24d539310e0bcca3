#pragma once
// Instants written as RFC 3339 text, as the tests' fixtures give them, or as a UTC day and a time
// of that day.
#include <chrono>

#include "base/time.h"

namespace qov::testing {

inline Instant at(const char* text) {
    return *time::parse(text);
}

inline Instant utc(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight = {}) {
    return Instant{day} + since_midnight;
}

}  // namespace qov::testing
