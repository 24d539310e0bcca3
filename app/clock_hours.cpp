#include "app/clock_hours.h"

namespace qov {

Hours hours_from(std::optional<std::string_view> clock_format,
                 std::string_view locale_time_format) {
    if (clock_format == "12h") return Hours::Twelve;
    if (clock_format == "24h") return Hours::TwentyFour;
    for (std::string_view twelve : {"%I", "%l", "%r"}) {
        if (locale_time_format.find(twelve) != std::string_view::npos) return Hours::Twelve;
    }
    return Hours::TwentyFour;
}

}  // namespace qov
