#include "app/window_open.h"

#include <utility>

#include "base/log.h"

namespace qov::window {

namespace {
constexpr std::string_view kTarget = "qovmark::window";
}

bool may_invoke(std::string_view page) {
    return page.starts_with(kPageOrigin) && page.size() > kPageOrigin.size() &&
           page[kPageOrigin.size()] == '/';
}

Navigation navigation(std::string_view target, bool new_window, bool user_gesture) {
    if (!new_window && may_invoke(target)) return Navigation::Load;
    const bool link = target.starts_with("https://") || target.starts_with("http://") ||
                      target.starts_with("mailto:");
    return link && user_gesture ? Navigation::OpenInBrowser : Navigation::Refuse;
}

void open(QovmarkMac::MainThread& main, std::shared_ptr<Shower> shower, Pending& pending,
          Section section) {
    pending.set(section);
    auto posted = main.post([shower = std::move(shower), section] {
        if (auto shown = shower->show(section); !shown)
            log::warn(kTarget, "could not open the window",
                      {log::error(shown.error()), log::text("section", json_name(section))});
    });
    if (!posted)
        log::warn(kTarget, "could not reach the main thread",
                  {log::text("error", posted.error()), log::text("section", json_name(section))});
}

void Launches::handed_over() {
    std::function<void()> open;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            waiting_ = true;
            return;
        }
        open = open_;
    }
    open();
}

void Launches::ready(std::function<void()> open) {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        open_ = open;
        waiting = std::exchange(waiting_, false);
    }
    if (waiting) open();
}

}  // namespace qov::window
