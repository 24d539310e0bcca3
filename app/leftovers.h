#pragma once
// Temporary recordings that a crash left before any session named them.
#include <date/tz.h>

#include <filesystem>

#include "base/time.h"
#include "store/store.h"

namespace qov::leftovers {

// Runs at start, before any capture: a temporary recording in the folder that no stored session
// names goes to the one session that was starting a capture when there is just one such file,
// and is otherwise moved to a visible "(incomplete)" name beside the others, never replacing a
// file; an empty one is removed. The recovery that follows then catalogues it. `zone` (null is
// UTC) dates the visible name.
void claim(Store& store, const std::filesystem::path& recordings, Instant now,
           const date::time_zone* zone);

}  // namespace qov::leftovers
