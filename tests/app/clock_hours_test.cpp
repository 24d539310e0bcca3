// The 12- or 24-hour clock: the desktop's setting first, the locale's time format else; and the
// tray menu's times on either.
#include "app/clock_hours.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "app/tray_view.h"
#include "testing/engine_support.h"
#include "testing/instants.h"

namespace qov {
namespace {

TEST(ClockHours, DesktopSettingThenLocale) {
    struct Case {
        std::optional<std::string_view> setting;
        std::string_view locale_format;
        Hours hours;
    };
    const Case cases[] = {
        {"12h", "%H:%M:%S", Hours::Twelve},   // the setting wins over the locale
        {"24h", "%r", Hours::TwentyFour},     // and the other way round
        {std::nullopt, "%r", Hours::Twelve},  // en_US
        {std::nullopt, "%I:%M:%S %p", Hours::Twelve},
        {std::nullopt, "%l:%M:%S %p %Z", Hours::Twelve},
        {std::nullopt, "%H:%M:%S", Hours::TwentyFour},  // C, de_DE
        {std::nullopt, "", Hours::TwentyFour},          // no locale to read
        {"", "%r", Hours::Twelve},                      // an empty setting says nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hours_from(c.setting, c.locale_format), c.hours)
            << (c.setting ? *c.setting : "(none)") << " " << c.locale_format;
    }
}

TEST(ClockHours, TrayTimesOnEitherClock) {
    const auto* berlin = date::locate_zone("Europe/Berlin");
    const auto morning = testing::meeting("m1", testing::at("2025-03-03T08:05:00Z"), "Standup");
    const auto evening = testing::meeting("m2", testing::at("2025-03-03T22:30:00Z"), "Late call");
    const auto midnight = testing::meeting("m3", testing::at("2025-03-03T23:00:00Z"), "Night");
    EXPECT_EQ(tray::meeting_label(morning, berlin, Hours::TwentyFour), "09:05  Standup");
    EXPECT_EQ(tray::meeting_label(morning, berlin, Hours::Twelve), "9:05 AM  Standup");
    EXPECT_EQ(tray::meeting_label(evening, berlin, Hours::Twelve), "11:30 PM  Late call");
    EXPECT_EQ(tray::meeting_label(midnight, berlin, Hours::Twelve), "12:00 AM  Night");
}

}  // namespace
}  // namespace qov
