#pragma once
// How long ago this process was started, by the kernel's own record of its start: the program's
// start-up figures count the loader and static initialisers too.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qov::launch_clock {

// The start time in clock ticks since boot, read from the text of /proc/<pid>/stat; none when
// the text is not a stat line.
std::optional<std::uint64_t> start_ticks(std::string_view stat);

// Milliseconds from the start of this process to now, on the boot clock; none when unknown.
std::optional<std::int64_t> since_launch_ms();

}  // namespace qov::launch_clock
