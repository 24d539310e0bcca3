#include "testing/meet_browser.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/base64.h"
#include "base/thread.h"
#include "core/meeting.h"
#include "testing/wait.h"

extern char** environ;

namespace qov::testing {

using namespace std::chrono_literals;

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
    s->pin_ = base64::encode(std::span<const std::uint8_t>(digest, digestLength));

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
    s->thread_ =
        qov::start_thread_or_throw("qov-test-meet", [self] { self->server_->listen_after_bind(); });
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
                                                bool accessibility,
                                                const std::string& profileName) {
    return startChromium(desktop.folder(), desktop.environment(), server, urls, accessibility,
                         profileName);
}

std::expected<Child, std::string> startChromium(
    const std::filesystem::path& folder, std::vector<std::string> env, const PageServer& server,
    const std::vector<std::string>& urls, bool accessibility, const std::string& profileName) {
    const auto profile = folder / profileName;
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
    // The browser joins the accessibility bus whatever the bus's enabled state says.
    if (accessibility) env.push_back("ACCESSIBILITY_ENABLED=1");
    return Child::spawn(argv, env, {}, folder / (profileName + ".log"));
}

std::string callTiles(int tiles) {
    std::string html = "<div id=\"tiles\">";
    for (int i = 0; i < tiles; ++i) {
        const std::string n = std::to_string(i);
        html += "<div role=\"group\" aria-label=\"Tile " + n + "\"><h3>Speaker " + n +
                "</h3><div class=\"speaking\" role=\"img\" aria-label=\"Speaking\" hidden>"
                "</div></div>";
    }
    return html + "</div><h3 id=\"clock\">00:00</h3>";
}

std::string callScript() {
    return R"(
const callTimers = [];
function startCall(speakingMs, clockMs, guestMs) {
  let tick = 0;
  callTimers.push(setInterval(() => {
    ++tick;
    document.querySelectorAll('.speaking').forEach((e, i) => {
      if (tick % (i + 1) === 0) e.hidden = !e.hidden;
    });
  }, speakingMs));
  const started = Date.now();
  callTimers.push(setInterval(() => {
    const s = Math.floor((Date.now() - started) / 1000);
    document.getElementById('clock').textContent =
        String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
  }, clockMs));
  let guest = 0;
  callTimers.push(setInterval(() => {
    document.getElementById('guest' + guest)?.remove();
    ++guest;
    const t = document.createElement('div');
    t.id = 'guest' + guest;
    t.setAttribute('role', 'group');
    t.setAttribute('aria-label', 'Guest ' + guest);
    t.innerHTML = '<h3>Guest ' + guest + '</h3><div class="speaking" role="img" ' +
        'aria-label="Speaking"></div>';
    document.getElementById('tiles').appendChild(t);
  }, guestMs));
}
function stopCall() {
  callTimers.forEach(clearInterval);
  document.getElementById('clock').textContent = 'Stopped';
}
)";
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
