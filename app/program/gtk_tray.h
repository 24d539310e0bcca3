#pragma once
// The menu-bar item as an Ayatana application indicator with a GTK menu; every change is carried
// to the main thread, and the refresher waits for it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "app/tray.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace qov::program {

// The three icons as 36 × 36 PNG files named "<name>.png" in `folder`: "qovmark-idle",
// "qovmark-watching", "qovmark-recording".
std::expected<void, Message> write_icons(const std::filesystem::path& folder);
// The program's icon in the application list, as a PNG file.
std::expected<void, Message> write_app_icon(const std::filesystem::path& file);
std::string icon_name(tray::Icon icon);

// Whether a status-notifier host shows menu-bar items on this session: GNOME shows none
// without its extension.
bool status_notifier_host();
// Whether the item shows anywhere: a status-notifier host, or on X11 an XEmbed tray, which
// shows the indicator's fallback icon. Where none does, the window carries the menu and opens at
// every start.
bool tray_shown();
// Whether an XEmbed system tray manages the X11 display's default screen; never on Wayland.
bool xembed_tray();
// Keeps GDK from seeing the XEmbed tray's mapping of the icon's window as a thaw it did not
// freeze (see xembed_tray.cpp). Before the icon's window is first mapped; once is enough.
void pair_icon_maps();

class GtkTray final : public tray::Menu {
  public:
    using OnMenu = std::function<void(tray::MenuAction action)>;

    // Main thread: the item "main" with the Idle icon and a menu of one Quit entry.
    static std::expected<std::shared_ptr<GtkTray>, Message> create(
        std::shared_ptr<QovmarkMac::host::GlibMainThread> main, const std::filesystem::path& icons,
        OnMenu on_menu);
    ~GtkTray() override;

    std::expected<void, Message> show(const tray::TrayView& view) override;
    std::expected<void, Message> set_text(std::size_t position, std::string_view text) override;

    void chosen(tray::MenuAction action) { on_menu_(action); }

    // Main thread: the last view's entries as a new popover of `button`, for a window that carries
    // them. A popover lies inside the window: on Wayland it opens without the pointer event a
    // menu needs to grab the seat, so a key press or an assistive technology opens it too.
    GtkWidget* window_menu(GtkWidget* button);
    // Main thread: `state` gets the view's first line (the recording state) now and on each change.
    void on_state(std::function<void(const std::string&)> state);

  private:
    GtkTray(std::shared_ptr<QovmarkMac::host::GlibMainThread> main, OnMenu on_menu)
        : main_(std::move(main)), on_menu_(std::move(on_menu)) {}
    std::expected<void, Message> on_main(std::function<std::expected<void, Message>()> work);
    void build(const tray::TrayView& view);
    GtkWidget* make_menu(const tray::TrayView& view, std::vector<GtkWidget*>& entries);
    void changed();

    std::shared_ptr<QovmarkMac::host::GlibMainThread> main_;
    OnMenu on_menu_;
    AppIndicator* indicator_ = nullptr;  // main thread, as are the entries
    std::vector<GtkWidget*> entries_;    // by position; none for a separator
    tray::TrayView view_;                // as last shown
    std::function<void(const std::string&)> state_;
};

}  // namespace qov::program
