#pragma once
// The web-view shell on GTK 3 and WebKitGTK: the one main window with the interface served from
// the asset table, commands from the page through a script message handler with replies,
// events by script evaluation, and the run loop's exit decisions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "app/command_runner.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/window_open.h"
#include "engine/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qov::program {

struct WebEngine;
class GtkTray;

inline constexpr std::string_view kScheme = "qovmark";

class GtkApp final : public shell::Shell,
                     public window::Shower,
                     public std::enable_shared_from_this<GtkApp> {
  public:
    GtkApp(config::Config config, std::shared_ptr<QovmarkMac::host::GlibMainThread> main);
    ~GtkApp() override;

    // --- shell::Shell, any thread ---
    std::expected<void, Message> emit(std::string_view event, const json::Value& payload) override;
    bool window_exists(std::string_view label) override;
    bool request_restart() override;
    void restart_process() override;

    // --- window::Shower, main thread ---
    std::expected<void, Message> show(window::Section section) override;

    // --- main thread ---
    // The run loop's exit request: none from a closing window, a code from Quit.
    void request_exit(std::optional<int> code);
    // Over the next seconds, while no window is open: hands back to the system what the engine's
    // load or its last window left (see give_back_engine_memory).
    void give_back_memory_soon();
    // From the thread that loaded the engine, once done: give_back_memory_soon on this thread. Not
    // sooner, as a load still under way writes to pages that look unwritten until it has.
    void engine_loaded();
    // Leaves the run loop now.
    void exit_now();
    bool relaunch_requested() const { return relaunch_; }

    // Any thread: opens the window on `section`, leaving the section pending.
    void open(window::Section section);
    // Any thread: `open` for a launch whose launcher gave an activation token (a Wayland
    // compositor's) or a startup id (an X11 one), with which the window may take the focus.
    void open_activated(window::Section section, std::string token);

    // Start-up hands these over once they exist.
    void set_commands(std::shared_ptr<const commands::Context> context);
    void set_opener(std::function<void(std::string)> open_link) {
        open_link_ = std::move(open_link);
    }
    void set_media_origin(std::string origin);
    // The name the page gives the browser whose tabs detection reads ("Chromium"), asked each
    // time a window opens; none when no browser is installed.
    void set_browser_name(std::function<std::optional<std::string>()> browser_name) {
        browser_name_ = std::move(browser_name);
    }
    // Main thread: where no tray host shows the menu-bar item (GNOME without its extension),
    // each window carries the tray's menu behind a button in its title bar, and the tray's
    // first line, the recording state, as its subtitle.
    void carry_menu(const std::shared_ptr<GtkTray>& tray);
    void pop_up_menu(GtkWidget* button);
    // Main thread: the window's keys. F10 opens the carried menu, Ctrl+Q quits as the menu's
    // Quit does, Ctrl+W closes the window.
    bool key(unsigned key, unsigned modifiers);
    // Main thread: every key the window is given (a GdkEventKey), before the focused widget sees
    // it; true to drop it.
    bool window_key(GtkWidget* window, void* key_event);
    // Main thread: the page's web process ended, by a crash or for lack of memory (`reason`, the
    // engine's), and left a dead picture.
    void web_process_ended(int reason);

    const config::Config& config() const { return config_; }
    std::shared_ptr<QovmarkMac::host::GlibMainThread> main_thread() const { return main_; }
    std::shared_ptr<window::Pending> pending() const { return pending_; }

    // For the signal handlers.
    void invoke(std::string message_json, void* reply, void* js_context);
    void serve(void* request);
    bool decide(void* decision, int type);
    void start_dragging();
    // The page's first frame, or its first content, is on screen, `page_ms` after the page's
    // navigation began.
    void painted(bool content, std::int64_t page_ms);
    void window_destroyed();
    // Loaded with the first window: only the view's signals use it.
    const WebEngine& web() const { return *web_; }

  private:
    std::shared_ptr<const commands::Context> commands() const;
    std::expected<void, Message> create_window();
    void carry_menu_bar();
    void take_activation();
    void load_page();
    // Counts the window's `object` until it is finalized; the last of a closed window's logs that
    // the window is released.
    void watch_release(void* object);
    void window_object_released();

    config::Config config_;
    std::shared_ptr<QovmarkMac::host::GlibMainThread> main_;
    std::shared_ptr<window::Pending> pending_ = std::make_shared<window::Pending>();
    const WebEngine* web_ = nullptr;  // main thread
    WebKitWebContext* web_context_ = nullptr;
    GtkWidget* window_ = nullptr;  // main thread
    WebKitWebView* view_ = nullptr;
    GtkWidget* header_ = nullptr;  // main thread, the four: with no tray host only
    GtkWidget* menu_ = nullptr;
    GtkWidget* menu_button_ = nullptr;
    std::weak_ptr<GtkTray> tray_;
    std::string state_;
    std::string activation_;  // main thread: the token the next showing uses
    std::vector<std::chrono::steady_clock::time_point> web_ends_;  // main thread, the last few
    struct LastKey {
        std::uint32_t time = 0;
        std::uint16_t code = 0;
        bool operator==(const LastKey&) const = default;
    };
    LastKey last_tab_;  // main thread: the last Tab the window was given
    std::atomic<bool> window_open_{false};
    std::atomic<bool> relaunch_{false};
    bool painted_ = false;  // main thread, the four
    bool content_painted_ = false;
    bool window_painted_ = false;  // this window's first frame
    // Main thread: the closed windows' window, web view and engine context not yet finalized.
    int window_objects_ = 0;
    std::chrono::steady_clock::time_point opened_at_;
    // The program's path at start: after an update has swapped the bundle it names the new
    // program, while /proc/self/exe still names the removed one.
    std::filesystem::path program_;
    std::function<void(std::string)> open_link_;
    std::function<std::optional<std::string>()> browser_name_;

    commands::Runner runner_;  // the page's commands

    mutable std::mutex mutex_;  // the two below
    std::shared_ptr<const commands::Context> commands_;
    std::string media_origin_;
};

}  // namespace qov::program
