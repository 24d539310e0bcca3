#pragma once
// Temporary recordings that a crash left before any session named them.
#include <date/tz.h>

#include <filesystem>

#include "base/time.h"
#include "store/store.h"

namespace qov::leftovers {

// Runs at start, before any capture: a temporary recording that a stored session was recording
// or saving gets the visible "(incomplete)" name of its capture, and the session fails with it,
// its reason telling the seconds of sound and pictures the file kept, its loss what the file
// lacks of the time up to its last write. A temporary recording that no stored session names goes
// the same way to the one session that was starting a capture when there is just one such file,
// and is otherwise moved to a visible "(incomplete)" name beside the others, never replacing a
// file; an empty one is removed. The store then catalogues it. `zone` (null is UTC) dates the
// visible names.
void claim(Store& store, const std::filesystem::path& recordings, Instant now,
           const date::time_zone* zone);

}  // namespace qov::leftovers
