#include "testing/private_desktop.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "base/error.h"
#include "testing/unprivileged.h"

extern char** environ;

namespace qov::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDesktopStartLimit = 60s;

// Reads one line that a starting program writes to a pipe, e.g. its display or bus address.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) close(read);
    }
    void closeWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
};

std::optional<std::string> sessionCall(const std::string& address, const char* destination,
                                       const char* path, const char* interface, const char* member,
                                       std::initializer_list<const char*> args,
                                       bool boolean = false) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    std::optional<std::string> out;
    if (c) {
        dbus_connection_set_exit_on_disconnect(c, FALSE);
        if (dbus_bus_register(c, &error)) {
            DBusMessage* m = dbus_message_new_method_call(destination, path, interface, member);
            for (const char* a : args)
                dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
            DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, 2000, &error);
            if (r) {
                DBusMessageIter it;
                dbus_message_iter_init(r, &it);
                if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
                    DBusMessageIter v;
                    dbus_message_iter_recurse(&it, &v);
                    it = v;
                }
                if (boolean && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
                    dbus_bool_t b = FALSE;
                    dbus_message_iter_get_basic(&it, &b);
                    out = b ? "true" : "false";
                } else if (!boolean && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
                    const char* s = nullptr;
                    dbus_message_iter_get_basic(&it, &s);
                    out = s;
                }
                dbus_message_unref(r);
            }
            dbus_message_unref(m);
        }
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
    dbus_error_free(&error);
    return out;
}

bool socketAccepts(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The window manager is up once it publishes its client list.
bool clientListPublished(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ok = false;
    if (!xcb_connection_has_error(c)) {
        const char* name = "_NET_CLIENT_LIST";
        auto* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (atom && atom->atom != XCB_NONE) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            auto* p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            ok = p && p->type == XCB_ATOM_WINDOW;
            std::free(p);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return ok;
}

// What did not start, with the end of its log to say why.
std::unexpected<std::string> notStarted(const std::string& what, const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return std::unexpected(what + " did not start; its log ends:\n" + text);
}

// Starts a server that writes one line to its descriptor 3 once it serves (its display number,
// its address), and answers that line.
std::expected<std::string, std::string> startAnnouncing(Child& child,
                                                        const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& environment,
                                                        const std::filesystem::path& log) {
    Pipe p;
    auto started = Child::spawn(argv, environment, {{3, p.write}}, log);
    if (!started) return std::unexpected(started.error());
    child = std::move(*started);
    p.closeWrite();
    auto line = readLine(p.read, kDesktopStartLimit);
    // The program's own name, after the user's change when there is one.
    const auto change = std::find(argv.begin(), argv.end(), "--");
    if (!line || line->empty())
        return notStarted(
            change != argv.end() && change + 1 != argv.end() ? *(change + 1) : argv[0], log);
    return *line;
}

std::string soundScript(Sound sound) {
    if (sound == Sound::twoTones) {
        std::ifstream in(QOV_TESTING_DIR "/two_tones.pa");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return "load-module module-null-sink sink_name=speakers\n"
           "load-module module-null-source source_name=microphone\n"
           "set-default-sink speakers\nset-default-source microphone\n";
}

// A whole file of /proc, which reports a size of 0 for them.
std::string procFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes other than this one whose environment has a value naming `folder` or a path in
// it.
std::vector<pid_t> processesNaming(const std::filesystem::path& folder) {
    const std::string exact = "=" + folder.string();
    const std::string inside = exact + "/";
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} ||
            pid == getpid())
            continue;
        const std::string environment = procFile(entry.path() / "environ");
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            const std::string_view variable(environment.data() + at, end - at);
            if (variable.find(inside) != std::string_view::npos || variable.ends_with(exact)) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

std::string commandLine(pid_t pid) {
    std::string line = procFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

std::expected<std::unique_ptr<PrivateDesktop>, std::string> PrivateDesktop::start(
    const DesktopParts& parts) {
    if (parts.windowManager && !parts.screen)
        return std::unexpected("a window manager needs a screen");
    if (parts.accessibility && !parts.bus)
        return std::unexpected("the accessibility bus needs the session bus");
    if (parts.pipewire && !parts.bus) return std::unexpected("PipeWire needs the session bus");
    if (parts.sound == Sound::silentOnPipeWire && !parts.pipewire)
        return std::unexpected("PipeWire's sound server needs PipeWire");
    // Other tests start and stop X servers meanwhile; a desktop caught in that starts afresh.
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<PrivateDesktop> d(new PrivateDesktop());
        auto started = d->launch(parts);
        if (started) return d;
        error = started.error();
    }
    return std::unexpected(error);
}

// Where no session bus was asked for, D-Bus's clients would start one of their own on the
// desktop's display (autolaunch), which outlives the desktop: an address that answers nothing
// stops them.
std::string PrivateDesktop::sessionBusAddress() const {
    return busAddress_.empty() ? "unix:path=" + (dir_.path / "run/no-session-bus").string()
                               : busAddress_;
}

std::vector<std::string> PrivateDesktop::environment() const {
    const std::map<std::string, std::string> ours = {
        {"HOME", (dir_.path / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
        {"XDG_CONFIG_HOME", (dir_.path / "home/.config").string()},
        {"XDG_CACHE_HOME", (dir_.path / "home/.cache").string()},
        {"XDG_DATA_HOME", (dir_.path / "home/.local/share").string()},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", sessionBusAddress()},
        {"DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress_},
        {"PULSE_SERVER", soundServer_},
    };
    // Nothing of the session this runs in may leak into the desktop.
    const std::set<std::string> dropped = {"WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "XAUTHORITY",
                                           "DBUS_SYSTEM_BUS_ADDRESS", "SESSION_MANAGER"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (!ours.contains(key) && !dropped.contains(key)) env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : ours) {
        if (!v.empty()) env.push_back(k + "=" + v);
    }
    return env;
}

void PrivateDesktop::useInThisProcess() const {
    // A part not asked for is not reached in the session this runs in either.
    const std::string bus = sessionBusAddress();
    const std::pair<const char*, const std::string*> ours[] = {
        {"DISPLAY", &display_},
        {"DBUS_SESSION_BUS_ADDRESS", &bus},
        {"PULSE_SERVER", &soundServer_},
    };
    for (const auto& [name, value] : ours) {
        if (value->empty())
            unsetenv(name);
        else
            setenv(name, value->c_str(), 1);
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");
}

std::optional<bool> PrivateDesktop::accessibilityEnabled() const {
    auto v =
        sessionCall(busAddress_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                    "Get", {"org.a11y.Status", "IsEnabled"}, true);
    if (!v) return std::nullopt;
    return *v == "true";
}

namespace {
std::function<void(const std::string&)> strayReport = [](const std::string& text) {
    std::cerr << text << "\n";
};
}  // namespace

void reportStraysWith(std::function<void(const std::string&)> report) {
    strayReport = std::move(report);
}

PrivateDesktop::~PrivateDesktop() {
    const auto strays = stopAndEndStrays();
    if (strays.empty()) return;
    std::string text = "processes left running on the private desktop, now ended:";
    for (const auto& s : strays) text += "\n  " + s;
    strayReport(text);
}

std::vector<std::string> PrivateDesktop::stopAndEndStrays() {
    for (Child* part : {&sessionManager_, &pipewire_, &windowManager_, &sound_, &accessibility_,
                        &systemBus_, &bus_, &screen_, &outerScreen_})
        part->stop();
    // What its parts started may still be on its way out once they are gone.
    if (waitFor([&] { return processesNaming(dir_.path).empty(); }, 5s)) return {};
    std::vector<std::string> ended;
    for (const pid_t pid : processesNaming(dir_.path)) {
        ended.push_back(std::to_string(pid) + " " + commandLine(pid));
        kill(pid, SIGKILL);
    }
    return ended;
}

std::vector<std::string> PrivateDesktop::asUser(std::vector<std::string> argv) const {
    if (unprivileged_ && can_change_owner())
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups", "--"});
    return argv;
}

std::expected<void, std::string> PrivateDesktop::launch(const DesktopParts& parts) {
    std::filesystem::create_directories(dir_.path / "home/.config");
    std::filesystem::create_directories(dir_.path / "run");
    std::filesystem::permissions(dir_.path / "run", std::filesystem::perms::owner_all);
    unprivileged_ = parts.unprivileged;
    if (unprivileged_ && can_change_owner()) {
        // The user reaches its folders through ours, and nothing else in it.
        std::filesystem::permissions(dir_.path, std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
        give_to_unprivileged(dir_.path / "home");
        give_to_unprivileged(dir_.path / "run");
    }
    if (parts.screen) QOV_CHECK(startScreen(*parts.screen));
    if (parts.bus) QOV_CHECK(startBus());
    if (parts.systemBus) QOV_CHECK(startSystemBus());
    if (parts.accessibility) QOV_CHECK(startAccessibility());
    if (parts.sound != Sound::none && parts.sound != Sound::silentOnPipeWire)
        QOV_CHECK(startSound(parts.sound));
    if (parts.windowManager) QOV_CHECK(startWindowManager());
    if (parts.pipewire) QOV_CHECK(startPipeWire());
    if (parts.sound == Sound::silentOnPipeWire) QOV_CHECK(startSoundOnPipeWire());
    return {};
}

std::expected<void, std::string> PrivateDesktop::startPipeWire() {
    // Its socket lies in the desktop's runtime folder; the session manager links a reader to
    // the node it asks for.
    const auto log = dir_.path / "pipewire.log";
    auto server = Child::spawn(asUser({"pipewire"}), environment(), {}, log);
    if (!server) return std::unexpected(server.error());
    pipewire_ = std::move(*server);
    if (!waitFor([&] { return socketAccepts(dir_.path / "run/pipewire-0"); }, kDesktopStartLimit))
        return notStarted("pipewire", log);
    pipewireFolder_ = (dir_.path / "run").string();
    auto manager =
        Child::spawn(asUser({"wireplumber"}), environment(), {}, dir_.path / "wireplumber.log");
    if (!manager) return std::unexpected(manager.error());
    sessionManager_ = std::move(*manager);
    return {};
}

std::expected<void, std::string> PrivateDesktop::startScreen(const Screen& screen) {
    const std::string size =
        std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
    // The X server picks a free display and says which once it accepts connections.
    if (!screen.resizable) {
        auto number = startAnnouncing(screen_,
                                      asUser({"Xvfb", "-displayfd", "3", "-screen", "0", size,
                                              "-nolisten", "tcp", "-noreset"}),
                                      environment(), dir_.path / "xvfb.log");
        if (!number) return std::unexpected(number.error());
        display_ = ":" + *number;
        return {};
    }
    // Room for the largest size the nested server offers.
    auto outer = startAnnouncing(outerScreen_,
                                 asUser({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24",
                                         "-nolisten", "tcp", "-noreset"}),
                                 environment(), dir_.path / "xvfb.log");
    if (!outer) return std::unexpected(outer.error());
    auto env = environment();
    env.push_back("DISPLAY=:" + *outer);
    auto number = startAnnouncing(screen_,
                                  asUser({"Xephyr", "-displayfd", "3", "-screen", size,
                                          "-resizeable", "-nolisten", "tcp", "-noreset"}),
                                  env, dir_.path / "xephyr.log");
    if (!number) return std::unexpected(number.error());
    display_ = ":" + *number;
    return {};
}

std::expected<void, std::string> PrivateDesktop::startBus() {
    // Its socket lies in the desktop's folder.
    std::string config = "--session";
    if (unprivileged_ && can_change_owner()) {
        // A session bus admits its own user only; the test's checks reach it as root.
        const auto file = dir_.path / "bus.conf";
        std::ofstream out(file);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
               "<policy context=\"default\"><allow user=\"root\"/></policy></busconfig>\n";
        config = "--config-file=" + file.string();
    }
    auto address = startAnnouncing(
        bus_,
        asUser({"dbus-daemon", config, "--nofork", "--nopidfile",
                "--address=unix:path=" + (dir_.path / "run/bus").string(), "--print-address=3"}),
        environment(), dir_.path / "dbus.log");
    if (!address) return std::unexpected(address.error());
    busAddress_ = *address;
    return {};
}

std::expected<void, std::string> PrivateDesktop::startSystemBus() {
    // A session bus's rules are enough: what is asked of it has no service here and fails.
    auto address =
        startAnnouncing(systemBus_,
                        asUser({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + (dir_.path / "run/system_bus").string(),
                                "--print-address=3"}),
                        environment(), dir_.path / "system-bus.log");
    if (!address) return std::unexpected(address.error());
    systemBusAddress_ = *address;
    return {};
}

bool PrivateDesktop::nameOwned(const std::string& name) const {
    return sessionCall(busAddress_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "NameHasOwner", {name.c_str()}, true) == "true";
}

std::expected<void, std::string> PrivateDesktop::startAccessibility() {
    const auto log = dir_.path / "at-spi.log";
    // The launcher keeps its enabled flag in the settings store; in memory it takes a change at
    // once, where the desktop's store applies it through a service of its own that a loaded
    // machine may start too late, and then answers the old value again.
    auto env = environment();
    env.push_back("GSETTINGS_BACKEND=memory");
    auto launcher = Child::spawn(asUser({"/usr/libexec/at-spi-bus-launcher"}), env, {}, log);
    if (!launcher) return std::unexpected(launcher.error());
    accessibility_ = std::move(*launcher);
    if (!waitFor(
            [&] {
                return sessionCall(busAddress_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                   "GetAddress", {})
                    .has_value();
            },
            kDesktopStartLimit))
        return notStarted("the accessibility bus", log);
    return {};
}

std::expected<void, std::string> PrivateDesktop::startSound(Sound sound) {
    // Reached on a socket of this desktop only.
    const auto socket = dir_.path / "run/pulse-native";
    const auto script = dir_.path / "pulse.pa";
    const auto log = dir_.path / "pulse.log";
    {
        std::ofstream out(script);
        out << soundScript(sound)
            << "\nload-module module-native-protocol-unix socket=" << socket.string()
            << " auth-anonymous=1\n";
    }
    auto pulse = Child::spawn(asUser({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no",
                                      "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                                      "--disable-shm=yes", "--log-target=stderr"}),
                              environment(), {}, log);
    if (!pulse) return std::unexpected(pulse.error());
    sound_ = std::move(*pulse);
    // The daemon answers once its start-up script has run.
    if (!waitFor([&] { return socketAccepts(socket); }, kDesktopStartLimit))
        return notStarted("pulseaudio", log);
    soundServer_ = "unix:" + socket.string();
    return {};
}

std::expected<void, std::string> PrivateDesktop::startSoundOnPipeWire() {
    // Its socket is the one PulseAudio's clients look for in the runtime folder.
    const auto socket = dir_.path / "run/pulse/native";
    const auto log = dir_.path / "pipewire-pulse.log";
    auto pulse = Child::spawn(asUser({"pipewire-pulse"}), environment(), {}, log);
    if (!pulse) return std::unexpected(pulse.error());
    sound_ = std::move(*pulse);
    if (!waitFor([&] { return socketAccepts(socket); }, kDesktopStartLimit))
        return notStarted("pipewire-pulse", log);
    soundServer_ = "unix:" + socket.string();
    // The server has no sink of its own without a sound card.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"load-module", "module-null-sink", "sink_name=speakers", "rate=48000"},
             {"load-module", "module-null-sink", "sink_name=mic", "rate=48000", "channels=1"},
             {"set-default-sink", "speakers"},
             {"set-default-source", "mic.monitor"}}) {
        std::vector<std::string> argv{"pactl", "-s", soundServer_};
        argv.insert(argv.end(), command.begin(), command.end());
        auto done = run(asUser(argv), environment(), dir_.path / "pactl.log");
        if (!done || *done != 0)
            return std::unexpected("pactl " + command[0] +
                                   " failed: " + (done ? std::to_string(*done) : done.error()) +
                                   "\n" + notStarted("pipewire-pulse", log).error());
    }
    return {};
}

std::expected<void, std::string> PrivateDesktop::startWindowManager() {
    const auto log = dir_.path / "openbox.log";
    auto wm = Child::spawn(asUser({"openbox", "--sm-disable"}), environment(), {}, log);
    if (!wm) return std::unexpected(wm.error());
    windowManager_ = std::move(*wm);
    if (!waitFor([&] { return clientListPublished(display_); }, kDesktopStartLimit))
        return std::unexpected(notStarted("the window manager", log).error() + "\n" +
                               notStarted("Xvfb", dir_.path / "xvfb.log").error());
    return {};
}

}  // namespace qov::testing
