#pragma once
// Whether times of day read on a 12- or a 24-hour clock. The tray menu and the page follow the
// desktop's choice alike, so a meeting's time reads the same in both.
#include <optional>
#include <string_view>

namespace qov {

enum class Hours { TwentyFour, Twelve };

// From the desktop's clock-format setting ("12h" or "24h") where it has one, else from the
// locale's time format (a 12-hour one writes the hour as %I or %l, or is %r).
Hours hours_from(std::optional<std::string_view> clock_format, std::string_view locale_time_format);

}  // namespace qov
