#pragma once
// What the menu-bar item shows: a pure view of the status document, today's meetings, the
// readiness flag and the clock, and the comparison that keeps the menu from being rebuilt when
// only texts change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/clock_hours.h"
#include "base/time.h"
#include "core/meeting.h"
#include "engine/status.h"
#include "store/store.h"

namespace date {
class time_zone;
}

namespace qov::tray {

enum class Icon : std::uint8_t { Idle, Watching, Recording };

// What a menu entry does when chosen; the menu carries it by its name.
enum class MenuAction : std::uint8_t { SignIn, Setup, Upcoming, Recordings, Settings, Quit };
std::string_view name(MenuAction action);
std::optional<MenuAction> menu_action(std::string_view name);

namespace item {
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Action {
    MenuAction id;
    std::string label;
    std::optional<std::string> shortcut;
    bool operator==(const Action&) const = default;
};
struct Separator {
    bool operator==(const Separator&) const = default;
};
}  // namespace item

using Item = std::variant<item::Text, item::Action, item::Separator>;

struct TrayView {
    Icon icon = Icon::Idle;
    std::vector<Item> items;
    bool operator==(const TrayView&) const = default;
};

namespace change {
struct Unchanged {
    bool operator==(const Unchanged&) const = default;
};
struct Texts {
    std::vector<std::pair<std::size_t, std::string>> texts;  // position, new text
    bool operator==(const Texts&) const = default;
};
struct Rebuild {
    bool operator==(const Rebuild&) const = default;
};
}  // namespace change

using Change = std::variant<change::Unchanged, change::Texts, change::Rebuild>;

// Trimmed, "(No title)" when empty, every "&" doubled so that the menu shows it.
std::string menu_title(std::string_view title);
// "HH:MM  <title>" with the start in the local zone, on the desktop's clock.
std::string meeting_label(const Meeting& meeting, const date::time_zone* zone,
                          Hours hours = Hours::TwentyFour);
// "07:05" below an hour, "1:00:00" from an hour; 00:00 for a start in the future.
std::string elapsed(Instant started_at, Instant now);
std::string countdown(Instant start, Instant now);

TrayView view(const Status& status, const std::vector<Meeting>& meetings, bool ready, Instant now,
              const date::time_zone* zone, Hours hours = Hours::TwentyFour);

Change compare(const TrayView& displayed, const TrayView& next);

// The meetings of the local day that holds `now`, recorded ones included, by start and then id;
// none (logged) on a store error.
std::vector<Meeting> todays_meetings(Store& store, Instant now, const date::time_zone* zone);

// Readiness counts only while signed in.
bool signed_in(Account account);
// Whether the stored meetings still record: while signed in, and while the kept sign-in cannot
// be read (what was synced before stays); today's meetings are read only then.
bool records_meetings(const Status& status);

// The first line of the menu: the recording or account state, which a window without a tray
// shows as its subtitle.
std::string headline(const TrayView& view);

// Said wherever the account is shown while the kept sign-in cannot be read (a locked keyring,
// no Secret Service); the page says the same.
inline constexpr std::string_view kUnreadableHeadline = "Google sign-in cannot be read";

std::string diagnostic(const TrayView& view);

}  // namespace qov::tray
