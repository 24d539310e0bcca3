// Links, folders and files handed to the desktop's applications on a private session bus with a
// home of its own: the default browser is started and never waited for, so a sign-in completes
// while it still runs, also where only xdg-settings names it; a file is shown by the file
// manager on the bus, else its folder opens.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "QovmarkMac/host/linux/desktop_open.h"
#include "base/base64.h"
#include "base/thread.h"
#include "bridge/macos.h"
#include "google/auth.h"
#include "google/oauth.h"
#include "testing/loopback_http.h"
#include "testing/memory_token_store.h"
#include "testing/private_desktop.h"
#include "testing/pumped_main_thread.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qov::testing::read_file;

// The query parameters of a URL, percent-decoded.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    if (uri == nullptr || g_uri_get_query(uri) == nullptr) {
        if (uri) g_uri_unref(uri);
        return out;
    }
    GHashTable* params =
        g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
    g_uri_unref(uri);
    if (params == nullptr) return out;
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, params);
    while (g_hash_table_iter_next(&it, &key, &value))
        out.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    g_hash_table_unref(params);
    return out;
}

// Running, not merely a zombie that nobody reaped yet.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The desktop this process uses: a private session bus, and a home whose default browser and
// folder viewer are one script that records what it is given, then runs while "held" exists,
// as a browser started by its opener does.
class Desktop {
  public:
    static Desktop& get() {
        static Desktop desktop;
        return desktop;
    }
    const std::string& bus() const { return bus_; }
    fs::path home() const { return desktop_->folder() / "home"; }
    // "browser <uri>" and "files <path>" lines, one per start.
    std::string started() const { return read_file(desktop_->folder() / "started"); }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::ifstream in(desktop_->folder() / "pids");
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }
    void release() { fs::remove(held_); }
    // What `xdg-settings get default-web-browser` answers ("qov-other.desktop"); empty: it
    // fails, as where no browser is set.
    void nameDefaultBrowser(const std::string& entry) {
        std::ofstream(desktop_->folder() / "xdg-answer") << entry;
    }

  private:
    Desktop() {
        auto desktop = testing::PrivateDesktop::start({.bus = true});
        if (!desktop) throw std::runtime_error(desktop.error());
        desktop_ = std::move(*desktop);
        desktop_->useInThisProcess();
        bus_ = desktop_->busAddress();
        const fs::path folder = desktop_->folder();
        held_ = folder / "held";
        std::ofstream(held_) << "";
        const fs::path script = folder / "handler";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '"
                              << (folder / "started").string() << "'\necho $$ >> '"
                              << (folder / "pids").string() << "'\nwhile [ -e '" << held_.string()
                              << "' ]; do sleep 0.02; done\n";
        fs::permissions(script, fs::perms::owner_all);
        // GIO reads these once, at its first look for applications.
        const fs::path data = home() / ".local/share", config = home() / ".config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        fs::create_directories(folder / "no-system-data");
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_DIRS", (folder / "no-system-data").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        const std::pair<const char*, const char*> apps[] = {
            {"qov-browser", "x-scheme-handler/http;x-scheme-handler/https;"},
            {"qov-files", "inode/directory;"},
            // A browser the desktop may name although no type is given to it.
            {"qov-other", ""},
        };
        // The desktop's own answer to which browser is the default, ahead of the system's.
        const fs::path bin = folder / "bin", answer = folder / "xdg-answer";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-settings") << "#!/bin/sh\n[ -s '" << answer.string()
                                            << "' ] || exit 2\ncat '" << answer.string() << "'\n";
        fs::permissions(bin / "xdg-settings", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
        std::ofstream defaults(config / "mimeapps.list");
        defaults << "[Default Applications]\n";
        for (const auto& [name, types] : apps) {
            const std::string role = std::string(name).substr(4);
            std::ofstream(data / "applications" / (std::string(name) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << name
                << "\nExec=" << script.string() << " " << role << " %u\nMimeType=" << types << "\n";
            std::string list = types;
            for (std::size_t at = 0; (at = list.find(';')) != std::string::npos;
                 list.erase(0, at + 1))
                defaults << list.substr(0, at) << "=" << name << ".desktop\n";
        }
    }
    ~Desktop() {
        release();
        for (pid_t pid : pids()) testing::waitFor([&] { return !alive(pid); }, 5s);
    }

    std::unique_ptr<testing::PrivateDesktop> desktop_;
    std::string bus_;
    fs::path held_;
};

bridge::MacOs platform(std::string file_manager_bus) {
    return bridge::MacOs(
        {std::make_shared<testing::PumpedMainThread>(),
         {},
         nullptr,
         std::make_shared<QovmarkMac::host::GioDesktop>(std::nullopt, std::move(file_manager_bus)),
         Desktop::get().home()});
}

std::string b64(std::string_view text) {
    return base64::encode_url(text);
}

// A sign-in as the user starts it, through the desktop: a fake Google on 127.0.0.1, the
// authorization address handed to the browser `role` of the handler script, and Google's answer
// brought back to the sign-in's listener as that browser does once the user agrees. It completes
// while the browser it started still runs.
void signInThroughTheDesktop(const std::string& role) {
    auto& desktop = Desktop::get();
    httplib::Server google;
    google.Post("/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"ya29.a","refresh_token":"1//r","expires_in":3599,)"
                        R"("scope":"openid email )" +
                            std::string(google::kCalendarScope) + R"(","id_token":")" + b64("{}") +
                            "." + b64(R"({"exp":4000000000,"hd":"example.com"})") + R"(.s"})",
                        "application/json");
    });
    std::thread serving;
    const int port = testing::listenOnLoopback(google, serving);
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } stop{google, serving};
    ASSERT_NE(port, 0);

    auto macos = platform(desktop.bus());
    AuthConfig config;
    config.client = google::OAuthClient{"client-id", "client-secret"};
    config.organisation_domain = "example.com";
    config.sign_in.open_browser = [&macos](const std::string& url) { return macos.open(url); };
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto handle = AuthHandle::load(
        config, google::http_client({base + "/auth", base + "/token", base + "/events"}),
        std::make_shared<testing::MemoryTokenStore>());
    const std::size_t started_before = desktop.pids().size();
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    handle.sign_in([done](std::optional<std::string> failure) { done->set_value(failure); });

    // The browser is given the authorization address and keeps running.
    const std::string opened = role + " " + base + "/auth?";
    std::string url;
    ASSERT_TRUE(testing::waitFor([&] {
        const std::string started = desktop.started();
        const auto at = started.find(opened);
        if (at == std::string::npos || desktop.pids().size() == started_before) return false;
        url = started.substr(at + role.size() + 1, started.find('\n', at) - at - role.size() - 1);
        return true;
    })) << desktop.started();
    const pid_t browser = desktop.pids().back();
    auto query = query_of(url);
    const std::string& redirect = query["redirect_uri"];
    const auto listener =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));

    // The browser comes back with Google's answer.
    auto reply = testing::ask(listener, "GET /?state=" + query["state"] +
                                            "&code=4%2Fcode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("Signed in."), std::string::npos);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_EQ(handle.account(), Account::SignedIn);
    // All of it while the browser the sign-in started still runs.
    EXPECT_TRUE(alive(browser));
}

TEST(DesktopOpen, SignInCompletesWhileTheBrowserItStartedStillRuns) {
    signInThroughTheDesktop("browser");
}

// The web handlers GIO knows, forgotten as on a fresh account without mimeapps.list, and set
// again at the end.
class FreshAccount {
  public:
    FreshAccount() {
        for (const char* type : kWebTypes) g_app_info_reset_type_associations(type);
    }
    ~FreshAccount() {
        std::unique_ptr<GAppInfo, decltype(&g_object_unref)> browser(
            G_APP_INFO(g_desktop_app_info_new("qov-browser.desktop")), g_object_unref);
        for (const char* type : kWebTypes)
            g_app_info_set_as_default_for_type(browser.get(), type, nullptr);
    }
    static bool gioKnowsABrowser() {
        for (const char* scheme : {"http", "https"}) {
            if (GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme)) {
                g_object_unref(app);
                return true;
            }
        }
        return false;
    }

  private:
    static constexpr const char* kWebTypes[] = {"x-scheme-handler/http", "x-scheme-handler/https"};
};

TEST(DesktopOpen, SignInWithoutAWebHandlerOpensTheBrowserTheDesktopNames) {
    auto& desktop = Desktop::get();
    FreshAccount fresh;
    ASSERT_FALSE(FreshAccount::gioKnowsABrowser());
    desktop.nameDefaultBrowser("qov-other.desktop");
    unsetenv("BROWSER");
    signInThroughTheDesktop("other");
    desktop.nameDefaultBrowser("");
}

// A file manager on the bus that records the items it is asked to show.
class FileManager {
  public:
    explicit FileManager(const std::string& bus) {
        thread_ = qov::start_thread_or_throw("qov-test-files", [this, bus] { serve(bus); });
        testing::waitFor([&] {
            std::lock_guard lock(mutex_);
            return ready_;
        });
    }
    ~FileManager() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    void serve(const std::string& bus) {
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            bus.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* manager = static_cast<FileManager*>(self);
                GVariantIter* items = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(parameters, "(as&s)", &items, &startup);
                const gchar* item = nullptr;
                {
                    std::lock_guard lock(manager->mutex_);
                    while (g_variant_iter_next(items, "&s", &item)) manager->shown_.push_back(item);
                }
                g_variant_iter_free(items);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        bool owned = false;
        if (connection != nullptr && node != nullptr) {
            g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* name = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (name != nullptr) {
                guint32 answer = 0;
                g_variant_get(name, "(u)", &answer);
                owned = answer == 1;  // the primary owner
                g_variant_unref(name);
            }
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
            owned_ = owned;
        }
        g_main_loop_run(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    std::mutex mutex_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::string> shown_;
};

TEST(DesktopOpen, RevealShowsTheFileInTheFileManagerElseOpensItsFolder) {
    auto& desktop = Desktop::get();
    const fs::path file = desktop.home() / "Videos/Qovmark/Standup 2025-03-01.mp4";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";

    // No file manager on the bus: the folder opens in the default folder viewer.
    auto macos = platform(desktop.bus());
    ASSERT_TRUE(macos.reveal(file));
    ASSERT_TRUE(testing::waitFor([&] {
        return desktop.started().find("files " + file.parent_path().string() + "\n") !=
               std::string::npos;
    })) << desktop.started();

    FileManager manager(desktop.bus());
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(macos.reveal(file));
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    g_free(uri);
    g_object_unref(g);
}

// A fresh account may have no handler GIO knows for web addresses while the desktop names a
// browser through xdg-settings or $BROWSER.
TEST(DesktopOpen, WithoutAHandlerTheDesktopsBrowserOpensTheAddress) {
    auto& desktop = Desktop::get();
    desktop.nameDefaultBrowser("qov-other.desktop\n");
    unsetenv("BROWSER");
    ASSERT_TRUE(QovmarkMac::host::openInDesktopBrowser("https://example.invalid/a"));
    EXPECT_TRUE(testing::waitFor([&] {
        return desktop.started().find("other https://example.invalid/a\n") != std::string::npos;
    })) << desktop.started();

    // xdg-settings names nothing: the first command of $BROWSER that starts.
    desktop.nameDefaultBrowser("");
    const fs::path handler = desktop.home().parent_path() / "handler";
    const std::string browser = "/nonexistent/browser:" + handler.string() + " env %s";
    setenv("BROWSER", browser.c_str(), 1);
    ASSERT_TRUE(QovmarkMac::host::openInDesktopBrowser("https://example.invalid/b"));
    EXPECT_TRUE(testing::waitFor([&] {
        return desktop.started().find("env https://example.invalid/b\n") != std::string::npos;
    })) << desktop.started();

    unsetenv("BROWSER");
    auto none = QovmarkMac::host::openInDesktopBrowser("https://example.invalid/c");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("xdg-settings set default-web-browser"), std::string::npos);
}

}  // namespace
}  // namespace qov
