#pragma once
// The menu refresher: a thread that keeps the menu-bar item in step with the status document,
// rebuilding the menu only when its shape changes and otherwise setting texts in place.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "app/tray_view.h"
#include "base/channel.h"
#include "base/thread.h"
#include "engine/bounded.h"
#include "engine/platform.h"
#include "engine/sessions.h"
#include "engine/shell.h"
#include "engine/status.h"

namespace qov::tray {

// The status item as the shell shows it; calls come from the refresher's thread and the shell
// carries them to its main thread.
class Menu {
  public:
    virtual ~Menu() = default;
    // Replaces the menu and the icon; the entries are kept by position.
    virtual std::expected<void, Message> show(const TrayView& view) = 0;
    // The text of the entry at `position` of the view last shown.
    virtual std::expected<void, Message> set_text(std::size_t position, std::string_view text) = 0;
};

// The slot of the refresher's permission query: one at a time.
inline BoundedCall PERMISSIONS;

struct Refresher {
    Refresher(StatusHandle status_handle, Store connection, std::shared_ptr<Menu> status_item,
              std::shared_ptr<platform::Platform> platform_layer,
              std::shared_ptr<const sessions::Clock> time = sessions::system_clock(),
              BoundedCall* permission_slot = &PERMISSIONS)
        : status(std::move(status_handle)),
          store(std::move(connection)),
          menu(std::move(status_item)),
          platform(std::move(platform_layer)),
          clock(std::move(time)),
          slot(permission_slot) {}

    StatusHandle status;
    Store store;
    std::shared_ptr<Menu> menu;
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<const sessions::Clock> clock;
    BoundedCall* slot;
    std::chrono::nanoseconds permission_wait = std::chrono::seconds(2);
    Hours hours = Hours::TwentyFour;  // the desktop's clock, for the times of day

    // The cache.
    bool ready = false;
    std::vector<Meeting> meetings;
    std::optional<std::chrono::steady_clock::time_point> filled;
    std::optional<TrayView> displayed;

    // One pass; the wait before the next: 1 s while recording, else 30 s.
    std::chrono::seconds pass();
    // Passes until every sender of the wake queue is gone; a message invalidates the cache.
    void run(Receiver<shell::MenuWake> wake);
};

// Starts the refresher's thread.
std::expected<void, ThreadStartError> start(Refresher refresher, Receiver<shell::MenuWake> wake);

}  // namespace qov::tray
