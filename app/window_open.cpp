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

void Launches::handed_over(std::string activation_token) {
    Open open;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            waiting_ = true;
            token_ = std::move(activation_token);
            return;
        }
        open = open_;
    }
    open(std::move(activation_token));
}

void Launches::ready(Open open) {
    bool waiting = false;
    std::string token;
    {
        std::lock_guard lock(mutex_);
        open_ = open;
        waiting = std::exchange(waiting_, false);
        token = std::exchange(token_, {});
    }
    if (waiting) open(std::move(token));
}

}  // namespace qov::window
