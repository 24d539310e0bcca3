#include "app/tray.h"

#include "base/log.h"
#include "base/thread.h"
#include "core/setup.h"

namespace qov::tray {

namespace {
constexpr std::string_view kTarget = "qovmark::tray";
constexpr auto kRefill = std::chrono::seconds(30);
}  // namespace

std::chrono::seconds Refresher::pass() {
    const Status copy = status.snapshot();  // a poisoned handle throws and ends the thread
    const auto steady = clock->steady();
    if (!filled || steady - *filled >= kRefill) {
        auto rows = slot->within(permission_wait, [p = platform] { return p->permissions(); });
        if (rows) ready = Readiness{signed_in(copy.account), std::move(*rows)}.complete();
        meetings = records_meetings(copy) ? todays_meetings(store, clock->utc(), clock->zone())
                                          : std::vector<Meeting>{};
        filled = steady;
    }
    TrayView next = view(copy, meetings, ready, clock->utc(), clock->zone(), hours);
    const Change change = displayed ? compare(*displayed, next) : Change{change::Rebuild{}};
    if (const auto* texts = std::get_if<change::Texts>(&change)) {
        for (const auto& [position, text] : texts->texts) {
            if (auto set = menu->set_text(position, text); !set)
                log::warn(kTarget, "could not update a tray item", {log::error(set.error())});
        }
        displayed = std::move(next);
    } else if (std::holds_alternative<change::Rebuild>(change)) {
        if (auto shown = menu->show(next); shown) {
            log::debug(kTarget, "tray menu rebuilt", {log::raw("view", diagnostic(next))});
            displayed = std::move(next);
        } else {
            log::warn(kTarget, "could not update the tray menu", {log::error(shown.error())});
        }
    }
    const bool recording = std::holds_alternative<activity_view::Recording>(copy.activity);
    return recording ? std::chrono::seconds(1) : std::chrono::seconds(30);
}

void Refresher::run(Receiver<shell::MenuWake> wake) {
    while (true) {
        const auto wait = pass();
        auto message = wake.recv_until(std::chrono::steady_clock::now() + wait);
        if (message) {
            filled.reset();
            while (wake.try_recv()) {
            }
        } else if (message.error() == RecvError::Disconnected) {
            return;
        }
    }
}

std::expected<void, ThreadStartError> start(Refresher refresher, Receiver<shell::MenuWake> wake) {
    return start_detached("qov-menu",
                          [refresher = std::move(refresher), wake = std::move(wake)]() mutable {
                              refresher.run(std::move(wake));
                          });
}

}  // namespace qov::tray
