#include "app/program/gtk_tray.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <future>

#include "base/error.h"
#include "base/private_files.h"

namespace qov::program {

namespace {

constexpr int kSize = 36;

// A rounded frame, a stem from the top into a circle: a ring, a filled circle, or a red one.
void draw(cairo_t* cr, tray::Icon icon) {
    const bool recording = icon == tray::Icon::Recording;
    if (recording)
        cairo_set_source_rgb(cr, 1, 1, 1);
    else
        cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 3);
    const double r = 7;
    const double x = 1.5;
    const double y = 1.5;
    const double w = kSize - 3;
    const double h = kSize - 3;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_rectangle(cr, kSize / 2.0 - 1.75, 7, 3.5, 9);
    cairo_fill(cr);
    cairo_arc(cr, kSize / 2.0, 22, 7, 0, 2 * G_PI);
    if (icon == tray::Icon::Idle) {
        cairo_stroke(cr);
        return;
    }
    if (recording) cairo_set_source_rgb(cr, 210 / 255.0, 42 / 255.0, 30 / 255.0);
    cairo_fill(cr);
}

void on_activate(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qov-id"));
    if (id == nullptr) return;
    if (auto action = tray::menu_action(id)) static_cast<GtkTray*>(self)->chosen(*action);
}

// The view doubles "&" for menus that read it as a mnemonic; GTK's labels show text as it is.
std::string label(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
    }
    return out;
}

void accelerator(GtkWidget* item, const std::optional<std::string>& shortcut) {
    if (!shortcut) return;
    guint key = 0;
    if (*shortcut == "CmdOrCtrl+R") key = GDK_KEY_r;
    if (*shortcut == "CmdOrCtrl+Comma") key = GDK_KEY_comma;
    if (*shortcut == "CmdOrCtrl+Q") key = GDK_KEY_q;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (key != 0 && GTK_IS_ACCEL_LABEL(child))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, GDK_CONTROL_MASK);
}

}  // namespace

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
        if (status != CAIRO_STATUS_SUCCESS)
            return std::unexpected(Message{"cannot write the menu-bar icon " + file.string()});
    }
    return {};
}

std::expected<std::shared_ptr<GtkTray>, Message> GtkTray::create(
    std::shared_ptr<QovmarkMac::host::GlibMainThread> main, const std::filesystem::path& icons,
    OnMenu on_menu) {
    QOV_CHECK(write_icons(icons));
    std::shared_ptr<GtkTray> tray(new GtkTray(std::move(main), std::move(on_menu)));
    // With no status-notifier host the indicator falls back to a GTK status icon, and first looks
    // for its icon folder in the default icon theme's search path with a loop that reads past the
    // end of the list unless it finds the folder there (libayatana-appindicator 0.5.92). Put there
    // beforehand, the folder stops that loop inside the list; a host still gets it from the
    // indicator.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    tray->indicator_ =
        app_indicator_new_with_path("qovmark", icon_name(tray::Icon::Idle).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
    if (tray->indicator_ == nullptr)
        return std::unexpected(Message{"cannot create the menu-bar item"});
    app_indicator_set_title(tray->indicator_, "Qovmark");
    tray::TrayView first{tray::Icon::Idle,
                         {tray::item::Action{tray::MenuAction::Quit, "Quit", std::nullopt}}};
    tray->build(first);
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

GtkTray::~GtkTray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
}

void GtkTray::build(const tray::TrayView& view) {
    GtkWidget* menu = gtk_menu_new();
    std::vector<GtkWidget*> entries;
    for (std::size_t n = 0; n < view.items.size(); ++n) {
        GtkWidget* entry = nullptr;
        std::visit(
            [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<I, tray::item::Text>) {
                    entry = gtk_menu_item_new_with_label(label(it.text).c_str());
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
                    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                }
            },
            view.items[n]);
        if (entry != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        entries.push_back(entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    const std::string icon = icon_name(view.icon);
    app_indicator_set_icon_full(indicator_, icon.c_str(), "Qovmark");
    entries_ = std::move(entries);
}

std::expected<void, Message> GtkTray::on_main(std::function<std::expected<void, Message>()> work) {
    auto promise = std::make_shared<std::promise<std::expected<void, Message>>>();
    auto answer = promise->get_future();
    auto posted = main_->post([promise, work = std::move(work)] { promise->set_value(work()); });
    if (!posted) return std::unexpected(Message{posted.error()});
    try {
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::unexpected(Message{"the main thread did not answer"});
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(Message{"the main thread did not take the request"});
    }
}

std::expected<void, Message> GtkTray::show(const tray::TrayView& view) {
    return on_main([this, view] {
        build(view);
        return std::expected<void, Message>{};
    });
}

std::expected<void, Message> GtkTray::set_text(std::size_t position, std::string_view text) {
    return on_main([this, position, text = std::string(text)]() -> std::expected<void, Message> {
        if (position >= entries_.size() || entries_[position] == nullptr)
            return std::unexpected(Message{"no menu entry at that position"});
        gtk_menu_item_set_label(GTK_MENU_ITEM(entries_[position]), label(text).c_str());
        return {};
    });
}

}  // namespace qov::program
