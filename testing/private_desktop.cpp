#include "testing/private_desktop.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qov::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 60s;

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

}  // namespace

std::expected<std::unique_ptr<PrivateDesktop>, std::string> PrivateDesktop::start() {
    // Other tests start and stop X servers meanwhile; a desktop caught in that starts afresh.
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<PrivateDesktop> d(new PrivateDesktop());
        auto started = d->launch();
        if (started) return d;
        error = started.error();
    }
    return std::unexpected(error);
}

PrivateDesktop::~PrivateDesktop() {
    while (!children_.empty()) children_.pop_back();
}

std::vector<std::string> PrivateDesktop::environment() const {
    const std::map<std::string, std::string> ours = {
        {"HOME", (dir_.path / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
        {"XDG_CONFIG_HOME", (dir_.path / "home/.config").string()},
        {"XDG_CACHE_HOME", (dir_.path / "home/.cache").string()},
        {"XDG_DATA_HOME", (dir_.path / "home/.local/share").string()},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
        {"PULSE_SERVER", pulseServer_},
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
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    setenv("PULSE_SERVER", pulseServer_.c_str(), 1);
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

std::expected<void, std::string> PrivateDesktop::launch() {
    const auto home = dir_.path / "home";
    const auto runtime = dir_.path / "run";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // The X server picks a free display and says which.
    {
        Pipe p;
        auto x = Child::spawn(
            {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            environment(), {{3, p.write}}, dir_.path / "xvfb.log");
        if (!x) return std::unexpected(x.error());
        children_.push_back(std::move(*x));
        p.closeWrite();
        auto number = readLine(p.read, kStartLimit);
        if (!number || number->empty()) return notStarted("Xvfb", dir_.path / "xvfb.log");
        display_ = ":" + *number;
    }
    {
        Pipe p;
        auto bus = Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                environment(), {{3, p.write}}, dir_.path / "dbus.log");
        if (!bus) return std::unexpected(bus.error());
        children_.push_back(std::move(*bus));
        p.closeWrite();
        auto address = readLine(p.read, kStartLimit);
        if (!address || address->empty()) return notStarted("dbus-daemon", dir_.path / "dbus.log");
        busAddress_ = *address;
    }
    auto a11y = Child::spawn({"/usr/libexec/at-spi-bus-launcher"}, environment(), {},
                             dir_.path / "at-spi.log");
    if (!a11y) return std::unexpected(a11y.error());
    children_.push_back(std::move(*a11y));
    if (!waitFor(
            [&] {
                return sessionCall(busAddress_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                   "GetAddress", {})
                    .has_value();
            },
            kStartLimit))
        return notStarted("the accessibility bus", dir_.path / "at-spi.log");

    // A microphone and speakers that record and play nothing, on a socket of this desktop only.
    const auto socket = runtime / "pulse-native";
    {
        std::ofstream script(dir_.path / "pulse.pa");
        script << "load-module module-native-protocol-unix socket=" << socket.string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=speakers\n"
               << "load-module module-null-source source_name=microphone\n"
               << "set-default-sink speakers\nset-default-source microphone\n";
    }
    auto pulse = Child::spawn({"pulseaudio", "-n", "-F", (dir_.path / "pulse.pa").string(),
                               "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disallow-module-loading=no", "--log-target=stderr"},
                              environment(), {}, dir_.path / "pulse.log");
    if (!pulse) return std::unexpected(pulse.error());
    children_.push_back(std::move(*pulse));
    if (!waitFor([&] { return socketAccepts(socket); }, kStartLimit))
        return notStarted("pulseaudio", dir_.path / "pulse.log");
    pulseServer_ = "unix:" + socket.string();

    auto wm =
        Child::spawn({"openbox", "--sm-disable"}, environment(), {}, dir_.path / "openbox.log");
    if (!wm) return std::unexpected(wm.error());
    children_.push_back(std::move(*wm));
    if (!waitFor([&] { return clientListPublished(display_); }, kStartLimit))
        return std::unexpected(notStarted("the window manager", dir_.path / "openbox.log").error() +
                               "\n" + notStarted("Xvfb", dir_.path / "xvfb.log").error());
    return {};
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(
    const std::filesystem::path& folder, const std::string& host) {
    std::unique_ptr<PageServer> s(new PageServer());
    const auto cert = folder / "page.crt";
    const auto key = folder / "page.key";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto made =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=" + host, "-addext",
             "subjectAltName=DNS:" + host, "-keyout", key.string(), "-out", cert.string()},
            env, folder / "openssl.log");
    if (!made || *made != 0) return std::unexpected("openssl could not make a certificate");

    FILE* f = std::fopen(cert.c_str(), "r");
    if (!f) return std::unexpected("the certificate cannot be read");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!x) return std::unexpected("the certificate cannot be read");
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(x), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(x);
    unsigned char base64[4 * EVP_MAX_MD_SIZE];
    const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    s->pin_.assign(reinterpret_cast<char*>(base64), static_cast<std::size_t>(n));

    s->server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!s->server_->is_valid())
        return std::unexpected("the page server cannot use its certificate");
    PageServer* self = s.get();
    s->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(self->mutex_);
        res.set_header("Cache-Control", "no-store");
        if (req.path == "/state") {
            res.set_content(self->state_, "text/plain");
            return;
        }
        auto page = self->pages_.find(req.path);
        if (page == self->pages_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(page->second, "text/html; charset=utf-8");
    });
    s->port_ = s->server_->bind_to_any_port("127.0.0.1");
    if (s->port_ <= 0) return std::unexpected("the page server cannot listen on 127.0.0.1");
    s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
    if (!waitFor([self] { return self->server_->is_running(); }, 10s))
        return std::unexpected("the page server did not start");
    return s;
}

PageServer::~PageServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void PageServer::page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
}

void PageServer::setState(std::string state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

std::expected<Child, std::string> startChromium(const PrivateDesktop& desktop,
                                                const PageServer& server,
                                                const std::vector<std::string>& urls,
                                                bool accessibility) {
    const auto profile = desktop.folder() / "chromium-profile";
    std::filesystem::create_directories(profile);
    std::vector<std::string> argv = {
        "chromium",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--password-store=basic",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--metrics-recording-only",
        "--no-pings",
        "--no-proxy-server",
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
        // Only the Meet host resolves, to the page server; nothing else leaves the machine.
        "--host-resolver-rules=MAP " + std::string(kMeetHost) +
            ":443 127.0.0.1:" + std::to_string(server.port()) + ", MAP * ~NOTFOUND",
        "--ignore-certificate-errors-spki-list=" + server.keyPin(),
        // The page's microphone request is granted without a prompt.
        "--use-fake-ui-for-media-stream",
    };
    if (accessibility) argv.push_back("--force-renderer-accessibility");
    // Chromium refuses to run as root inside its sandbox.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), urls.begin(), urls.end());
    auto env = desktop.environment();
    // The browser joins the accessibility bus whatever the bus's enabled state says.
    if (accessibility) env.push_back("ACCESSIBILITY_ENABLED=1");
    return Child::spawn(argv, env, {}, desktop.folder() / "chromium.log");
}

std::string meetPage(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body>" + body +
           "<script>\n"
           "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { window.mic = s; });\n"
           "setInterval(() => fetch('/state', {cache: 'no-store'}).then(r => r.text())\n"
           "  .then(t => { if (t === 'close') window.close(); }), 100);\n"
           "</script></body></html>";
}

}  // namespace qov::testing
