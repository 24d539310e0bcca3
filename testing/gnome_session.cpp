#include "testing/gnome_session.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "testing/wait.h"

namespace qov::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kGnomePortal = "/usr/libexec/xdg-desktop-portal-gnome";
constexpr const char* kTrayExtension = "ubuntu-appindicators@ubuntu.com";
constexpr const char* kDisplay = "wayland-0";
// A loaded machine takes its time over the shell's start.
constexpr auto kSessionStartLimit = 60s;

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(gchar* owned) {
    std::string out = owned ? owned : "";
    g_free(owned);
    return out;
}

using Visitor = std::function<bool(AtspiAccessible*, const std::string&, const std::string&)>;

// Calls `f(accessible, role, name)` on every accessible of the applications `mine` picks, depth
// first, until it answers true; true when it did.
bool visitWhere(const std::function<bool(AtspiAccessible*)>& mine, const Visitor& f) {
    std::function<bool(AtspiAccessible*, int)> walk = [&](AtspiAccessible* a, int depth) {
        if (depth > 40) return false;
        if (f(a, text(atspi_accessible_get_role_name(a, nullptr)),
              text(atspi_accessible_get_name(a, nullptr))))
            return true;
        const int n = atspi_accessible_get_child_count(a, nullptr);
        for (int i = 0; i < n; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
            if (child == nullptr) continue;
            const bool done = walk(child, depth + 1);
            g_object_unref(child);
            if (done) return true;
        }
        return false;
    };
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    bool done = false;
    for (int i = 0; i < apps && !done; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (app == nullptr) continue;
        if (mine(app)) done = walk(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return done;
}

using Application = std::function<bool(AtspiAccessible* app)>;

Application named(const std::string& name) {
    return [name](AtspiAccessible* app) {
        return text(atspi_accessible_get_name(app, nullptr)) == name;
    };
}

Application ofProcess(pid_t pid) {
    return [pid](AtspiAccessible* app) {
        return static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid;
    };
}

bool visit(const std::string& application, const Visitor& f) {
    return visitWhere(named(application), f);
}

std::string treeOf(const Application& mine) {
    std::string tree;
    visitWhere(mine, [&](AtspiAccessible*, const std::string& role, const std::string& name) {
        tree += role + " \"" + name + "\"\n";
        return false;
    });
    return tree;
}

bool act(AtspiAccessible* a) {
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (action == nullptr) return false;
    const bool done = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return done;
}

bool isChecked(AtspiAccessible* a) {
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    const bool checked = states && atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    if (states) g_object_unref(states);
    return checked;
}

// The keys the tests press, as X keysyms.
std::optional<std::uint32_t> keysym(const std::string& name) {
    static const std::pair<const char*, std::uint32_t> kNamed[] = {
        {"Tab", 0xff09},     {"Return", 0xff0d},    {"Escape", 0xff1b}, {"F10", 0xffc7},
        {"Shift_L", 0xffe1}, {"Control_L", 0xffe3}, {"Alt_L", 0xffe9},
    };
    for (const auto& [n, sym] : kNamed)
        if (name == n) return sym;
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return std::uint32_t(name[0]);
    return std::nullopt;
}

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";

// The dialog is a window of GNOME's portal backend.
constexpr const char* kDialogOwner = "xdg-desktop-portal-gnome";

}  // namespace

std::optional<std::string> GnomeSession::missing(const Options& options) {
    const std::pair<bool, const char*> needs[] = {
        {on_path("gnome-shell"), "gnome-shell"},
        {::access(kPortal, X_OK) == 0, "xdg-desktop-portal"},
        {::access(kGnomePortal, X_OK) == 0, "xdg-desktop-portal-gnome"},
        {on_path("pipewire"), "pipewire"},
        {on_path("wireplumber"), "wireplumber"},
        {on_path("pulseaudio"), "pulseaudio"},
        {on_path("dbus-daemon"), "dbus-daemon"},
        {on_path("gsettings"), "libglib2.0-bin"},
        {!options.trayHost ||
             std::filesystem::exists(std::string("/usr/share/gnome-shell/extensions/") +
                                     kTrayExtension),
         "gnome-shell-extension-appindicator"},
    };
    for (const auto& [present, package] : needs)
        if (!present) return std::string(package) + " is not installed";
    return std::nullopt;
}

std::expected<std::unique_ptr<GnomeSession>, std::string> GnomeSession::start(
    const Options& options) {
    if (auto lacking = missing(options)) return std::unexpected(*lacking);
    std::unique_ptr<GnomeSession> s(new GnomeSession());
    auto launched = s->launch(options);
    if (!launched) return std::unexpected(launched.error() + "\n" + s->logs());
    return s;
}

GnomeSession::~GnomeSession() {
    portal_.stop();
    portalBackend_.stop();
    shell_.stop();
    desktop_.reset();
}

std::vector<std::string> GnomeSession::environment() const {
    // GTK picks its backend from the session, as on a desktop.
    auto env = desktop_->environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("GDK_BACKEND="); });
    return with_variables(std::move(env),
                          {std::string("WAYLAND_DISPLAY=") + kDisplay, "XDG_SESSION_TYPE=wayland",
                           "XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_DESKTOP=gnome"});
}

void GnomeSession::useInThisProcess() const {
    desktop_->useInThisProcess();
    setenv("XDG_RUNTIME_DIR", (folder() / "run").c_str(), 1);
    setenv("WAYLAND_DISPLAY", kDisplay, 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", desktop_->systemBusAddress().c_str(), 1);
}

std::string GnomeSession::logs() const {
    std::string out;
    for (const char* name : {"shell.log", "portal-gnome.log", "portal.log"}) {
        std::string log = contents(folder() / name);
        if (log.size() > 3000) log = log.substr(log.size() - 3000);
        out += std::string("--- ") + name + "\n" + log;
    }
    return out;
}

std::expected<void, std::string> GnomeSession::launch(const Options& options) {
    auto desktop = PrivateDesktop::start({.bus = true,
                                          .sound = Sound::silent,
                                          .pipewire = true,
                                          .systemBus = true,
                                          .unprivileged = true});
    if (!desktop) return std::unexpected(desktop.error());
    desktop_ = std::move(*desktop);
    const auto env = environment();
    if (options.trayHost) {
        auto set = run(asUser({"gsettings", "set", "org.gnome.shell", "enabled-extensions",
                               std::string("['") + kTrayExtension + "']"}),
                       env, folder() / "gsettings.log");
        if (!set || *set != 0) return std::unexpected("the tray extension cannot be enabled");
    }
    // Services the bus starts on demand (the accessibility bus, the permission store) see the
    // session as its clients do.
    auto activation = run(
        asUser({"dbus-update-activation-environment", std::string("WAYLAND_DISPLAY=") + kDisplay,
                "XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland"}),
        env, folder() / "activation.log");
    if (!activation || *activation != 0)
        return std::unexpected("the bus's activation environment cannot be set");

    // The shell names its own display; its environment must not name one to join.
    std::vector<std::string> shellEnv = env;
    std::erase_if(shellEnv, [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY="); });
    auto shell =
        Child::spawn(asUser({"gnome-shell", "--headless", "--wayland", "--no-x11",
                             "--wayland-display", kDisplay, "--virtual-monitor",
                             std::to_string(options.width) + "x" + std::to_string(options.height)}),
                     shellEnv, {}, folder() / "shell.log");
    if (!shell) return std::unexpected(shell.error());
    shell_ = std::move(*shell);
    // GNOME's backend casts through the compositor's own screen-cast service.
    if (!waitFor(
            [&] { return desktop_->nameOwned("org.gnome.Mutter.ScreenCast") || !shell_.running(); },
            kSessionStartLimit) ||
        !shell_.running())
        return std::unexpected("gnome-shell did not start");

    auto backend =
        Child::spawn(asUser({kGnomePortal, "-r"}), env, {}, folder() / "portal-gnome.log");
    if (!backend) return std::unexpected(backend.error());
    portalBackend_ = std::move(*backend);
    // Started before its backend is on the bus, the portal would have the bus start another.
    if (!waitFor([&] { return desktop_->nameOwned("org.freedesktop.impl.portal.desktop.gnome"); },
                 kSessionStartLimit))
        return std::unexpected("xdg-desktop-portal-gnome did not start");
    auto portal = Child::spawn(asUser({kPortal, "-r"}), env, {}, folder() / "portal.log");
    if (!portal) return std::unexpected(portal.error());
    portal_ = std::move(*portal);
    if (!waitFor([&] { return desktop_->nameOwned("org.freedesktop.portal.Desktop"); },
                 kSessionStartLimit))
        return std::unexpected("xdg-desktop-portal did not start");
    return {};
}

bool shareDialogShown() {
    atspi_init();
    return visit(kDialogOwner, [](AtspiAccessible*, const std::string& role, const std::string&) {
        return role == "dialog" || role == "frame" || role == "window";
    });
}

bool answerShareDialog(std::chrono::milliseconds limit, std::string& tree) {
    atspi_init();
    bool selected = false;
    bool pressed = false;
    waitFor(
        [&] {
            tree = treeOf(named(kDialogOwner));
            // The monitors are the rows of the dialog's list.
            if (!selected)
                selected = visit(kDialogOwner, [](AtspiAccessible* a, const std::string& role,
                                                  const std::string&) {
                    if (role != "list") return false;
                    AtspiSelection* selection = atspi_accessible_get_selection_iface(a);
                    if (selection == nullptr) return false;
                    const bool done = atspi_selection_select_child(selection, 0, nullptr);
                    g_object_unref(selection);
                    return done;
                });
            if (!selected) return false;
            // Unticked, the desktop forgets the grant when the cast ends ("Remember this
            // selection" in GNOME 43, "Allow restoring" elsewhere).
            visit(kDialogOwner,
                  [](AtspiAccessible* a, const std::string& role, const std::string& name) {
                      if (role != "check box" ||
                          !(name.starts_with("Remember") || name.starts_with("Allow")))
                          return false;
                      if (!isChecked(a)) act(a);
                      return true;
                  });
            // GTK names the button by its mnemonic and its label: "_Share Share".
            pressed = visit(kDialogOwner, [](AtspiAccessible* a, const std::string& role,
                                             const std::string& name) {
                return role == "push button" && (name == "Share" || name.ends_with(" Share")) &&
                       act(a);
            });
            return pressed;
        },
        limit);
    return pressed;
}

bool pressAccessible(pid_t pid, const std::string& role, const std::string& name) {
    atspi_init();
    return visitWhere(ofProcess(pid),
                      [&](AtspiAccessible* a, const std::string& r, const std::string& n) {
                          return (role.empty() || r == role) && n == name && act(a);
                      });
}

std::string accessibleTree(pid_t pid) {
    atspi_init();
    return treeOf(ofProcess(pid));
}

std::string accessibleStates(pid_t pid, const std::string& role, const std::string& name) {
    atspi_init();
    std::string states;
    visitWhere(ofProcess(pid), [&](AtspiAccessible* a, const std::string& r, const std::string& n) {
        if (r != role || n != name) return false;
        AtspiStateSet* set = atspi_accessible_get_state_set(a);
        GArray* held = set != nullptr ? atspi_state_set_get_states(set) : nullptr;
        auto* names = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
        states = " ";
        for (guint i = 0; held != nullptr && i < held->len; ++i)
            if (const GEnumValue* v = g_enum_get_value(names, g_array_index(held, gint, i)))
                states += std::string(v->value_nick) + " ";
        g_type_class_unref(names);
        if (held != nullptr) g_array_unref(held);
        if (set != nullptr) g_object_unref(set);
        return true;
    });
    return states;
}

std::string focusedAccessible(pid_t pid) {
    atspi_init();
    std::string found;
    visitWhere(ofProcess(pid),
               [&](AtspiAccessible* a, const std::string& role, const std::string& name) {
                   // The document holds the focus with the control in it: the control is the one
                   // named.
                   if (role == "document web" || role == "scroll pane") return false;
                   AtspiStateSet* set = atspi_accessible_get_state_set(a);
                   const bool focused = set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
                   if (set) g_object_unref(set);
                   if (focused) found = role + " \"" + name + "\"";
                   return focused;
               });
    return found;
}

std::expected<std::unique_ptr<GnomeKeyboard>, std::string> GnomeKeyboard::start() {
    std::unique_ptr<GnomeKeyboard> keyboard(new GnomeKeyboard());
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr)
        keyboard->bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    auto failed = [&](const std::string& what) {
        std::string text = what + ": " + (error != nullptr ? error->message : "no answer");
        g_clear_error(&error);
        return std::unexpected(text);
    };
    if (keyboard->bus_ == nullptr) return failed("no session bus");
    // The session lives as long as this connection.
    GVariant* created = g_dbus_connection_call_sync(
        keyboard->bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
        "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    if (created == nullptr) return failed("no remote-desktop session");
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    keyboard->session_ = path;
    g_variant_unref(created);
    GVariant* started =
        g_dbus_connection_call_sync(keyboard->bus_, kRemoteDesktop, keyboard->session_.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (started == nullptr) return failed("the remote-desktop session did not start");
    g_variant_unref(started);
    return keyboard;
}

GnomeKeyboard::~GnomeKeyboard() {
    if (bus_ == nullptr) return;
    if (!session_.empty())
        if (GVariant* stopped = g_dbus_connection_call_sync(
                bus_, kRemoteDesktop, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr))
            g_variant_unref(stopped);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

bool GnomeKeyboard::press(const std::vector<std::string>& keys) {
    std::vector<std::uint32_t> syms;
    for (const auto& name : keys) {
        const auto sym = keysym(name);
        if (!sym) return false;
        syms.push_back(*sym);
    }
    auto send = [&](std::uint32_t sym, bool down) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kRemoteDesktop, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
            "NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        return reply != nullptr;
    };
    bool sent = true;
    for (const auto sym : syms) sent = send(sym, true) && sent;
    for (auto sym = syms.rbegin(); sym != syms.rend(); ++sym) sent = send(*sym, false) && sent;
    return sent;
}

}  // namespace qov::testing
