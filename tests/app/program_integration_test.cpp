// The real program on a private desktop (Xvfb, window manager, D-Bus session, accessibility bus,
// sound server) with a temporary home: the first run's window, the menu-bar item, the exit on
// SIGTERM, the second launch, the window closed and opened again, and recordings killed with
// SIGKILL and started again.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/folders.h"
#include "bridge/macos.h"
#include "bridge/native.h"
#include "core/meeting.h"
#include "pipeline/pipeline.h"
#include "store/store.h"
#include "testing/child_process.h"
#include "testing/dbus_property.h"
#include "testing/engine_support.h"
#include "testing/private_desktop.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"
#include "testing/wait.h"
#include "testing/zoom_window.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GLib is built without frame pointers, so the fast unwinder stops at g_malloc and a leak of
// libatspi's (suppressed by the tests' list) would show with no caller to match; unwind fully.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace {

using qov::testing::read_file;

// A copy of this test program stands in for the Zoom client while a meeting runs: "meeting"
// shows the meeting window, "helper" is Zoom's in-meeting helper process.
constexpr const char* kFakeZoom = "QOV_FAKE_ZOOM";

[[noreturn]] void zoom_meeting() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) std::_Exit(2);
    qov::testing::showZoomMeetingWindow(c, 320, 240);
    qov::testing::runZoomMeetingWindow(c);
}

// Runs before the tests when this program was started as the fake Zoom client.
[[maybe_unused]] const bool kRanAsZoom = [] {
    const char* role = std::getenv(kFakeZoom);
    if (role == nullptr) return false;
    if (std::strcmp(role, "meeting") == 0) zoom_meeting();
    while (true) pause();
}();

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The program's reading and extraction of recordings, through the native module's exported
// functions as the program calls them.
class ModulePlatform : public qov::testing::ScriptedPlatform {
  public:
    std::optional<std::chrono::nanoseconds> recording_duration(const fs::path& recording) override {
        return qov::bridge::duration_from_seconds(
            qov::bridge::native::recording_duration(recording));
    }
    std::expected<qov::Encoded, qov::ExtractError> extract_audio(
        const fs::path& recording, const fs::path& playback, const fs::path& upload,
        qov::platform::CancelFlag cancel) override {
        qov::bridge::native::ExportedAudio native;
        return qov::bridge::extract_audio(native, recording, playback, upload, cancel);
    }
};

// The program's page as the accessibility bus shows it: one list item per setup step, whose name
// holds the texts the page shows in it, with its buttons as children.
// Asks the top-level window of that title to close (WM_DELETE_WINDOW), as a window manager does.
bool close_window(const std::string& display, const std::string& title) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    };
    const xcb_atom_t clients = atom("_NET_CLIENT_LIST"), name = atom("_NET_WM_NAME"),
                     utf8 = atom("UTF8_STRING"), protocols = atom("WM_PROTOCOLS"),
                     remove = atom("WM_DELETE_WINDOW");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* list = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool sent = false;
    if (list) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
        const int n = xcb_get_property_value_length(list) / 4;
        for (int i = 0; i < n && !sent; ++i) {
            auto* title_reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, windows[i], name, utf8, 0, 256), nullptr);
            if (title_reply &&
                std::string(static_cast<const char*>(xcb_get_property_value(title_reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(title_reply))) ==
                    title) {
                xcb_client_message_event_t event{};
                event.response_type = XCB_CLIENT_MESSAGE;
                event.format = 32;
                event.window = windows[i];
                event.type = protocols;
                event.data.data32[0] = remove;
                event.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(c, 0, windows[i], XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&event));
                // A round trip before hanging up: a server that sees the hang-up first drops
                // the requests it has not read, which a loaded server did with this one.
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                sent = true;
            }
            std::free(title_reply);
        }
        std::free(list);
    }
    xcb_disconnect(c);
    return sent;
}

class PageTree {
  public:
    explicit PageTree(pid_t pid) : pid_(pid) {}

    // The name of the first list item that starts with `title`.
    std::optional<std::string> row(std::string_view title) {
        std::optional<std::string> found;
        visit([&](AtspiAccessible* a, const std::string& role, const std::string& name) {
            if (role == "list item" && name.starts_with(title)) {
                found = name;
                return true;
            }
            (void)a;
            return false;
        });
        return found;
    }

    // Presses the button named `button` inside the row that starts with `title`.
    bool press(std::string_view title, std::string_view button) {
        bool pressed = false;
        visit([&](AtspiAccessible* a, const std::string& role, const std::string& name) {
            if (role != "list item" || !name.starts_with(title)) return false;
            GError* error = nullptr;
            const int n = atspi_accessible_get_child_count(a, &error);
            g_clear_error(&error);
            for (int i = 0; i < n && !pressed; ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
                g_clear_error(&error);
                if (child == nullptr) continue;
                char* child_name = atspi_accessible_get_name(child, &error);
                g_clear_error(&error);
                if (child_name != nullptr && button == child_name) {
                    AtspiAction* action = atspi_accessible_get_action_iface(child);
                    if (action != nullptr) {
                        pressed = atspi_action_do_action(action, 0, &error);
                        g_clear_error(&error);
                        g_object_unref(action);
                    }
                }
                g_free(child_name);
                g_object_unref(child);
            }
            return true;
        });
        return pressed;
    }

  private:
    template <class F>
    void visit(F&& f) {
        GError* error = nullptr;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const int apps = atspi_accessible_get_child_count(desktop, &error);
        g_clear_error(&error);
        for (int i = 0; i < apps; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            g_clear_error(&error);
            if (app == nullptr) continue;
            const auto pid = atspi_accessible_get_process_id(app, &error);
            g_clear_error(&error);
            bool done = false;
            if (static_cast<pid_t>(pid) == pid_) walk(app, 0, f, done);
            g_object_unref(app);
            if (done) break;
        }
        g_object_unref(desktop);
    }

    template <class F>
    void walk(AtspiAccessible* a, int depth, F& f, bool& done) {
        if (depth > 40 || done) return;
        GError* error = nullptr;
        char* name = atspi_accessible_get_name(a, &error);
        g_clear_error(&error);
        char* role = atspi_accessible_get_role_name(a, &error);
        g_clear_error(&error);
        done = f(a, role ? role : "", name ? name : "");
        g_free(name);
        g_free(role);
        const int n = done ? 0 : atspi_accessible_get_child_count(a, &error);
        g_clear_error(&error);
        for (int i = 0; i < n && !done; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
            g_clear_error(&error);
            if (child == nullptr) continue;
            walk(child, depth + 1, f, done);
            g_object_unref(child);
        }
    }

    pid_t pid_;
};

// The desktop panel's side of the menu-bar item: owns the status notifier watcher's name on the
// session bus and notes which item registers, from which connection.
class Watcher {
  public:
    explicit Watcher(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { run(); });
        qov::testing::waitFor([this] { return owned_.load() || failed_.load(); }, 10s);
    }
    ~Watcher() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    bool ready() const { return owned_; }
    // The registering connection's unique name and the item's object path.
    std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lock(mutex_);
        return item_;
    }

  private:
    static constexpr const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";

    static void call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(w->mutex_);
            // The item names its object path, or its bus name with the default path.
            if (service[0] == '/')
                w->item_.emplace(sender, service);
            else
                w->item_.emplace(service, "/StatusNotifierItem");
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError**, gpointer) {
        const std::string_view p(name);
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    void run() {
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
        if (bus != nullptr && node != nullptr &&
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr) > 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            if (result == 1) owned_ = true;  // primary owner
        }
        if (!owned_) failed_ = true;
        while (!stop_) g_main_context_iteration(context_, TRUE);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    std::string address_;
    GMainContext* context_ = g_main_context_new();
    std::atomic<bool> owned_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> item_;
    std::thread thread_;
};

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desktop = qov::testing::PrivateDesktop::start(qov::testing::kWholeDesktop);
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_ = std::move(*desktop);
        home_ = desktop_->folder() / "home";
        const auto data = qov::folders::data_folder(
            home_, qov::Build(qov::config::flavour()).identifier(qov::config::kIdentifier));
        paths_ = qov::folders::paths(qov::config::flavour(), data, home_ / "Videos");
        watcher_.emplace(bus_address());
        ASSERT_TRUE(watcher_->ready());
    }

    // `changed` ("NAME=value") replaces that variable of the desktop's environment. A GTK or
    // GLib critical ends the program, so that a start that logs one fails its test.
    qov::testing::Child launch(const std::string& name, const std::string& changed = "") {
        auto environment = desktop_->environment();
        std::erase_if(environment, [](const std::string& e) { return e.starts_with("G_DEBUG="); });
        environment.push_back("G_DEBUG=fatal-criticals");
        if (!changed.empty()) {
            const std::string key = changed.substr(0, changed.find('=') + 1);
            std::erase_if(environment, [&](const std::string& e) { return e.starts_with(key); });
            environment.push_back(changed);
        }
        auto child = qov::testing::Child::spawn({QOV_PROGRAM}, environment, {},
                                                desktop_->folder() / (name + ".out"));
        EXPECT_TRUE(child) << child.error();
        return child ? std::move(*child) : qov::testing::Child{};
    }

    std::string log() { return read_file(home_ / ".local/state/qovmark/qovmark.log"); }
    // Whether the process has the web engine's library mapped.
    static bool maps_web_engine(pid_t pid) {
        return read_file("/proc/" + std::to_string(pid) + "/maps").find("libwebkit2gtk") !=
               std::string::npos;
    }
    std::string output(const std::string& name) {
        return read_file(desktop_->folder() / (name + ".out"));
    }
    // The web engine's processes that the program started and that still run.
    static int web_processes(pid_t parent) {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(entry.path() / "stat");
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
                continue;
            const std::string comm = stat.substr(open + 1, close - open - 1);
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
            if (ppid == parent && state != 'Z' && comm.starts_with("WebKit")) ++count;
        }
        return count;
    }

    // Whether a viewable top-level window is named "Qovmark".
    bool window_shown() {
        const auto out = desktop_->folder() / "xwininfo.txt";
        auto ran =
            qov::testing::run({"xwininfo", "-display", desktop_->display(), "-name", "Qovmark"},
                              desktop_->environment(), out);
        return ran && *ran == 0 && read_file(out).find("IsViewable") != std::string::npos;
    }

    // The number of distinct pixel values on the screen.
    std::size_t screen_colours() {
        const auto file = desktop_->folder() / "screen.xwd";
        auto ran = qov::testing::run(
            {"sh", "-c",
             "xwd -root -silent -display " + desktop_->display() + " > " + file.string()},
            desktop_->environment());
        if (!ran || *ran != 0) return 0;
        const std::string xwd = read_file(file);
        if (xwd.size() < 100) return 0;
        const auto header = be32(xwd, 0);
        const auto width = be32(xwd, 16);
        const auto line = be32(xwd, 48);
        const auto height = be32(xwd, 20);
        const auto colours = be32(xwd, 76);
        const std::size_t start = header + colours * 12;
        // Xvfb's depth 24 is stored four bytes a pixel.
        if (line < width * 4 || xwd.size() < start + std::size_t{line} * height) return 0;
        std::set<std::uint32_t> seen;
        for (std::size_t at = start; at + 4 <= start + std::size_t{line} * height; at += 4)
            seen.insert(be32(xwd, at) & 0xffffff);
        return seen.size();
    }

    std::string bus_address() { return desktop_->busAddress(); }

    // A property of the item that registered with the watcher, read as a panel reads it.
    std::optional<std::string> tray_property(const char* name) {
        auto item = watcher_->item();
        if (!item) return std::nullopt;
        if (bus_ == nullptr)
            bus_ = g_dbus_connection_new_for_address_sync(
                bus_address().c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        if (bus_ == nullptr) return std::nullopt;
        return qov::testing::string_property(bus_, item->first, item->second,
                                             "org.kde.StatusNotifierItem", name);
    }

    void TearDown() override {
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        watcher_.reset();
    }

    void complete_setup() {
        fs::create_directories(paths_.database.parent_path());
        auto store = qov::Store::open(paths_.database);
        ASSERT_TRUE(store) << store.error().display();
        auto settings = store->settings();
        ASSERT_TRUE(settings);
        settings->setup_complete = true;
        settings->open_at_login_offered = true;
        ASSERT_TRUE(store->save_settings(*settings));
    }

    std::unique_ptr<qov::testing::PrivateDesktop> desktop_;
    std::optional<Watcher> watcher_;
    GDBusConnection* bus_ = nullptr;
    fs::path home_;
    qov::Paths paths_;
};

TEST_F(Program, TheFirstRunShowsTheSetupPageRenderedAndTheMenuBarItem) {
    const std::size_t before = screen_colours();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    // The page has drawn itself: text and controls bring many colours to a bare screen.
    EXPECT_TRUE(qov::testing::waitFor([&] { return screen_colours() > before + 100; }, 60s))
        << before << " colours before, " << screen_colours() << " after";

    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    EXPECT_EQ(tray_property("Id"), "qovmark");
    EXPECT_EQ(tray_property("Status"), "Active");
    EXPECT_EQ(tray_property("IconName"), "qovmark-idle");
    // The toolkit had nothing to complain of on the way.
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");

    // A command's answer on the page: the back end grants screen recording on an X display.
    desktop_->useInThisProcess();
    atspi_init();
    PageTree page(app.pid());
    // The page draws its rows before the answer comes; the answer turns this one to Granted.
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            auto row = page.row("Screen Recording");
            return row && row->contains("Granted");
        },
        30s))
        << page.row("Screen Recording").value_or("no row");
    // A command from the page that changes something: the page asks for accessibility and the
    // program switches the desktop's accessibility on. (Switching it on renews the page's
    // accessible tree, so the page's new answer is not read back here.)
    ASSERT_EQ(desktop_->accessibilityEnabled(), std::optional<bool>(false));
    ASSERT_TRUE(page.row("Accessibility").value_or("").contains("Missing"))
        << page.row("Accessibility").value_or("no row");
    // On Linux the button says what it does: Qovmark turns accessibility on itself.
    ASSERT_TRUE(page.press("Accessibility", "Turn On"));
    EXPECT_TRUE(
        qov::testing::waitFor([&] { return desktop_->accessibilityEnabled() == true; }, 20s));

    // The folders and the log are the user's alone.
    EXPECT_EQ(fs::status(paths_.database.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(home_ / ".local/state/qovmark").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(home_ / ".local/state/qovmark/qovmark.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing the program made under the home is open to group or others (the test runs under
    // the usual umask 022); what lies in a private folder is out of their reach. The desktop's
    // own folders and its window manager's are not the program's.
    const std::set<std::string> desktops = {".cache",       ".config",      ".local",
                                            ".local/share", ".local/state", ".cache/openbox"};
    std::vector<std::string> open_to_others;
    for (auto it = fs::recursive_directory_iterator(home_);
         it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const auto name = fs::relative(it->path(), home_).string();
        if (fs::is_symlink(status)) continue;
        if (desktops.contains(name)) {
            if (name == ".cache/openbox") it.disable_recursion_pending();
            continue;
        }
        if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
            fs::perms::none)
            open_to_others.push_back(name);
        else if (fs::is_directory(status))
            it.disable_recursion_pending();
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

TEST_F(Program, SigtermEndsTheProgramWithStatusZeroAndTheDatabaseConsistent) {
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << output("first");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
    auto store = qov::Store::open(paths_.database);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->settings());
}

// On an X11 desktop with no StatusNotifier host the indicator falls back to GTK's status icon;
// the program still starts with no critical (they are fatal here) and shows its window.
TEST_F(Program, WithoutATrayHostOnX11TheProgramStartsWithoutACritical) {
    watcher_.reset();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 60s)) << output("first");
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << output("first");
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");
}

// Started from the desktop there is no terminal: a start-up failure, before the main set-up or
// in it, is shown in a dialog naming the path it concerns, as well as written to standard error
// (and logged once the log is set up), and the program ends with a failure status.
TEST_F(Program, AStartUpFailureIsShownInADialogAndEndsWithAFailureStatus) {
    // Another program's database where the store's would be.
    fs::create_directories(paths_.database.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths_.database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE bookmarks (url TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = read_file(paths_.database);
    // A runtime folder that others may enter, for the failure before the set-up.
    const fs::path open_runtime = desktop_->folder() / "open-run";
    fs::create_directories(open_runtime);
    fs::permissions(open_runtime, fs::perms::all);

    struct Case {
        const char* name;
        std::string environment;
        std::string shown;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"before-setup", "XDG_RUNTIME_DIR=" + open_runtime.string(),
         "the runtime folder " + open_runtime.string() + " is not this user's own", false},
        {"in-setup", "", paths_.database.string() + ": the database file is not Qovmark's", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = launch(c.name, c.environment);
        const auto dialog = desktop_->folder() / (std::string(c.name) + "-dialog.txt");
        ASSERT_TRUE(qov::testing::waitFor(
            [&] {
                auto ran = qov::testing::run({"xwininfo", "-display", desktop_->display(), "-name",
                                              "Qovmark could not start"},
                                             desktop_->environment(), dialog);
                return ran && *ran == 0 &&
                       read_file(dialog).find("IsViewable") != std::string::npos;
            },
            60s))
            << output(c.name);
        EXPECT_NE(output(c.name).find(c.shown), std::string::npos) << output(c.name);
        if (c.logged) {
            EXPECT_NE(log().find("could not start error=\"" + c.shown), std::string::npos) << log();
        }
        // The program waits for the user to read it.
        EXPECT_TRUE(app.running());

        // Closed as the window manager closes it (asked again until the program has taken it
        // in).
        EXPECT_TRUE(qov::testing::waitFor(
            [&] {
                close_window(desktop_->display(), "Qovmark could not start");
                return !app.running();
            },
            30s));
        EXPECT_EQ(app.wait(20s), std::optional<int>(1)) << output(c.name);
    }
    EXPECT_EQ(read_file(paths_.database), before);
}

TEST_F(Program, ThePageReportsItsFirstPaintedFrameWithTheTimeSinceLaunch) {
    const std::string key = "first painted page since_launch_ms=";
    const auto before = std::chrono::steady_clock::now();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return log().find(key) != std::string::npos; }, 60s))
        << output("first");
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
    const std::string text = log();
    const auto at = text.find(key) + key.size();
    const long long reported =
        std::stoll(text.substr(at, text.find_first_not_of("0123456789", at) - at));
    // Counted from the program's own start, on a clock that agrees with this one; the start is
    // known to a clock tick, so it may read up to one tick early.
    EXPECT_GT(reported, 0);
    EXPECT_LE(reported, seen + 20) << text;

    // The content follows the frame, once the first answers are in.
    const std::string content_key = "page content painted since_launch_ms=";
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return log().find(content_key) != std::string::npos; }, 60s))
        << output("first");
    const std::string later = log();
    const auto content_at = later.find(content_key) + content_key.size();
    const long long content = std::stoll(
        later.substr(content_at, later.find_first_not_of("0123456789", content_at) - content_at));
    EXPECT_GE(content, reported);
    EXPECT_EQ(later.find(key, at), std::string::npos) << "the frame was logged twice";
}

TEST_F(Program, ASecondLaunchEndsAtOnceAndTheFirstShowsItsWindow) {
    complete_setup();  // no window at start: the build has no sign-in, so no setup check opens one
    auto first = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    EXPECT_FALSE(window_shown());
    // The engine loads while the program sits in the menu bar, so the first window does not wait
    // for it.
    EXPECT_TRUE(qov::testing::waitFor([&] { return maps_web_engine(first.pid()); }, 30s));

    auto second = launch("second");
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << output("second");
    EXPECT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(maps_web_engine(first.pid()));
}

// A program that stays in the menu bar for days keeps no web engine running behind a closed
// window: its processes go with the window, and the next opening starts them again and draws
// the page afresh.
TEST_F(Program, AClosedWindowLeavesNoWebProcessAndOpensAgainDrawn) {
    complete_setup();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    auto second = launch("second");
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << output("second");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(qov::testing::waitFor([&] { return web_processes(app.pid()) > 0; }, 30s));

    // The page's first frame is on screen.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("window painted since_open_ms=") != std::string::npos; }, 60s))
        << log();

    // Closed as the window manager lets the user close it.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            close_window(desktop_->display(), "Qovmark");
            return !window_shown();
        },
        30s));
    EXPECT_TRUE(qov::testing::waitFor([&] { return web_processes(app.pid()) == 0; }, 20s))
        << web_processes(app.pid()) << " web processes left";
    EXPECT_TRUE(app.running());
    const std::size_t closed = screen_colours();

    // Opened again the way a second launch opens it: the engine starts again and the page draws
    // itself afresh.
    auto third = launch("third");
    EXPECT_EQ(third.wait(10s), std::optional<int>(0)) << output("third");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            const std::string text = log();
            const auto at = text.find("window painted since_open_ms=");
            return at != std::string::npos &&
                   text.find("window painted since_open_ms=", at + 1) != std::string::npos;
        },
        60s))
        << log();
    EXPECT_TRUE(qov::testing::waitFor([&] { return screen_colours() > closed + 100; }, 60s))
        << closed << " colours closed, " << screen_colours() << " open again";
    EXPECT_GT(web_processes(app.pid()), 0);
}

TEST_F(Program, ARecordingsFolderThatCannotBeMadeDoesNotStopStartUp) {
    // The videos folder is on a drive that is not there: nothing can be made in it.
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config/user-dirs.dirs")
        << "XDG_VIDEOS_DIR=\"/proc/qov-absent-drive\"\n";
    auto app = launch("first");
    // The last step of start-up comes, after the store and the workers.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first") << log();
    EXPECT_NE(log().find("the recordings folder cannot be made"), std::string::npos) << log();
    EXPECT_TRUE(app.running());
}

// A first start with a large folder to catalogue opens its window only once start-up is done, so
// that its first frame draws and its commands answer; a second launch meanwhile is kept for then.
TEST_F(Program, AFirstStartWithALargeFolderOpensItsWindowOnceStartUpIsDone) {
    constexpr int kFiles = 20'000;
    fs::create_directories(paths_.recordings_dir);
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(paths_.recordings_dir / ("Call " + std::to_string(i) + ".mp4"));
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    auto second = launch("second");
    EXPECT_EQ(second.wait(20s), std::optional<int>(0)) << output("second");
    // The window is looked for before the log, so a window seen without the line came first.
    bool early = false;
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            const bool shown = window_shown();
            const bool done = log().find("first run; opening setup") != std::string::npos;
            early = early || (shown && !done);
            return done;
        },
        240s))
        << output("first");
    EXPECT_FALSE(early);
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    // The page's content waits for the first answers to its commands.
    EXPECT_TRUE(qov::testing::waitFor(
        [&] { return log().find("page content painted") != std::string::npos; }, 60s))
        << log();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM recordings", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), kFiles);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// A crash during a recording loses at most the fragment being written, and the program picks up
// after it: each cycle the program records a Zoom meeting, is killed with SIGKILL once the first
// fragment is on disk, and is started again. The database stays whole, every leftover is
// catalogued exactly once, and the next meeting is recorded by the restarted program; after the
// last crash, closing the meeting's window still ends and saves the recording.
TEST_F(Program, RecordingsKilledWithSigkillAreCataloguedOnceAndTheNextRecordingWorks) {
    constexpr int kCycles = 20;
    // The service takes recordings of 30 s and more.
    constexpr double kTranscribable = 31;
    complete_setup();
    {
        // One meeting a cycle and one for the recording that is saved, all on now: a killed
        // recording's meeting is over for the program, and the next one is joined when the
        // restarted program sees the call again.
        auto store = qov::Store::open(paths_.database);
        ASSERT_TRUE(store) << store.error().display();
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        std::vector<qov::Meeting> meetings;
        for (int i = 0; i <= kCycles; ++i)
            meetings.push_back(*qov::Meeting::make(
                *qov::EventId::try_from("call-" + std::to_string(i)), "Call " + std::to_string(i),
                now - 1min + std::chrono::seconds(i), now + 30min,
                *qov::JoinUrl::parse("https://zoom.us/j/123456789")));
        ASSERT_TRUE(store->upsert_meetings(*qov::TimeRange::make(now - 1h, now + 1h), meetings));
    }

    const auto zoom = desktop_->folder() / "zoom";
    fs::create_directories(zoom);
    for (const char* name : {"zoom", "cpthost"}) fs::copy_file("/proc/self/exe", zoom / name);
    auto env = desktop_->environment();
    auto meeting_env = env;
    meeting_env.push_back(std::string(kFakeZoom) + "=meeting");
    auto helper_env = env;
    helper_env.push_back(std::string(kFakeZoom) + "=helper");
    auto meeting = qov::testing::Child::spawn({(zoom / "zoom").string()}, meeting_env);
    ASSERT_TRUE(meeting) << meeting.error();
    auto helper = qov::testing::Child::spawn({(zoom / "cpthost").string()}, helper_env);
    ASSERT_TRUE(helper) << helper.error();

    const auto recordings = [&] {
        std::set<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths_.recordings_dir, ec))
            if (e.path().extension() == ".mp4") files.insert(e.path());
        return files;
    };
    // A fragment follows the header once its movie fragment box is in the file.
    const auto has_fragment = [](const fs::path& file) {
        return read_file(file).find("moof") != std::string::npos;
    };
    const auto database_ok = [&] {
        sqlite3* db = nullptr;
        std::string result;
        if (sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* check = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(check) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            sqlite3_finalize(check);
        }
        sqlite3_close(db);
        return result;
    };
    // How many catalogue rows each file has.
    const auto catalogued = [&] {
        std::map<fs::path, int> rows;
        auto store = qov::Store::open(paths_.database);
        if (!store) return rows;
        auto all = store->recordings();
        if (!all) return rows;
        for (const auto& r : *all) ++rows[r.file];
        return rows;
    };

    // The native module reads recordings off the main thread only.
    const auto seconds_on_disk = [](const fs::path& file) {
        return std::async(std::launch::async,
                          [&] { return qov::bridge::native::recording_duration(file); })
            .get();
    };

    // Whether the program has stored that it records into `file`. Before that, a crash leaves a
    // temporary file that no session names, which the next start catalogues under another name.
    const auto known = [&](const fs::path& file) {
        auto store = qov::Store::open(paths_.database);
        if (!store) return false;
        auto sessions = store->sessions();
        if (!sessions) return false;
        return std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) {
            const auto* r = std::get_if<qov::session_state::Recording>(&s.state);
            return r != nullptr && r->path == file;
        });
    };

    std::vector<fs::path> leftovers;
    // Starts the program and waits until it has catalogued every leftover, each once, and records
    // the next meeting: a new file that it knows, with its first fragment on disk, or `seconds`
    // of it.
    const auto record = [&](const std::string& name, double seconds) {
        std::pair<qov::testing::Child, fs::path> started{launch(name), fs::path{}};
        fs::path& file = started.second;
        EXPECT_TRUE(
            qov::testing::waitFor([&] { return catalogued().size() == leftovers.size(); }, 60s))
            << output(name) << log();
        std::optional<std::chrono::steady_clock::time_point> first_fragment;
        EXPECT_TRUE(qov::testing::waitFor(
            [&] {
                for (const auto& f : recordings())
                    if (std::find(leftovers.begin(), leftovers.end(), f) == leftovers.end())
                        file = f;
                if (file.empty()) return false;
                if (!first_fragment) {
                    if (!has_fragment(file) || !known(file)) return false;
                    first_fragment = std::chrono::steady_clock::now();
                }
                // Read back only once the recording can have grown long enough.
                return seconds == 0 || (std::chrono::steady_clock::now() - *first_fragment >=
                                            std::chrono::duration<double>(seconds - 2) &&
                                        seconds_on_disk(file) >= seconds);
            },
            seconds == 0 ? 60s : 120s))
            << output(name) << log();
        return started;
    };

    const auto started = std::chrono::steady_clock::now();
    auto short_cycles = std::chrono::steady_clock::duration{};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kCycles - 1) short_cycles = std::chrono::steady_clock::now() - started;
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The last one runs long enough to be transcribed.
        auto [app, file] =
            record("cycle-" + std::to_string(cycle), cycle == kCycles - 1 ? kTranscribable : 0);
        ASSERT_FALSE(HasFailure());
        app.stop(SIGKILL);
        leftovers.push_back(file);
        std::fprintf(stderr, "cycle %d at %lld ms\n", cycle,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()));

        EXPECT_EQ(database_ok(), "ok");
        const auto rows = catalogued();
        for (const auto& [f, count] : rows)
            EXPECT_EQ(count, 1) << f << " is catalogued " << count << " times";
    }
    const auto ms = [](auto d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("kill cycles: %d short, %lld ms each; the long one %lld ms\n", kCycles - 1,
                ms(short_cycles / (kCycles - 1)),
                ms(std::chrono::steady_clock::now() - started - short_cycles));

    // The last leftover is catalogued by the next start too, and the last meeting recorded; when
    // its window is closed (and Zoom's helper ends with it), the recording is saved.
    auto [last, saved] = record("last", 0);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(close_window(desktop_->display(), "Zoom Meeting"));
    const auto meeting_ended = meeting->wait(30s);
    ASSERT_EQ(meeting_ended, 0) << qov::testing::thread_stacks(meeting->pid());
    helper->stop();
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return catalogued().size() == leftovers.size() + 1; }, 60s))
        << output("last") << log() << qov::testing::thread_stacks(last.pid());
    EXPECT_NE(log().find("Left { platform: Zoom }"), std::string::npos) << log();
    const auto rows = catalogued();
    for (const auto& f : leftovers) EXPECT_EQ(rows.contains(f) ? rows.at(f) : 0, 1) << f;
    EXPECT_EQ(rows.size(), leftovers.size() + 1);
    last.stop(SIGTERM);
    EXPECT_EQ(database_ok(), "ok");

    // Each leftover's job runs to its end against the test service. This build of the program
    // names no service and no sign-in, so its pipeline runs here, on the program's database.
    auto store = qov::Store::open(paths_.database);
    ASSERT_TRUE(store) << store.error().display();
    auto settings = store->settings();
    ASSERT_TRUE(settings);
    settings->cloud_notice_acknowledged = true;
    ASSERT_TRUE(store->save_settings(*settings));
    auto catalogue = store->recordings();
    ASSERT_TRUE(catalogue);
    for (const auto& r : *catalogue) {
        const bool leftover =
            std::find(leftovers.begin(), leftovers.end(), r.file) != leftovers.end();
        EXPECT_EQ(std::holds_alternative<qov::recording_state::Incomplete>(r.state), leftover)
            << r.file;
    }
    qov::testing::FakeService server;
    server.script("/v1/me", {{200, {}, R"({"usage":{"cents_reserved":0,"cents_settled":0}})"}});
    server.script("/v1/transcribe", {{200, {}, qov::testing::kTranscription}});
    auto shell = std::make_shared<qov::testing::FakeShell>();
    auto [menu, menu_receiver] = qov::channel<qov::shell::MenuWake>();
    auto [inbox, receiver] = qov::channel<qov::pipeline::Input>();
    qov::pipeline::Pipeline pipeline(
        qov::pipeline::Setup{shell, qov::StatusHandle(shell, qov::Status{}, menu), server.account(),
                             std::make_shared<qov::WorkGate>([] {}), paths_.audio_dir,
                             paths_.recordings_dir, std::make_shared<ModulePlatform>(),
                             server.service(),
                             // Later than now: a job waits a while after its recording ends.
                             [] {
                                 return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now() + 10min);
                             }},
        std::move(*store), inbox);
    // Done: a transcript, or the service's refusal of a recording too short to send.
    const auto done = [&](const qov::StoredRecording& r) {
        auto transcript = pipeline.store().transcript(r.id);
        if (transcript && *transcript) return true;
        auto job = pipeline.store().job(r.id);
        if (!job || !*job) return false;
        const auto* failed = std::get_if<qov::processing::job::Failed>(&**job);
        const auto* permanent =
            failed ? std::get_if<qov::processing::failure::Permanent>(&failed->failure) : nullptr;
        return permanent != nullptr;
    };
    // Driven off the main thread, as the program's pipeline runs.
    ASSERT_TRUE(std::async(std::launch::async, [&] {
                    return qov::testing::waitFor(
                        [&] {
                            pipeline.pass();
                            while (auto message = receiver.try_recv())
                                pipeline.handle(std::move(*message));
                            return std::all_of(catalogue->begin(), catalogue->end(), done);
                        },
                        120s);
                }).get());
    int transcribed = 0;
    for (const auto& r : *catalogue) {
        auto transcript = pipeline.store().transcript(r.id);
        if (transcript && *transcript) {
            ++transcribed;
            EXPECT_EQ((*transcript)->segments.size(), 3u) << r.file;
            continue;
        }
        // A recording too short for the service was read all the same.
        auto job = pipeline.store().job(r.id);
        ASSERT_TRUE(job && *job) << r.file;
        EXPECT_EQ(std::get<qov::processing::failure::Permanent>(
                      std::get<qov::processing::job::Failed>(**job).failure)
                      .reason,
                  "the recording is shorter than 30 seconds")
            << r.file;
    }
    EXPECT_EQ(transcribed, 1);
    EXPECT_EQ(server.received("/v1/transcribe").size(), 1u);
}

}  // namespace
