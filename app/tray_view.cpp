#include "app/tray_view.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/log.h"
#include "base/utf8.h"

namespace qov::tray {

namespace {

constexpr std::string_view kViewTarget = "qovmark::tray";

// "09:05" on a 24-hour clock, "9:05 AM" on a 12-hour one.
std::string hh_mm(Instant at, const date::time_zone* zone, Hours hours) {
    const auto local = date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(at));
    if (hours == Hours::TwentyFour) return date::format("%H:%M", local);
    std::string text = date::format("%I:%M %p", local);
    if (text.starts_with('0')) text.erase(0, 1);
    return text;
}

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // toward zero
}

item::Text text(std::string t) {
    return item::Text{std::move(t)};
}

void next_line(const activity_view::Idle& idle, const date::time_zone* zone, Hours hours,
               std::vector<Item>& items) {
    if (!idle.next) return;
    items.push_back(text("Next: " + menu_title(idle.next->meeting.title) + ", watching from " +
                         hh_mm(idle.next->opens_at, zone, hours)));
}

void idle_lines(const Status& status, const activity_view::Idle& idle,
                const std::vector<Meeting>& meetings, const date::time_zone* zone, Hours hours,
                std::vector<Item>& items) {
    switch (status.account) {
        case Account::NotConfigured:
            items.push_back(text("Google sign-in not configured"));
            return;
        case Account::SignedOut:
            if (status.token_unreadable) {
                // Signed out only because the kept sign-in cannot be read: what was synced
                // before is still in the store, and still records.
                items.push_back(text(std::string(kUnreadableHeadline)));
                items.push_back(text("Meetings synced before still record"));
                next_line(idle, zone, hours, items);
                items.push_back(
                    item::Action{MenuAction::SignIn, "Sign In to Google\u2026", std::nullopt});
                return;
            }
            items.push_back(text("Not signed in"));
            items.push_back(
                item::Action{MenuAction::SignIn, "Sign In to Google\u2026", std::nullopt});
            return;
        case Account::SigningIn:
            items.push_back(text("Finish signing in to Google in your browser"));
            return;
        case Account::SignedIn:
        case Account::SignInAgain:
        case Account::SigningInAgain:
            items.push_back(text("Idle"));
            if (idle.next) {
                next_line(idle, zone, hours, items);
            } else if (meetings.empty()) {
                items.push_back(text("No meetings today"));
            }
            return;
    }
}

// The one table of the actions' names, in the enumeration's order.
constexpr std::array<std::pair<MenuAction, std::string_view>, 6> kMenuActions{{
    {MenuAction::SignIn, "sign-in"},
    {MenuAction::Setup, "setup"},
    {MenuAction::Upcoming, "upcoming"},
    {MenuAction::Recordings, "recordings"},
    {MenuAction::Settings, "settings"},
    {MenuAction::Quit, "quit"},
}};

}  // namespace

std::string_view name(MenuAction action) {
    return kMenuActions[static_cast<std::size_t>(action)].second;
}

std::optional<MenuAction> menu_action(std::string_view name) {
    for (const auto& [action, text] : kMenuActions)
        if (text == name) return action;
    return std::nullopt;
}

std::string menu_title(std::string_view title) {
    std::string trimmed(utf8::trim(title));
    if (trimmed.empty()) return "(No title)";
    std::string out;
    for (char c : trimmed) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::string meeting_label(const Meeting& meeting, const date::time_zone* zone, Hours hours) {
    return hh_mm(meeting.range.start, zone, hours) + "  " + menu_title(meeting.title);
}

std::string elapsed(Instant started_at, Instant now) {
    const std::int64_t e = std::max<std::int64_t>(0, whole_seconds(now - started_at));
    char buffer[48];
    if (e < 3600)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(e / 60),
                      static_cast<long long>(e % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(e / 3600),
                      static_cast<long long>(e / 60 % 60), static_cast<long long>(e % 60));
    return buffer;
}

std::string countdown(Instant start, Instant now) {
    const std::int64_t d = whole_seconds(start - now);
    if (d >= 60) return "Starts in " + std::to_string(d / 60) + " min";
    if (d <= -60) return "Started " + std::to_string(-d / 60) + " min ago";
    return "Starting now";
}

std::string headline(const TrayView& view) {
    for (const auto& item : view.items)
        if (const auto* t = std::get_if<item::Text>(&item)) return t->text;
    return "";
}

bool records_meetings(const Status& status) {
    return signed_in(status.account) ||
           (status.account == Account::SignedOut && status.token_unreadable.has_value());
}

bool signed_in(Account account) {
    return account == Account::SignedIn || account == Account::SignInAgain ||
           account == Account::SigningInAgain;
}

namespace {

// "Not keeping up: 12 s picture · 2 s sound lost", as the window says it; none while nothing is.
std::optional<std::string> losing_text(const std::vector<LiveView>& live) {
    for (const LiveView& entry : live) {
        if (!entry.started_at || !entry.lost.any()) continue;
        std::string parts;
        auto add = [&](std::chrono::milliseconds ms, std::string_view what) {
            if (ms.count() <= 0) return;
            if (!parts.empty()) parts += " \u00b7 ";
            parts += std::to_string(shown_seconds(ms)) + " s " + std::string(what);
        };
        add(entry.lost.picture, "picture");
        add(entry.lost.sound, "sound");
        return "Not keeping up: " + parts + " lost";
    }
    return std::nullopt;
}

}  // namespace

TrayView view(const Status& status, const std::vector<Meeting>& meetings, bool ready, Instant now,
              const date::time_zone* zone, Hours hours) {
    TrayView out;
    auto& items = out.items;
    std::visit(
        [&](const auto& activity) {
            using A = std::decay_t<decltype(activity)>;
            if constexpr (std::is_same_v<A, activity_view::Recording>) {
                out.icon = Icon::Recording;
                items.push_back(text("Recording " + menu_title(activity.session.title)));
                items.push_back(
                    text(elapsed(activity.started_at, now) + " \u00b7 " +
                         std::string(meeting::diagnostic_name(activity.session.platform))));
                if (auto losing = losing_text(status.live)) items.push_back(text(*losing));
            } else if constexpr (std::is_same_v<A, activity_view::Saving>) {
                out.icon = Icon::Recording;
                items.push_back(text("Saving " + menu_title(activity.session.title)));
            } else if constexpr (std::is_same_v<A, activity_view::Failed>) {
                // The call goes on unrecorded: say so, and why, rather than "Idle".
                out.icon = Icon::Idle;
                items.push_back(text("Not recording " + menu_title(activity.session.title)));
                std::string reason = activity.reason;
                if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] -= 'a' - 'A';
                items.push_back(text(menu_title(reason)));
            } else if constexpr (std::is_same_v<A, activity_view::Watching>) {
                out.icon = Icon::Watching;
                items.push_back(text("Watching for " + menu_title(activity.meeting.title)));
                items.push_back(
                    text(countdown(activity.meeting.start, now) + " \u00b7 records when you join " +
                         std::string(meeting::diagnostic_name(activity.meeting.platform))));
            } else {
                out.icon = Icon::Idle;
                idle_lines(status, activity, meetings, zone, hours, items);
            }
        },
        status.activity);
    if (status.quit_unguarded) {
        items.push_back(item::Separator{});
        items.push_back(text("Quit may not save recordings"));
    }
    if (!ready && status.account != Account::NotConfigured) {
        items.push_back(item::Separator{});
        items.push_back(item::Action{MenuAction::Setup, "Finish Setup\u2026", std::nullopt});
    }
    if (!meetings.empty()) {
        items.push_back(item::Separator{});
        items.push_back(text("Today"));
        for (const Meeting& m : meetings) items.push_back(text(meeting_label(m, zone, hours)));
    }
    items.push_back(item::Separator{});
    items.push_back(item::Action{MenuAction::Upcoming, "Upcoming\u2026", std::nullopt});
    items.push_back(item::Action{MenuAction::Recordings, "Recordings\u2026", "CmdOrCtrl+R"});
    items.push_back(item::Action{MenuAction::Settings, "Settings\u2026", "CmdOrCtrl+Comma"});
    items.push_back(item::Separator{});
    items.push_back(item::Action{MenuAction::Quit, "Quit Qovmark", "CmdOrCtrl+Q"});
    return out;
}

Change compare(const TrayView& displayed, const TrayView& next) {
    if (displayed.icon != next.icon || displayed.items.size() != next.items.size())
        return change::Rebuild{};
    if (displayed.items == next.items) return change::Unchanged{};
    change::Texts texts;
    for (std::size_t i = 0; i < next.items.size(); ++i) {
        const Item& a = displayed.items[i];
        const Item& b = next.items[i];
        if (a.index() != b.index()) return change::Rebuild{};
        if (const auto* ta = std::get_if<item::Text>(&a)) {
            const auto& tb = std::get<item::Text>(b);
            if (ta->text != tb.text) texts.texts.emplace_back(i, tb.text);
        } else if (const auto* aa = std::get_if<item::Action>(&a)) {
            const auto& ab = std::get<item::Action>(b);
            if (aa->id != ab.id || aa->shortcut != ab.shortcut) return change::Rebuild{};
            if (aa->label != ab.label) texts.texts.emplace_back(i, ab.label);
        }
    }
    return texts;
}

std::vector<Meeting> todays_meetings(Store& store, Instant now, const date::time_zone* zone) {
    // The whole day, recorded meetings included: the Upcoming page alone lists what is to come.
    auto meetings = store.meetings(TimeRange::day_of(now, zone));
    if (!meetings) {
        log::warn(kViewTarget, "could not read today's meetings", {log::error(meetings.error())});
        return {};
    }
    std::stable_sort(meetings->begin(), meetings->end(), [](const Meeting& a, const Meeting& b) {
        if (a.range.start != b.range.start) return a.range.start < b.range.start;
        return a.id.text() < b.id.text();
    });
    return std::move(*meetings);
}

std::string diagnostic(const TrayView& view) {
    static constexpr std::string_view kIcons[] = {"Idle", "Watching", "Recording"};
    std::string out =
        "TrayView { icon: " + std::string(kIcons[static_cast<int>(view.icon)]) + ", items: [";
    for (std::size_t i = 0; i < view.items.size(); ++i) {
        if (i > 0) out += ", ";
        std::visit(
            [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<I, item::Text>)
                    out += "Text(\"" + it.text + "\")";
                else if constexpr (std::is_same_v<I, item::Action>)
                    out += "Action(" + std::string(name(it.id)) + ")";
                else
                    out += "Separator";
            },
            view.items[i]);
    }
    return out + "] }";
}

}  // namespace qov::tray
