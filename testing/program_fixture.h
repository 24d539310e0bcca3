/*
 * Gives each test a new whole private desktop, a home inside it with the program's data paths
 * there, and a Watcher standing in for the panel. Tests start the program with `launch`, which
 * spawns QOV_PROGRAM with the desktop's environment. They then inspect it from outside: X windows
 * through xcb, xwininfo and xwd, processes through /proc, the log and output files, and the status
 * item over the session bus through the Watcher's record of who registered. The Watcher runs its
 * own GLib main context on a thread. TearDown closes the fixture's connection and stops the
 * Watcher before the desktop is destroyed with the fixture.
 */
#pragma once
// The real program on a private desktop (Xvfb, window manager, D-Bus session, accessibility bus,
// sound server) with a temporary home and a panel's StatusNotifier watcher, for the program's
// integration tests; they define QOV_PROGRAM, the program's path.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "app/config.h"
#include "app/folders.h"
#include "base/thread.h"
#include "store/store.h"
#include "testing/child_process.h"
#include "testing/dbus_property.h"
#include "testing/private_desktop.h"
#include "testing/wait.h"

namespace qov::testing::program_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::read_file;

// Reads the four bytes at `at` as a big-endian number: bytes 00 00 05 00 give 0x500, that is 1280.
// The caller must keep `at + 4` within `bytes`.
inline std::uint32_t be32(const std::string& bytes, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Asks the top-level window of that title to close (WM_DELETE_WINDOW), as a window manager does.
inline bool close_window(const std::string& display, const std::string& title) {
    // Returns false when the display cannot be reached or no listed window has exactly that title.
    // Only the first match is asked.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    // A name that cannot be interned yields XCB_ATOM_NONE.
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
    // Reads the window manager's client list, up to 1024 32-bit values. The value length counts
    // bytes, so it is divided by four to give the number of windows.
    auto* list = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool sent = false;
    if (list) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
        const int n = xcb_get_property_value_length(list) / 4;
        for (int i = 0; i < n && !sent; ++i) {
            // Titles are read as UTF8_STRING, up to 256 32-bit units, and compared whole, so a
            // longer title never matches a shorter one.
            auto* title_reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, windows[i], name, utf8, 0, 256), nullptr);
            if (title_reply &&
                std::string(static_cast<const char*>(xcb_get_property_value(title_reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(title_reply))) ==
                    title) {
                // A WM_PROTOCOLS client message whose first datum is WM_DELETE_WINDOW. With an
                // empty event mask, X delivers it to the client that created the window.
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

// The desktop panel's side of the menu-bar item: owns the status notifier watcher's name on the
// session bus and notes which item registers, from which connection.
class Watcher {
  public:
    // Blocks for up to ten seconds until the thread either owns the name or gives up. `ready`
    // tells which, and a timeout leaves it false.
    explicit Watcher(std::string address) : address_(std::move(address)) {
        thread_ = qov::start_thread_or_throw("qov-test-watcher", [this] { run(); });
        qov::testing::waitFor([this] { return owned_.load() || failed_.load(); }, 10s);
    }
    // Waking the context makes the blocking iteration in `run` return and see `stop_`. The context
    // is unreferenced only after the thread using it has joined.
    ~Watcher() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    bool ready() const { return owned_; }
    // The registering connection's unique name and the item's object path.
    std::optional<std::pair<std::string, std::string>> item() {
        // The watcher thread writes `item_` while the test thread reads it, hence the lock.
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

    // Runs on the watcher thread. Each registration replaces the previous one, so the last item to
    // register is reported. Every method, RegisterStatusNotifierHost included, gets an empty
    // reply.
    static void call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        // For example, "/Item" sent by ":1.5" is kept as (":1.5", "/Item"), and ":1.5" sent alone
        // is kept as (":1.5", "/StatusNotifierItem").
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

    // Of the three declared properties, the one left, RegisteredStatusNotifierItems, always reads
    // as an empty string list.
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError**, gpointer) {
        const std::string_view p(name);
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    // `context_` is the default context of this thread, so the connection's and the object's
    // callbacks are dispatched here and not on the test's thread.
    void run() {
        g_main_context_push_thread_default(context_);
        // A private connection to the desktop's session bus, rather than GLib's shared one, so
        // that its callbacks follow this thread's context.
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
            // The name is requested only after the object is exported, so a program that sees the
            // name can already register. Any answer but 1 leaves `owned_` false.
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
        // Either flag ends the constructor's wait. The loop then serves calls until the destructor
        // sets `stop_`.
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
    // Created with the Watcher and unreferenced in the destructor; it outlives the thread that
    // uses it.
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
    // `home_`, the data folder and `paths_` all lie inside the desktop's folder and go away with
    // it. The watcher starts last, on the desktop's session bus, and the test stops at once if it
    // could not own its name.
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
        // Any inherited G_DEBUG is removed first, so fatal-criticals is the only setting.
        auto environment = desktop_->environment();
        std::erase_if(environment, [](const std::string& e) { return e.starts_with("G_DEBUG="); });
        environment.push_back("G_DEBUG=fatal-criticals");
        if (!changed.empty()) {
            // The key keeps its '=': "HOME=/x" gives "HOME=", so a variable such as "HOMEDIR" is
            // not removed with it.
            const std::string key = changed.substr(0, changed.find('=') + 1);
            std::erase_if(environment, [&](const std::string& e) { return e.starts_with(key); });
            environment.push_back(changed);
        }
        // Output goes to "<name>.out" in the desktop folder, which `output(name)` reads back. If
        // spawning fails, the test is marked failed and an empty Child is returned.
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
        // Scans each numeric entry of /proc. The command name is taken between the first '(' and
        // the last ')' because it may itself hold spaces or parentheses, and the state and parent
        // pid follow ") ". Zombies are not counted.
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
        // True only when xwininfo exits with 0 and its report, saved to xwininfo.txt, contains
        // IsViewable.
        const auto out = desktop_->folder() / "xwininfo.txt";
        auto ran =
            qov::testing::run({"xwininfo", "-display", desktop_->display(), "-name", "Qovmark"},
                              desktop_->environment(), out);
        return ran && *ran == 0 && read_file(out).find("IsViewable") != std::string::npos;
    }

    // The number of distinct pixel values on the screen.
    std::size_t screen_colours() {
        // The shell redirects xwd's image into screen.xwd. A failed run, or a file under 100
        // bytes, counts as no colours.
        const auto file = desktop_->folder() / "screen.xwd";
        auto ran = qov::testing::run(
            {"sh", "-c",
             "xwd -root -silent -display " + desktop_->display() + " > " + file.string()},
            desktop_->environment());
        if (!ran || *ran != 0) return 0;
        const std::string xwd = read_file(file);
        if (xwd.size() < 100) return 0;
        // XWD header fields, 32-bit big-endian: header size at 0, width at 16, height at 20, bytes
        // per line at 48 and colour count at 76, with 12 bytes per colour entry. Given a 100-byte
        // header and 256 colours, pixels start at 100 + 3072 = 3172, and 1280×800 at 5120 bytes a
        // line needs 4,096,000 bytes from there.
        const auto header = be32(xwd, 0);
        const auto width = be32(xwd, 16);
        const auto line = be32(xwd, 48);
        const auto height = be32(xwd, 20);
        const auto colours = be32(xwd, 76);
        const std::size_t start = header + colours * 12;
        // Xvfb's depth 24 is stored four bytes a pixel.
        if (line < width * 4 || xwd.size() < start + std::size_t{line} * height) return 0;
        std::set<std::uint32_t> seen;
        // Every four bytes of each line are read, padding included, and the top byte is masked off
        // so only 24 bits of colour count.
        for (std::size_t at = start; at + 4 <= start + std::size_t{line} * height; at += 4)
            seen.insert(be32(xwd, at) & 0xffffff);
        return seen.size();
    }

    std::string bus_address() { return desktop_->busAddress(); }

    // A property of the item that registered with the watcher, read as a panel reads it.
    std::optional<std::string> tray_property(const char* name) {
        // Answers nothing until an item has registered. The fixture's own connection opens on
        // first use, is reused by later reads and is closed in TearDown.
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

    // GoogleTest calls this before the fixture's members are destroyed, so the connection and the
    // watcher's thread end while the desktop and its bus still run.
    void TearDown() override {
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        watcher_.reset();
    }

    // Writes the program's store ahead of a launch: setup is marked complete and the open-at-login
    // offer as made, after the database's folder is created.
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

}  // namespace qov::testing::program_fixture
