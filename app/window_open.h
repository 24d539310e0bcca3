#pragma once
// Opening the main window from any thread: the section is left pending for the page, and the
// showing is posted to the main thread without waiting for it.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "QovmarkMac/main_thread.h"
#include "app/window_section.h"
#include "base/error.h"

namespace qov::window {

// The shell's side, on the main thread: when the window exists, "navigate" then unminimise,
// show and focus; otherwise create it on the entry page.
class Shower {
  public:
    virtual ~Shower() = default;
    virtual std::expected<void, Message> show(Section section) = 0;
};

// The origin the asset table is served from.
inline constexpr std::string_view kPageOrigin = "qovmark://localhost";

// Whether a page at this address may run commands: only the asset table's.
bool may_invoke(std::string_view page);

enum class Navigation { Load, Refuse, OpenInBrowser };

// Where the window may go: only to the asset table's pages; a link the user follows elsewhere
// (web or mail) opens in the user's browser, anything else is refused.
Navigation navigation(std::string_view target, bool new_window, bool user_gesture);

void open(QovmarkMac::MainThread& main, std::shared_ptr<Shower> shower, Pending& pending,
          Section section);

// A second launch hands over from the moment the guard listens, before the window can open:
// one that arrives during start-up is remembered and opens the window once start-up has done.
class Launches {
  public:
    // The launch's activation token (empty: none), which `open` gets.
    using Open = std::function<void(std::string activation_token)>;
    // The guard's thread: opens at once after `ready`, else remembers, with the latest token.
    void handed_over(std::string activation_token = {});
    // Start-up's end: `open` serves the remembered hand-over, if any, and every later one.
    void ready(Open open);

  private:
    std::mutex mutex_;
    Open open_;
    bool waiting_ = false;
    std::string token_;  // of the launch that waits
};

}  // namespace qov::window
