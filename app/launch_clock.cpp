#include "app/launch_clock.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace qov::launch_clock {

std::optional<std::uint64_t> start_ticks(std::string_view stat) {
    // The command name is in parentheses and may hold spaces and ")": fields count from the
    // last ")". The start time is field 22, the 20th after the name.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 0; field < 20; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest = rest.substr(start);
        if (field == 19) break;
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest = rest.substr(end);
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\n'))
        return std::nullopt;
    return ticks;
}

std::optional<std::int64_t> since_launch_ms() {
    std::ifstream file("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto ticks = start_ticks(text);
    const long hz = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (!ticks || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    // The kernel counts a process's start on the boot clock, suspends included.
    const auto started_ms =
        static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(hz));
    const std::int64_t now_ms = std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
    return now_ms - started_ms;
}

}  // namespace qov::launch_clock
