#include "testing/standin_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.h"

namespace qov::testing {
namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
</node>)";

std::string lookup(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    if (g_variant_lookup(options, key, "&s", &value)) return value;
    return {};
}

}  // namespace

struct StandInPortal::Impl {
    Options options;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint owner = 0;
    guint object = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable named;
    bool nameHeld = false;
    bool nameLost = false;
    Dialog dialog = Dialog::consent;
    int dialogs = 0;
    int closedRequests = 0;
    unsigned issued = 0;
    std::optional<PortalSelection> selection;
    std::set<std::string> honoured;
    std::map<std::string, guint> requests;                          // path: registration
    std::map<std::string, std::pair<std::string, guint>> sessions;  // path: sender, registration

    ~Impl() {
        if (thread.joinable()) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer data) {
                    auto* impl = static_cast<Impl*>(data);
                    for (auto& [path, id] : impl->requests)
                        g_dbus_connection_unregister_object(impl->connection, id);
                    for (auto& [path, session] : impl->sessions)
                        g_dbus_connection_unregister_object(impl->connection, session.second);
                    if (impl->object)
                        g_dbus_connection_unregister_object(impl->connection, impl->object);
                    if (impl->owner) g_bus_unown_name(impl->owner);
                    g_main_loop_quit(impl->loop);
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(quit, context);
            g_source_unref(quit);
            thread.join();
        }
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static std::string senderPart(const gchar* sender) {
        std::string s = sender + 1;
        for (char& c : s)
            if (c == '.') c = '_';
        return s;
    }

    void respond(const std::string& sender, const std::string& request, std::uint32_t code,
                 GVariant* results) {
        g_dbus_connection_emit_signal(connection, sender.c_str(), request.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
        unregisterRequest(request);
    }

    void unregisterRequest(const std::string& request) {
        std::lock_guard lock(mutex);
        if (auto it = requests.find(request); it != requests.end()) {
            g_dbus_connection_unregister_object(connection, it->second);
            requests.erase(it);
        }
    }

    // An object whose one method, Close, calls `closed` with its path.
    guint exportClosable(const std::string& path, const char* interface,
                         void (*closed)(Impl*, const std::string&)) {
        struct Closer {
            Impl* impl;
            void (*closed)(Impl*, const std::string&);
        };
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
                auto* closer = static_cast<Closer*>(data);
                closer->closed(closer->impl, path);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        return g_dbus_connection_register_object(
            connection, path.c_str(), g_dbus_node_info_lookup_interface(info, interface), &vtable,
            new Closer{this, closed}, [](gpointer c) { delete static_cast<Closer*>(c); }, nullptr);
    }

    std::string addRequest(const gchar* sender, GVariant* options) {
        const std::string path = std::string(kPath) + "/request/" + senderPart(sender) + "/" +
                                 lookup(options, "handle_token");
        const guint id = exportClosable(path, "org.freedesktop.portal.Request",
                                        [](Impl* impl, const std::string& closed) {
                                            {
                                                std::lock_guard lock(impl->mutex);
                                                ++impl->closedRequests;
                                            }
                                            impl->unregisterRequest(closed);
                                        });
        std::lock_guard lock(mutex);
        requests[path] = id;
        return path;
    }

    std::string addSession(const gchar* sender, GVariant* options) {
        const std::string path = std::string(kPath) + "/session/" + senderPart(sender) + "/" +
                                 lookup(options, "session_handle_token");
        const guint id = exportClosable(
            path, "org.freedesktop.portal.Session",
            [](Impl* impl, const std::string& closed) { impl->dropSession(closed); });
        std::lock_guard lock(mutex);
        sessions[path] = {sender, id};
        return path;
    }

    void dropSession(const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = sessions.find(path); it != sessions.end()) {
            g_dbus_connection_unregister_object(connection, it->second.second);
            sessions.erase(it);
        }
    }

    GVariant* granted() {
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
        g_variant_builder_add(&streams, "(u@a{sv})", options.node,
                              g_variant_builder_end(&properties));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        std::string token;
        {
            std::lock_guard lock(mutex);
            token = "token-" + std::to_string(++issued);
            honoured.insert(token);
        }
        g_variant_builder_add(&results, "{sv}", "restore_token",
                              g_variant_new_string(token.c_str()));
        return g_variant_builder_end(&results);
    }

    GVariant* empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    void call(const gchar* sender, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, GUnixFDList*) {
        const std::string name = method;
        if (name == "CreateSession") {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            const auto request = addRequest(sender, options);
            const auto session = addSession(sender, options);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session.c_str()));
            respond(sender, request, 0, g_variant_builder_end(&results));
        } else if (name == "SelectSources") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            PortalSelection s;
            g_variant_lookup(options, "types", "u", &s.types);
            g_variant_lookup(options, "cursor_mode", "u", &s.cursorMode);
            g_variant_lookup(options, "persist_mode", "u", &s.persistMode);
            if (auto token = lookup(options, "restore_token"); !token.empty())
                s.restoreToken = token;
            {
                std::lock_guard lock(mutex);
                selection = s;
            }
            const auto request = addRequest(sender, options);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            respond(sender, request, 0, empty());
        } else if (name == "Start") {
            GVariant* options = g_variant_get_child_value(parameters, 2);
            const auto request = addRequest(sender, options);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            Dialog answer = Dialog::consent;
            bool restored = false;
            {
                std::lock_guard lock(mutex);
                if (selection && selection->restoreToken &&
                    honoured.erase(*selection->restoreToken) > 0) {
                    restored = true;
                } else {
                    ++dialogs;
                    answer = dialog;
                }
            }
            if (restored || answer == Dialog::consent)
                respond(sender, request, 0, granted());
            else if (answer == Dialog::cancel)
                respond(sender, request, 1, empty());
            else if (answer == Dialog::refuse)
                respond(sender, request, 2, empty());
        } else if (name == "OpenPipeWireRemote") {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = options.pipewireFolder + "/pipewire-0";
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (fd >= 0) close(fd);
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.portal.Error.Failed", "no PipeWire");
                return;
            }
            GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                                    g_variant_new("(h)", 0), list);
            g_object_unref(list);
        }
    }
};

StandInPortal::StandInPortal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StandInPortal::~StandInPortal() = default;

std::expected<std::unique_ptr<StandInPortal>, std::string> StandInPortal::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    GError* error = nullptr;
    impl->connection = g_dbus_connection_new_for_address_sync(
        impl->options.busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!impl->connection) {
        std::string text = error ? error->message : "no bus";
        if (error) g_error_free(error);
        return std::unexpected("the stand-in portal has no bus: " + text);
    }
    g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
    impl->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    Impl* raw = impl.get();
    impl->thread = qov::start_thread_or_throw("qov-test-portal", [raw] {
        g_main_context_push_thread_default(raw->context);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
                static_cast<Impl*>(data)->call(
                    sender, method, parameters, invocation,
                    g_dbus_message_get_unix_fd_list(
                        g_dbus_method_invocation_get_message(invocation)));
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer) -> GVariant* {
                const std::string name = property;
                if (name == "AvailableSourceTypes") return g_variant_new_uint32(1);
                if (name == "AvailableCursorModes") return g_variant_new_uint32(3);
                return g_variant_new_uint32(4);
            },
            nullptr,
            {}};
        raw->object = g_dbus_connection_register_object(
            raw->connection, kPath,
            g_dbus_node_info_lookup_interface(raw->info, "org.freedesktop.portal.ScreenCast"),
            &vtable, raw, nullptr, nullptr);
        raw->owner = g_bus_own_name_on_connection(
            raw->connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                std::lock_guard lock(impl->mutex);
                impl->nameHeld = true;
                impl->named.notify_all();
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                std::lock_guard lock(impl->mutex);
                impl->nameLost = true;
                impl->named.notify_all();
            },
            raw, nullptr);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    std::unique_lock lock(impl->mutex);
    if (!impl->named.wait_for(lock, std::chrono::seconds(20),
                              [&] { return impl->nameHeld || impl->nameLost; }) ||
        !impl->nameHeld)
        return std::unexpected("the stand-in portal did not get its name");
    lock.unlock();
    return std::unique_ptr<StandInPortal>(new StandInPortal(std::move(impl)));
}

void StandInPortal::answerDialog(Dialog dialog) {
    std::lock_guard lock(impl_->mutex);
    impl_->dialog = dialog;
}

void StandInPortal::honour(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->honoured.insert(token);
}

void StandInPortal::closeSessions() {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            std::map<std::string, std::pair<std::string, guint>> closing;
            {
                std::lock_guard lock(impl->mutex);
                closing.swap(impl->sessions);
            }
            for (auto& [path, session] : closing) {
                g_dbus_connection_emit_signal(
                    impl->connection, session.first.c_str(), path.c_str(),
                    "org.freedesktop.portal.Session", "Closed",
                    g_variant_new("(@a{sv})",
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                    nullptr);
                g_dbus_connection_unregister_object(impl->connection, session.second);
            }
            return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    g_source_attach(idle, impl_->context);
    g_source_unref(idle);
}

int StandInPortal::dialogsShown() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dialogs;
}

int StandInPortal::openSessions() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->sessions.size());
}

int StandInPortal::requestsClosed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closedRequests;
}

std::optional<PortalSelection> StandInPortal::lastSelection() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->selection;
}

std::set<std::string> StandInPortal::honoured() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->honoured;
}

}  // namespace qov::testing
