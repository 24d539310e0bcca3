// The real program on a headless GNOME session, run as the session's user with GTK on Wayland:
// without a tray host its window opens focused at every start, and its menu and keys quit it; with
// the AppIndicator extension the menu-bar item is registered with the shell, with icons that show
// on its panel. Neither start makes the toolkit complain.
#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "app/config.h"
#include "app/folders.h"
#include "store/store.h"
#include "testing/child_process.h"
#include "testing/dbus_property.h"
#include "testing/gnome_session.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qov::testing::GnomeSession;

// GLib is built without frame pointers, so the fast unwinder stops at g_malloc and a leak of
// libatspi's (suppressed by the tests' list) would show with no caller to match; unwind fully.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace {

using qov::testing::read_file;

class GnomeProgram : public ::testing::Test {
  protected:
    void start(bool trayHost) {
        if (auto lacking = GnomeSession::missing({.trayHost = trayHost})) GTEST_SKIP() << *lacking;
        auto started = GnomeSession::start({.trayHost = trayHost});
        ASSERT_TRUE(started) << started.error();
        session_ = std::move(*started);
        session_->useInThisProcess();
    }

    // The program as the session's user starts it from the application list; a critical
    // message of the toolkit ends it.
    qov::testing::Child launch() {
        auto env =
            qov::testing::with_variables(session_->environment(), {"G_DEBUG=fatal-criticals"});
        auto child = qov::testing::Child::spawn(session_->asUser({QOV_PROGRAM}), env, {},
                                                session_->folder() / "program.out");
        EXPECT_TRUE(child) << child.error();
        return child ? std::move(*child) : qov::testing::Child{};
    }

    std::string output() { return read_file(session_->folder() / "program.out"); }
    // Set up as finished and the update's notice read, written as the session's user, whose
    // files they are.
    bool finishSetUp() {
        const auto data = qov::folders::data_folder(
            session_->home(),
            qov::Build(qov::config::flavour()).identifier(qov::config::kIdentifier));
        const auto database =
            qov::folders::paths(qov::config::flavour(), data, session_->home() / "Videos").database;
        return qov::testing::unprivileged([&]() -> std::string {
                   auto store = qov::Store::open(database);
                   if (!store) return "";
                   auto settings = store->settings();
                   if (!settings) return "";
                   settings->setup_complete = true;
                   settings->open_at_login_offered = true;
                   settings->cloud_notice_acknowledged = true;
                   return store->save_settings(*settings) ? "saved" : "";
               }) == "saved";
    }
    std::string log() { return read_file(session_->home() / ".local/state/qovmark/qovmark.log"); }
    bool windowOpened() { return log().find("first run; opening setup") != std::string::npos; }

    std::unique_ptr<GnomeSession> session_;
};

// An application's accessibles answer their own user only: the presses and readings are made in
// a process of the session's user.
bool pressAsUser(pid_t pid, const std::string& role, const std::string& name) {
    return qov::testing::unprivileged([&]() -> std::string {
               return qov::testing::pressAccessible(pid, role, name) ? "pressed" : "";
           }) == "pressed";
}

std::string treeAsUser(pid_t pid) {
    return qov::testing::unprivileged([&] { return qov::testing::accessibleTree(pid); });
}

std::string states(pid_t pid, const std::string& role, const std::string& name) {
    return qov::testing::unprivileged(
        [&] { return qov::testing::accessibleStates(pid, role, name); });
}

std::string focusedAsUser(pid_t pid) {
    return qov::testing::unprivileged([&] { return qov::testing::focusedAccessible(pid); });
}

// The focus once a key moved it from `from`; `from` when it stays there.
std::string nextFocus(pid_t pid, const std::string& from) {
    std::string now = from;
    qov::testing::waitFor(
        [&] {
            now = focusedAsUser(pid);
            return now != from;
        },
        10s);
    return now;
}

// A call to the session bus's `destination`, answering its reply, none when it failed.
GVariant* call(const std::string& destination, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(),
                                                   interface, method, parameters, reply,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return answer;
}

// A string property as a panel reads it.
std::optional<std::string> property(const std::string& destination, const std::string& path,
                                    const char* interface, const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return std::nullopt;
    auto found = qov::testing::string_property(bus, destination, path, interface, name);
    g_object_unref(bus);
    return found;
}

// The items the shell's StatusNotifier watcher holds, as it notes them.
std::vector<std::string> registeredItems() {
    GVariant* reply = call(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"));
    std::vector<std::string> items;
    if (reply == nullptr) return items;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        const gchar** names = g_variant_get_strv(value, nullptr);
        for (const gchar** n = names; *n; ++n) items.emplace_back(*n);
        g_free(names);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
}

// The brightness (0-255) of the opaque pixels of a PNG icon.
std::set<int> opaqueBrightness(const fs::path& png) {
    std::set<int> seen;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
            for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
                std::uint32_t p = 0;
                std::copy_n(data + y * stride + x * 4, 4, reinterpret_cast<unsigned char*>(&p));
                if ((p >> 24) != 0xff) continue;
                seen.insert(
                    static_cast<int>(((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff)) / 3));
            }
    }
    cairo_surface_destroy(s);
    return seen;
}

TEST_F(GnomeProgram, WithoutATrayHostTheWindowsMenuAndKeysQuitTheProgram) {
    start(false);
    if (IsSkipped() || HasFatalFailure()) return;
    auto app = launch();
    ASSERT_TRUE(qov::testing::waitFor([&] { return windowOpened() || !app.running(); }, 60s));
    ASSERT_TRUE(app.running()) << output();
    // The window's title bar carries the menu-bar item's menu.
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return pressAsUser(app.pid(), "push button", "Menu"); }, 30s))
        << output() << treeAsUser(app.pid());
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return pressAsUser(app.pid(), "", "Quit Qovmark"); }, 30s))
        << output();
    EXPECT_EQ(app.wait(30s), std::optional<int>(0)) << output();
    EXPECT_EQ(output().find("CRITICAL"), std::string::npos) << output();

    // Set up finished, a later start has no tray to sit in: its window opens all the same, on
    // screen with the keyboard's focus, once the shell has left the overview it starts in.
    ASSERT_TRUE(finishSetUp());
    auto keyboard = qov::testing::GnomeKeyboard::start();
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE((*keyboard)->press({"Escape"}));
    auto again = launch();
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            return states(again.pid(), "frame", "Qovmark").find(" active ") != std::string::npos;
        },
        60s))
        << output() << states(again.pid(), "frame", "Qovmark") << session_->logs();
    EXPECT_NE(states(again.pid(), "frame", "Qovmark").find(" showing "), std::string::npos);
    EXPECT_NE(log().find("no system tray shows the program; opening its window"), std::string::npos)
        << log();

    // Tab goes round the page's controls and the title bar's menu button, and Shift+Tab back:
    // from the page's last control to the button, from the button to the page's first.
    auto& keys = **keyboard;
    const std::string menu = "push button \"Menu\"";
    auto inPage = [&](const std::string& control) {
        return control.starts_with("push button \"") && control != menu;
    };
    // The window opens with the focus in the page, on none of its controls.
    std::string focused = focusedAsUser(again.pid());
    for (int i = 0; i < 4 && !inPage(focused); ++i) {
        ASSERT_TRUE(keys.press({"Tab"}));
        focused = nextFocus(again.pid(), focused);
    }
    ASSERT_TRUE(inPage(focused)) << focused;
    std::string before;
    for (int i = 0; i < 16 && focused != menu; ++i) {
        ASSERT_TRUE(keys.press({"Tab"}));
        before = std::exchange(focused, nextFocus(again.pid(), focused));
    }
    ASSERT_EQ(focused, menu) << treeAsUser(again.pid());
    EXPECT_TRUE(inPage(before)) << "the focus stopped on \"" << before
                                << "\" on its way from the page to the menu";
    const std::string last = before;
    ASSERT_TRUE(keys.press({"Tab"}));
    focused = nextFocus(again.pid(), focused);
    ASSERT_TRUE(focused.starts_with("push button \"Set up")) << focused;
    ASSERT_TRUE(keys.press({"Tab"}));
    focused = nextFocus(again.pid(), focused);
    EXPECT_TRUE(inPage(focused)) << focused;
    ASSERT_TRUE(keys.press({"Shift_L", "Tab"}));
    focused = nextFocus(again.pid(), focused);
    ASSERT_TRUE(focused.starts_with("push button \"Set up")) << focused;
    ASSERT_TRUE(keys.press({"Shift_L", "Tab"}));
    focused = nextFocus(again.pid(), focused);
    ASSERT_EQ(focused, menu);
    ASSERT_TRUE(keys.press({"Shift_L", "Tab"}));
    EXPECT_EQ(nextFocus(again.pid(), focused), last);

    // F10 opens the menu, which holds Quit; Ctrl+Q quits as that Quit does.
    ASSERT_TRUE(keys.press({"Escape"}));
    ASSERT_TRUE(keys.press({"F10"}));
    EXPECT_TRUE(qov::testing::waitFor(
        [&] { return treeAsUser(again.pid()).find("\"Quit Qovmark\"") != std::string::npos; }, 30s))
        << treeAsUser(again.pid());
    ASSERT_TRUE(keys.press({"Escape"}));
    ASSERT_TRUE(keys.press({"Control_L", "q"}));
    EXPECT_EQ(again.wait(30s), std::optional<int>(0)) << output();
}

TEST_F(GnomeProgram, WithTheExtensionsHostTheItemIsRegisteredWithIconsThatShowOnAnyPanel) {
    start(true);
    if (IsSkipped() || HasFatalFailure()) return;
    auto app = launch();
    std::vector<std::string> items;
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            items = registeredItems();
            return !items.empty() || !app.running();
        },
        60s))
        << output() << session_->logs();
    ASSERT_EQ(items.size(), 1u) << output();
    // The extension notes an item as "bus name@object path".
    const auto at = items[0].find('@');
    ASSERT_NE(at, std::string::npos) << items[0];
    const std::string owner = items[0].substr(0, at);
    const std::string path = items[0].substr(at + 1);
    const char* kItem = "org.kde.StatusNotifierItem";
    EXPECT_EQ(property(owner, path, kItem, "Id"), "qovmark") << items[0];
    const auto folder = property(owner, path, kItem, "IconThemePath");
    const auto icon = property(owner, path, kItem, "IconName");
    ASSERT_TRUE(folder && icon);
    // Light strokes over dark, or dark over light: one of them shows on any panel.
    const auto shades = opaqueBrightness(fs::path(*folder) / (*icon + ".png"));
    ASSERT_FALSE(shades.empty()) << *folder << " " << *icon;
    EXPECT_LT(*shades.begin(), 64);
    EXPECT_GT(*shades.rbegin(), 192);
    ASSERT_TRUE(qov::testing::waitFor([&] { return windowOpened(); }, 60s)) << output();
    EXPECT_TRUE(app.running()) << output();
    EXPECT_EQ(output().find("CRITICAL"), std::string::npos) << output();
}

}  // namespace
