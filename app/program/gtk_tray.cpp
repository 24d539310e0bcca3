/*
 * Draws the three tray icons with cairo and writes them as PNG files, then builds a
 * libayatana-appindicator item whose GTK menu is rebuilt from a tray view each time one is shown.
 * Where no status-notifier host exists, X11 gets a GTK status icon that follows the indicator's
 * icon and status, and Wayland gets no fallback at all. The same view also yields a popover menu
 * for a window's title bar through a GAction group, so both menus hand choices to chosen. Other
 * threads reach the widgets through on_main, which posts the work to the GLib main thread and
 * waits up to ten seconds for its result.
 */
#include "app/program/gtk_tray.h"

#include <cairo.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <future>

#include "base/error.h"
#include "base/private_files.h"

namespace qov::program {

namespace {

// Side in pixels of every icon; the rounded frame is inset 3 on each side, so it spans 3 to 33.
constexpr int kSize = 36;

// A rounded frame, a stem from the top into a circle: a ring, a filled circle, or a red one.
// Each stroke is drawn first wider in the contrasting colour, so that the icon shows on a black
// panel (GNOME's) as on a white one.
void shape(cairo_t* cr, tray::Icon icon, double widen, bool ink) {
    const bool recording = icon == tray::Icon::Recording;
    // White when recording equals ink: idle and watching draw black ink over a white halo,
    // recording draws white ink over a black halo.
    const double v = recording == ink ? 1 : 0;
    cairo_set_source_rgb(cr, v, v, v);
    cairo_set_line_width(cr, 3 + widen);
    const double r = 7;
    const double x = 3;
    const double y = 3;
    const double w = kSize - 6;
    const double h = kSize - 6;
    cairo_new_sub_path(cr);
    // Four quarter arcs of radius 7, clockwise from the top-right corner, close the rounded frame
    // of x 3, y 3, 30 by 30.
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_stroke(cr);
    // The stem is 3.5 wide, centred at x 18, from y 8 to 16; widen grows it by that much in each
    // direction, half on each side.
    cairo_rectangle(cr, kSize / 2.0 - 1.75 - widen / 2, 8 - widen / 2, 3.5 + widen, 8 + widen);
    cairo_fill(cr);
    // The circle is centred at (18, 22) with radius 6.5, so its top at 15.5 meets the stem's end
    // at 16.
    cairo_arc(cr, kSize / 2.0, 22, 6.5 + widen / 2, 0, 2 * G_PI);
    // Only the idle ink pass leaves the circle a ring; every halo pass fills it, and watching's
    // ink fills it black.
    if (icon == tray::Icon::Idle && ink) {
        cairo_stroke(cr);
        return;
    }
    if (recording && ink) cairo_set_source_rgb(cr, 210 / 255.0, 42 / 255.0, 30 / 255.0);
    cairo_fill(cr);
}

void draw(cairo_t* cr, tray::Icon icon) {
    // Halo first, 3 wider, so 1.5 of contrasting colour shows outside each ink edge.
    shape(cr, icon, 3, false);
    shape(cr, icon, 0, true);
}

void on_activate(GtkMenuItem* item, gpointer self) {
    // The id is the one make_menu attached; an id that names no menu action does nothing.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qov-id"));
    if (id == nullptr) return;
    if (auto action = tray::menu_action(id)) static_cast<GtkTray*>(self)->chosen(*action);
}

// The view doubles "&" for menus that read it as a mnemonic; GTK's labels show text as it is.
std::string label(std::string_view text) {
    // Collapses each "&&" pair to one "&" and keeps a lone one: "A && B" gives "A & B", and "&&&"
    // gives "&&".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
    }
    return out;
}

// GTK's name of a shortcut of the view; none for one GTK has no key for.
std::optional<std::string> accelerator_name(const std::optional<std::string>& shortcut) {
    if (!shortcut) return std::nullopt;
    // Only these three shortcuts map to GTK names; any other leaves the entry without an
    // accelerator.
    if (*shortcut == "CmdOrCtrl+R") return "<Primary>r";
    if (*shortcut == "CmdOrCtrl+Comma") return "<Primary>comma";
    if (*shortcut == "CmdOrCtrl+Q") return "<Primary>q";
    return std::nullopt;
}

void accelerator(GtkWidget* item, const std::optional<std::string>& shortcut) {
    const auto name = accelerator_name(shortcut);
    if (!name) return;
    guint key = 0;
    GdkModifierType modifiers{};
    // gtk_accelerator_parse leaves key 0 for a name it cannot read; the accel label only shows the
    // keys beside the text and binds none.
    gtk_accelerator_parse(name->c_str(), &key, &modifiers);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (key != 0 && GTK_IS_ACCEL_LABEL(child))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, modifiers);
}

// The indicator's own fallback to a GTK status icon names the icon after it is shown; beside an
// XEmbed tray that unrealizes the icon's window while it draws, and GDK complains of an unpaired
// thaw at most starts. This one names it before showing it, and otherwise does as that one does:
// the icon follows the indicator's icon and status, and a click opens the indicator's menu.
// GtkStatusIcon is deprecated, and the only way to an XEmbed tray.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void status_icon_follows(AppIndicator* indicator, gpointer icon) {
    auto* status_icon = static_cast<GtkStatusIcon*>(icon);
    const gchar* name = app_indicator_get_icon(indicator);
    // The icons' folder is on the default theme's search path (see GtkTray::create).
    if (name != nullptr) gtk_status_icon_set_from_icon_name(status_icon, name);
    // The icon shows for any status but passive.
    gtk_status_icon_set_visible(
        status_icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

// The new-status signal carries the status as a string; it is read again from the indicator
// instead.
void status_icon_status(AppIndicator* indicator, const gchar*, gpointer icon) {
    status_icon_follows(indicator, icon);
}

void status_icon_menu(GtkStatusIcon*, gpointer indicator) {
    GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator));
    if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

// popup-menu's button and time go unused: both a click and a context request open the menu at the
// pointer.
void status_icon_popup(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
    status_icon_menu(icon, indicator);
}

GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
    // Created hidden, so that the name is set before status_icon_follows may show it.
    auto* icon = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr));
    pair_icon_maps();
    gtk_status_icon_set_name(icon, app_indicator_get_id(indicator));
    if (const gchar* title = app_indicator_get_title(indicator); title != nullptr)
        gtk_status_icon_set_title(icon, title);
    // The indicator's handlers carry the icon as their data, which lets status_icon_unfallback
    // disconnect exactly these.
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(status_icon_status),
                     icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(status_icon_follows),
                     icon);
    g_signal_connect(icon, "activate", G_CALLBACK(status_icon_menu), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(status_icon_popup), indicator);
    status_icon_follows(indicator, icon);
    return icon;
}

// A status-notifier host came after the fallback: the item moves there.
void status_icon_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    // Disconnecting first keeps later icon or status changes from reaching the icon after its last
    // reference is dropped.
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

#pragma GCC diagnostic pop

}  // namespace

// These names match the PNG files write_icons writes and the icon the indicator is given; a value
// outside the enum falls back to idle.
std::string icon_name(tray::Icon icon) {
    switch (icon) {
        case tray::Icon::Idle:
            return "qovmark-idle";
        case tray::Icon::Watching:
            return "qovmark-watching";
        case tray::Icon::Recording:
            return "qovmark-recording";
    }
    return "qovmark-idle";
}

// The watching picture stands as the application icon; it is encoded into memory and written in
// one atomic step.
std::expected<void, Message> write_app_icon(const std::filesystem::path& file) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    draw(cr, tray::Icon::Watching);
    cairo_destroy(cr);
    std::string png;
    const auto status = cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            // Cairo hands the PNG over in chunks; each is appended to the string passed as
            // closure.
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    // A failed encode and a failed write give the same message.
    if (status != CAIRO_STATUS_SUCCESS ||
        !private_files::write_file_atomically(file, png).has_value())
        return std::unexpected(Message{"cannot write the application icon " + file.string()});
    return {};
}

std::expected<void, Message> write_icons(const std::filesystem::path& folder) {
    if (auto made = private_files::create_folders(folder); !made)
        return std::unexpected(Message{"cannot create the icon folder: " + made.error().message()});
    for (auto icon : {tray::Icon::Idle, tray::Icon::Watching, tray::Icon::Recording}) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
        cairo_t* cr = cairo_create(surface);
        draw(cr, icon);
        cairo_destroy(cr);
        const auto file = folder / (icon_name(icon) + ".png");
        const auto status = cairo_surface_write_to_png(surface, file.c_str());
        cairo_surface_destroy(surface);
        // Stops at the first icon that fails, leaving any already written in the folder.
        if (status != CAIRO_STATUS_SUCCESS)
            return std::unexpected(Message{"cannot write the menu-bar icon " + file.string()});
    }
    return {};
}

bool status_notifier_host() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // Asks the watcher's IsStatusNotifierHostRegistered property over the session bus, without
    // auto-starting a watcher and waiting at most 500 ms; no bus, no watcher or a timeout all mean
    // no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A reply of any type but boolean counts as no host.
    const bool hosted =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return hosted;
}

bool tray_shown() {
    return status_notifier_host() || xembed_tray();
}

std::expected<std::shared_ptr<GtkTray>, Message> GtkTray::create(
    std::shared_ptr<QovmarkMac::host::GlibMainThread> main, const std::filesystem::path& icons,
    OnMenu on_menu) {
    // The icon files must exist before the indicator or the fallback looks them up by name.
    QOV_CHECK(write_icons(icons));
    std::shared_ptr<GtkTray> tray(new GtkTray(std::move(main), std::move(on_menu)));
    // With no status-notifier host the indicator falls back to a GTK status icon, and first looks
    // for its icon folder in the default icon theme's search path with a loop that reads past the
    // end of the list unless it finds the folder there (libayatana-appindicator 0.5.92). Put there
    // beforehand, the folder stops that loop inside the list; a host still gets it from the
    // indicator.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    // The indicator's id is "qovmark" and its icon path is the folder just written, which a
    // status-notifier host reads.
    tray->indicator_ =
        app_indicator_new_with_path("qovmark", icon_name(tray::Icon::Idle).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
    if (tray->indicator_ == nullptr)
        return std::unexpected(Message{"cannot create the menu-bar item"});
    // With no host the indicator falls back to a GTK status icon, which Wayland cannot show: GTK
    // complains of a widget that is none at every start, and the window carries the menu there.
    // On X11 the icon shows in an XEmbed tray, made by the fallback above.
    AppIndicatorClass* indicator_class = APP_INDICATOR_GET_CLASS(tray->indicator_);
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
        indicator_class->fallback = nullptr;
    } else {
        indicator_class->fallback = status_icon_fallback;
        indicator_class->unfallback = status_icon_unfallback;
    }
    app_indicator_set_title(tray->indicator_, "Qovmark");
    // A first menu with only Quit, so the item has a menu before any view arrives from the
    // program.
    tray::TrayView first{tray::Icon::Idle,
                         {tray::item::Action{tray::MenuAction::Quit, "Quit", std::nullopt}}};
    tray->build(first);
    // Made active only once the menu and icon are set, which is when a host, or the fallback,
    // first shows it.
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

GtkTray::~GtkTray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
}

// entries gets one slot per view item, null for separators, so a position in view.items is also a
// position in entries for set_text.
GtkWidget* GtkTray::make_menu(const tray::TrayView& view, std::vector<GtkWidget*>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t n = 0; n < view.items.size(); ++n) {
        GtkWidget* entry = nullptr;
        std::visit(
            [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<I, tray::item::Text>) {
                    entry = gtk_menu_item_new_with_label(label(it.text).c_str());
                    // Text lines are greyed and have no activate handler; their "text-n" id never
                    // reaches chosen.
                    gtk_widget_set_sensitive(entry, FALSE);
                    g_object_set_data_full(G_OBJECT(entry), "qov-id",
                                           g_strdup(("text-" + std::to_string(n)).c_str()), g_free);
                } else if constexpr (std::is_same_v<I, tray::item::Action>) {
                    entry = gtk_menu_item_new_with_label(label(it.label).c_str());
                    accelerator(entry, it.shortcut);
                    g_object_set_data_full(G_OBJECT(entry), "qov-id",
                                           g_strdup(std::string(tray::name(it.id)).c_str()),
                                           g_free);
                    g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
                } else {
                    // Separators are appended here, leaving entry null so the slot stays empty.
                    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                }
            },
            view.items[n]);
        if (entry != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        entries.push_back(entry);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void GtkTray::build(const tray::TrayView& view) {
    std::vector<GtkWidget*> entries;
    // A new menu replaces the indicator's whole menu on each view.
    app_indicator_set_menu(indicator_, GTK_MENU(make_menu(view, entries)));
    const std::string icon = icon_name(view.icon);
    app_indicator_set_icon_full(indicator_, icon.c_str(), "Qovmark");
    entries_ = std::move(entries);
    view_ = view;
    // Reports the new view's headline to the state callback, if one is set.
    changed();
}

namespace {

void on_window_action(GSimpleAction* action, GVariant*, gpointer self) {
    // The action's name is the menu id, the same one the indicator's entries carry as qov-id.
    if (auto chosen = tray::menu_action(g_action_get_name(G_ACTION(action))))
        static_cast<GtkTray*>(self)->chosen(*chosen);
}

}  // namespace

GtkWidget* GtkTray::window_menu(GtkWidget* button) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    GSimpleActionGroup* actions = g_simple_action_group_new();
    // Returns a new menu item the caller unrefs; the action map keeps its own reference to the
    // action.
    auto add = [&](const std::string& text, const std::string& name, bool enabled) {
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_simple_action_set_enabled(action, enabled);
        // Disabled actions, the text lines, show greyed and get no handler.
        if (enabled) g_signal_connect(action, "activate", G_CALLBACK(on_window_action), this);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
        g_object_unref(action);
        // The item's action is prefixed "tray." because the group is inserted on the button under
        // that name.
        return g_menu_item_new(text.c_str(), ("tray." + name).c_str());
    };
    for (std::size_t n = 0; n < view_.items.size(); ++n) {
        std::visit(
            [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<I, tray::item::Text>) {
                    GMenuItem* item = add(label(it.text), "text-" + std::to_string(n), false);
                    g_menu_append_item(section, item);
                    g_object_unref(item);
                } else if constexpr (std::is_same_v<I, tray::item::Action>) {
                    GMenuItem* item = add(label(it.label), std::string(tray::name(it.id)), true);
                    if (auto accel = accelerator_name(it.shortcut))
                        g_menu_item_set_attribute(item, "accel", "s", accel->c_str());
                    g_menu_append_item(section, item);
                    g_object_unref(item);
                } else {
                    // A separator closes the current section and starts a new one, since GMenu
                    // draws separators between sections.
                    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
                    g_object_unref(section);
                    section = g_menu_new();
                }
            },
            view_.items[n]);
    }
    // The last section is appended after the loop, including the only one when the view has no
    // separators.
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    gtk_widget_insert_action_group(button, "tray", G_ACTION_GROUP(actions));
    g_object_unref(actions);
    // The popover takes its items from the model and their actions from the button's "tray" group.
    GtkWidget* popover = gtk_popover_new_from_model(button, G_MENU_MODEL(menu));
    g_object_unref(menu);
    return popover;
}

void GtkTray::on_state(std::function<void(const std::string&)> state) {
    state_ = std::move(state);
    // Calls the new callback with the current headline at once.
    changed();
}

void GtkTray::changed() {
    if (state_) state_(label(tray::headline(view_)));
}

std::expected<void, Message> GtkTray::on_main(std::function<std::expected<void, Message>()> work) {
    // The promise is shared so the posted work can still set it after a timeout has returned from
    // here.
    auto promise = std::make_shared<std::promise<std::expected<void, Message>>>();
    auto answer = promise->get_future();
    auto posted = main_->post([promise, work = std::move(work)] { promise->set_value(work()); });
    if (!posted) return std::unexpected(Message{posted.error()});
    try {
        // A timeout returns an error while the work may still run later on the main thread.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::unexpected(Message{"the main thread did not answer"});
        return answer.get();
    } catch (const std::future_error&) {
        // get throws future_error when the posted work was destroyed without running, leaving the
        // promise broken.
        return std::unexpected(Message{"the main thread did not take the request"});
    }
}

std::expected<void, Message> GtkTray::show(const tray::TrayView& view) {
    // The view is copied into the work, so the caller's view need not outlive the post.
    return on_main([this, view] {
        build(view);
        return std::expected<void, Message>{};
    });
}

std::expected<void, Message> GtkTray::set_text(std::size_t position, std::string_view text) {
    return on_main([this, position, text = std::string(text)]() -> std::expected<void, Message> {
        // Positions past the menu and separator slots, which are null, are refused.
        if (position >= entries_.size() || entries_[position] == nullptr)
            return std::unexpected(Message{"no menu entry at that position"});
        gtk_menu_item_set_label(GTK_MENU_ITEM(entries_[position]), label(text).c_str());
        // Only text lines keep the new text in view_, so later window menus and the headline show
        // it; an action entry changes in the indicator's menu alone.
        if (auto* t = std::get_if<tray::item::Text>(&view_.items[position])) t->text = text;
        changed();
        return {};
    });
}

}  // namespace qov::program
