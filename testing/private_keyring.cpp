/*
 * Runs a private dbus-daemon and gnome-keyring-daemon under a temporary folder and drives the
 * Secret Service over GDBus. `start` writes the bus configuration, starts the bus, waits for its
 * socket and sets this process's DBUS_SESSION_BUS_ADDRESS before `start_service` launches the
 * daemon, so every later `call` reaches the private bus. `start_service` feeds the keyring
 * password on the daemon's standard input and waits until the service name is owned, and
 * `stop_service` waits until it is gone. `lock` and `unlock` both look up the default collection
 * first, then call the service on it.
 */
#include "testing/private_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "testing/wait.h"

namespace qov::testing {
namespace {

namespace fs = std::filesystem;

// The bus name and object path that every `call` addresses and that `service_owned` watches.
constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";

// Frees `error` and returns its message, or "no answer" when there is none, so each caller's
// GError is released once, on the path that reports it.
std::string taken(GError* error) {
    std::string text = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return text;
}

// A call on the Secret Service; its answer, or why there is none.
std::expected<GVariant*, std::string> call(const char* interface, const char* method,
                                           GVariant* args, const GVariantType* answer) {
    GError* error = nullptr;
    // The session bus is fetched on each call and its reference dropped afterwards. A reply
    // belongs to the caller, who must unref it. A null `answer` accepts a reply of any type, and
    // the timeout is 5000 ms.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected(taken(error));
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, kPath, interface, method, args, answer,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(std::string(method) + ": " + taken(error));
    return reply;
}

std::expected<std::string, std::string> default_collection() {
    auto reply = call("org.freedesktop.Secret.Service", "ReadAlias",
                      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!reply) return std::unexpected(reply.error());
    const gchar* path = nullptr;
    // "&o" borrows the string from the reply, so it is copied into `out` before the reply is
    // freed.
    g_variant_get(*reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(*reply);
    // ReadAlias answers "/" when no collection has the alias "default", which becomes an error
    // here rather than a path.
    if (out == "/") return std::unexpected(std::string("no default collection"));
    return out;
}

// True only when the bus answers NameHasOwner with true within one second. No bus, an error or a
// timeout all count as not owned, which both waits below rely on.
bool service_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has == TRUE;
}

}  // namespace

std::expected<std::unique_ptr<PrivateKeyring>, std::string> PrivateKeyring::start() {
    std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
    const fs::path root = keyring->temp_.path;
    fs::create_directories(root / "data");
    fs::create_directories(root / "run");
    // "run" is the runtime folder handed to the daemon and holds the bus socket, so it is left
    // open to its owner only (owner_all, replacing all other bits).
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A session bus without service folders: nothing on it is started on demand.
    const fs::path socket = root / "run/bus";
    {
        // The file is closed at the end of this block, before dbus-daemon reads it. The bus
        // listens only on the socket in "run", uses EXTERNAL authentication and lets any
        // connection own and reach any name.
        std::ofstream config(root / "bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path="
               << socket.string()
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n";
    }
    auto bus = Child::spawn(
        {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"},
        {"PATH=/usr/bin:/bin"}, {}, root / "dbus.log");
    if (!bus) return std::unexpected("dbus-daemon could not start: " + bus.error());
    keyring->bus_ = std::move(*bus);
    // The socket's appearance is taken as the bus being ready. Five seconds without it fails
    // `start`, and the destructor still stops the bus child.
    if (!waitFor([&] { return fs::exists(socket); }, std::chrono::seconds(5)))
        return std::unexpected(std::string("the private bus did not come up"));
    keyring->address_ = "unix:path=" + socket.string();
    // libsecret finds the bus through the environment of this process.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address_.c_str(), 1);
    // This must follow setenv: the daemon is given `address_` directly, but this process's own
    // calls find the bus through the environment.
    if (auto started = keyring->start_service(); !started) return std::unexpected(started.error());
    return keyring;
}

// The daemon stops before the bus it is connected to, the reverse of starting.
PrivateKeyring::~PrivateKeyring() {
    daemon_.stop();
    bus_.stop();
}

std::expected<void, std::string> PrivateKeyring::start_service() {
    const fs::path root = temp_.path;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
    auto daemon = Child::spawn(
        {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
        {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + root.string(),
         "XDG_DATA_HOME=" + (root / "data").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()},
        {{0, in[0]}}, "/dev/null");
    // The read end is closed whether or not spawning succeeded, and the write end is closed after
    // the four bytes, so the daemon reads the password and then end of file.
    close(in[0]);
    // The login keyring's password: the daemon creates the keyring, or opens it, with it.
    const bool written = write(in[1], "test", 4) == 4;
    close(in[1]);
    if (!daemon) return std::unexpected("gnome-keyring-daemon could not start: " + daemon.error());
    daemon_ = std::move(*daemon);
    if (!written) return std::unexpected(std::string("the keyring's password was not handed on"));
    // Since the bus starts nothing on demand, only this daemon can come to own the name.
    if (!waitFor([] { return service_owned(); }, std::chrono::seconds(5)))
        return std::unexpected(std::string("the Secret Service did not come up"));
    return {};
}

// Waits up to five seconds for the name to lose its owner, so a following `start_service` does not
// meet the old daemon. A timeout is ignored.
void PrivateKeyring::stop_service() {
    daemon_.stop();
    waitFor([] { return !service_owned(); }, std::chrono::seconds(5));
}

std::expected<void, std::string> PrivateKeyring::lock() {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    // "^ao" takes a null-terminated array of C strings, here just the default collection's path.
    const char* paths[] = {collection->c_str(), nullptr};
    auto reply =
        call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
}

std::expected<void, std::string> PrivateKeyring::unlock() {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    // A plain session carries the password as it is: the bus is this test's own.
    auto session =
        call("org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!session) return std::unexpected(session.error());
    GVariant* output = nullptr;
    const gchar* session_path = nullptr;
    // Only the session's object path is kept. The output variant of a plain session is freed
    // unused.
    g_variant_get(*session, "(v&o)", &output, &session_path);
    const std::string path = session_path;
    g_variant_unref(output);
    g_variant_unref(*session);
    static const char kPassword[] = "test";
    // The secret is (session path, parameters, value, content type). The parameters are empty for
    // a plain session, and the value is the four bytes of "test" without the terminating NUL,
    // hence sizeof - 1. This is the same password `start_service` gave the daemon.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
        "text/plain");
    auto reply = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                      "UnlockWithMasterPassword",
                      g_variant_new("(o@(oayays))", collection->c_str(), secret), nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
}

}  // namespace qov::testing
