#include "google/signin.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "google/auth.h"
#include "google/events.h"
#include "qov_google_build.h"
#include "qov_signin_font.h"

namespace qov::google {
namespace {

constexpr std::string_view kTarget = "qovmark::google";

using Steady = std::chrono::steady_clock;
// The browser's request line, before its line feed.
constexpr std::size_t kMaxRequestLine = 8192;

// --- result pages -------------------------------------------------------------------------

struct PageText {
    std::uint16_t status;
    std::string_view title;
    std::string_view heading;
    std::string_view paragraph;
    std::string_view closing;
    std::string_view icon;  // path data on a 24-unit grid
};

constexpr std::array<PageText, 5> kPages = {{
    {200, "Signed in \u00b7 Qovmark", "Signed in.",
     "Qovmark has your Google account. Your meetings record from here on.",
     "Close this tab and go back to the Qovmark window.", "M6 12.5l4 4L18 8"},
    {200, "Sign-in did not finish \u00b7 Qovmark", "Sign-in did not finish.",
     "Google answered, but Qovmark could not complete the sign-in.",
     "Close this tab, then try again from the Qovmark window.", "M7 7l10 10M17 7L7 17"},
    {200, "Sign-in cancelled \u00b7 Qovmark", "Sign-in cancelled.",
     "No account was connected. Nothing changed in Qovmark.",
     "Close this tab. To try again, choose Sign in from the Qovmark window.",
     "M12 3a9 9 0 110 18 9 9 0 010-18zM5.6 5.6l12.8 12.8"},
    {200, "Sign-in replaced \u00b7 Qovmark", "This sign-in was replaced.",
     "Qovmark started a newer sign-in, or signed out, while this tab was open. This one was not "
     "used.",
     "Close this tab. If you still need to sign in, do it from the Qovmark window.",
     "M4 8h13l-3-3M20 16H7l3 3"},
    {404, "Nothing here \u00b7 Qovmark", "Nothing here.",
     "This address is used only while Qovmark signs you in to Google.", "Close this tab.",
     "M9 9.5a3 3 0 115 2.2c-1.2.8-2 1.4-2 2.8M12 18h.01"},
}};

// The display font travels inside the page as a data URL, so the page loads nothing from
// outside; the range tells the browser which characters the subset holds, so that any other
// character falls back to the next face rather than to a missing glyph.
std::string font_face() {
    std::string css =
        "@font-face{font-family:\"Barlow Semi Condensed\";font-style:normal;font-weight:600;"
        "src:url(data:font/woff2;base64,";
    css += signin_font::kWoff2Base64;
    css += ")format(\"woff2\");unicode-range:";
    css += signin_font::kUnicodeRange;
    css += "}";
    return css;
}

// One style sheet for all five pages; the display font falls back to the narrow system faces.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#E4E6E5;--panel:#CFD3D3;--hi:#E9EBEA;--edge:#AFB4B5;--text:#15181B;--muted:#464C51;--rule:rgba(0,0,0,.16);--glass:#0F1113;--glass-edge:#2A2E31;--amber:#F3B23F;--red:#D22A1E}
@media (prefers-color-scheme:dark){:root{--bg:#15181A;--panel:#23282B;--hi:#2F3539;--edge:#0C0E0F;--text:#E6E8E7;--muted:#AEB4B7;--rule:rgba(255,255,255,.14);--glass:#090B0C;--glass-edge:#30363A}}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{background:var(--bg);color:var(--text);font:16px/1.5 "Barlow",system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;display:flex;min-height:100vh;align-items:center;justify-content:center;padding:24px 16px}
.column{width:100%;max-width:420px}
.display{font-family:"Barlow Semi Condensed","Avenir Next Condensed","Arial Narrow","Liberation Sans Narrow",sans-serif;font-weight:600}
.brand{display:flex;align-items:center;gap:8px;margin:0 0 14px 4px;font-size:18px}
.brand svg{width:24px;height:24px}
.panel{position:relative;background:linear-gradient(var(--hi),var(--panel));border:1px solid var(--edge);border-radius:14px;padding:28px 24px 20px;box-shadow:0 12px 28px rgba(0,0,0,.18),0 2px 4px rgba(0,0,0,.12)}
.screw{position:absolute;width:8px;height:8px;border-radius:50%;background:var(--edge);box-shadow:inset 0 1px 0 var(--hi)}
.screw::after{content:"";position:absolute;left:1px;right:1px;top:3.5px;height:1px;background:var(--panel);transform:rotate(-35deg)}
.s1{top:8px;left:8px}.s2{top:8px;right:8px}.s3{bottom:8px;left:8px}.s4{bottom:8px;right:8px}
.glass{display:flex;align-items:center;gap:12px;background:var(--glass);border:1px solid var(--glass-edge);border-radius:8px;padding:14px 16px;box-shadow:inset 0 2px 8px rgba(0,0,0,.6);color:var(--amber)}
.glass svg{flex:none;width:28px;height:28px;filter:drop-shadow(0 0 4px rgba(243,178,63,.55))}
h1{margin:0;font-size:26px;line-height:1.2;text-shadow:0 0 8px rgba(243,178,63,.35)}
p{margin:16px 0 0}
.closing{margin-top:16px;padding-top:12px;border-top:1px solid var(--rule)}
footer{margin:14px 4px 0;font-size:13px;color:var(--muted)}
@media (max-width:420px){body{align-items:flex-start}h1{font-size:23px}}
)css";

constexpr std::string_view kLogo =
    R"(<svg viewBox="0 0 32 32" aria-hidden="true"><rect x="1" y="1" width="30" height="30" rx="8" fill="none" stroke="currentColor" stroke-width="2"/><circle cx="16" cy="16" r="6.5" fill="#D22A1E"/><rect x="15" y="0" width="2" height="5" rx="1" fill="currentColor"/></svg>)";

std::string page_document(const PageText& page) {
    std::string html;
    html.reserve(32768);
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    html += "<meta name=\"robots\" content=\"noindex\"><title>";
    html += page.title;
    html += "</title><style>";
    html += font_face();
    html += kStyle;
    html += "</style></head><body><div class=\"column\"><div class=\"brand display\">";
    html += kLogo;
    html += "<span>Qovmark</span></div><main class=\"panel\">";
    html += "<span class=\"screw s1\"></span><span class=\"screw s2\"></span>";
    html += "<span class=\"screw s3\"></span><span class=\"screw s4\"></span>";
    html +=
        "<div class=\"glass\"><svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
        "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
        "aria-hidden=\"true\"><path d=\"";
    html += page.icon;
    html += "\"/></svg><h1 class=\"display\">";
    html += page.heading;
    html += "</h1></div><p>";
    html += page.paragraph;
    html += "</p><p class=\"closing\">";
    html += page.closing;
    html += "</p></main><footer>Sign-in page from Qovmark on this computer.</footer></div>";
    html += "</body></html>\n";
    return html;
}

loopback::Response page_answer(const PageText& page) {
    loopback::Response response;
    response.status = page.status;
    response.body = page_document(page);
    response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Content-Length", std::to_string(response.body.size())},
                        {"Connection", "close"}};
    return response;
}

// What the loopback server's threads and the attempt share while the browser comes back. The
// first redirect that is not stray decides; a browser that brought a code waits on its
// connection for the page the attempt's outcome asks for.
class RedirectWait {
  public:
    explicit RedirectWait(std::chrono::milliseconds send_timeout) : send_timeout_(send_timeout) {}

    // Before the browser is sent off: until then every request is stray.
    void expect(PendingAuthorization pending) {
        std::lock_guard lock(mutex_);
        pending_.emplace(std::move(pending));
    }

    // On a connection's thread.
    loopback::Response handle(const loopback::Request& request) {
        if (request.method != "GET") {
            loopback::Response closed;
            closed.unanswered = true;
            return closed;
        }
        std::unique_lock lock(mutex_);
        // Once a redirect has decided, later requests are stray.
        if (!pending_ || outcome_) return page_response(kPageNothingHere);
        auto code = pending_->receive(request.target);
        if (!code) {
            const RedirectError& error = code.error();
            if (error.is<redirect_error::NotRedirect>() ||
                error.is<redirect_error::StateMismatch>())
                return page_response(kPageNothingHere);
            const auto* refused = std::get_if<redirect_error::Refused>(&error.kind);
            const bool declined = refused != nullptr && refused->error == "access_denied";
            outcome_ = std::unexpected(GoogleError(error));
            changed_.notify_all();
            return deciding(declined ? kPageCancelled : kPageDidNotFinish);
        }
        outcome_ = std::move(*code);
        changed_.notify_all();
        changed_.wait(lock, [&] { return page_.has_value(); });
        return deciding(*page_);
    }

    // The code, or why the wait ended; the browser of a refusal already has its page.
    std::expected<std::string, GoogleError> code(Steady::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return outcome_.has_value(); }))
            return std::unexpected(google_error::TimedOut{});
        return *outcome_;
    }

    // Ends the wait with the page for a browser that brought a code (now or later). Returns
    // once the deciding browser's page is out, or its send time-out has passed, so that
    // stopping the server does not cut it off.
    void answer(int page) {
        std::unique_lock lock(mutex_);
        if (!page_) page_ = page;
        changed_.notify_all();
        if (outcome_)
            changed_.wait_for(lock, send_timeout_ + std::chrono::seconds(1),
                              [&] { return delivered_; });
    }

  private:
    loopback::Response deciding(int page) {
        loopback::Response response = page_response(page);
        response.sent = [this](const std::optional<std::string>& error) {
            if (error)
                log::warn(kTarget, "could not answer the browser", {log::error(Message{*error})});
            std::lock_guard lock(mutex_);
            delivered_ = true;
            changed_.notify_all();
        };
        return response;
    }

    std::chrono::milliseconds send_timeout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<PendingAuthorization> pending_;
    std::optional<std::expected<std::string, GoogleError>> outcome_;
    std::optional<int> page_;
    bool delivered_ = false;
};

}  // namespace

// --- build-time values --------------------------------------------------------------------

std::optional<OAuthClient> oauth_client() {
    std::string id = QOV_GOOGLE_CLIENT_ID;
    std::string secret = QOV_GOOGLE_CLIENT_SECRET;
    if (id.empty() || secret.empty()) return std::nullopt;
    return OAuthClient{std::move(id), std::move(secret)};
}

std::string organisation_domain() {
    return QOV_ORGANISATION_DOMAIN;
}

Endpoints build_endpoints() {
    return Endpoints{QOV_GOOGLE_AUTH_ENDPOINT, QOV_GOOGLE_TOKEN_ENDPOINT,
                     QOV_GOOGLE_EVENTS_ENDPOINT};
}

HttpClient http_client(Endpoints endpoints) {
    http::Options options;
    options.total_timeout = std::chrono::seconds(20);
    return HttpClient{http::Client(options), std::move(endpoints)};
}

// --- requests -----------------------------------------------------------------------------

std::expected<Tokens, GoogleError> request_tokens(const HttpClient& client, const Form& form) {
    auto response = client.http.post_form(client.endpoints.token, form_body(form), kMaxTokenAnswer);
    if (!response) return std::unexpected(google_error::Http{response.error().text});
    auto tokens = parse_token_response(response->body);
    if (!tokens) return std::unexpected(GoogleError(std::move(tokens.error())));
    return std::move(*tokens);
}

std::expected<Tokens, GoogleError> refresh(const HttpClient& client, const OAuthClient& oauth,
                                           std::string_view refresh_token) {
    return request_tokens(client, refresh_request(oauth, refresh_token));
}

std::expected<std::string, GoogleError> fetch_events(const HttpClient& client,
                                                     std::string_view access_token,
                                                     const std::string& url) {
    auto response = client.http.get_bearer(url, access_token, kMaxEventsPage);
    if (!response) return std::unexpected(google_error::Http{response.error().text});
    if (response->status < 200 || response->status > 299)
        return std::unexpected(google_error::Status{response->status});
    return std::move(response->body);
}

// --- the browser sign-in ------------------------------------------------------------------

loopback::Response page_response(int index) {
    static const std::array<loopback::Response, 5> pages = [] {
        std::array<loopback::Response, 5> out;
        for (std::size_t i = 0; i < kPages.size(); ++i) out[i] = page_answer(kPages[i]);
        return out;
    }();
    const loopback::Response& page = pages.at(static_cast<std::size_t>(index));
    loopback::Response copy;
    copy.status = page.status;
    copy.headers = page.headers;
    copy.body = page.body;
    return copy;
}

std::expected<void, GoogleError> sign_in(const HttpClient& client, const OAuthClient& oauth,
                                         AuthHandle& handle, std::uint64_t ticket,
                                         const SignInOptions& options) {
    // Stopped last, when every page is out: the server's threads use the wait.
    auto wait = std::make_shared<RedirectWait>(options.read_timeout);
    loopback::Options server_options;
    server_options.head_timeout = options.read_timeout;
    server_options.send_timeout = options.read_timeout;
    server_options.request_line_only = true;
    server_options.max_head_bytes = kMaxRequestLine;
    auto server = loopback::Server::start(
        [wait](const loopback::Request& request) { return wait->handle(request); }, server_options);
    if (!server) return std::unexpected(google_error::Listener{server.error()});

    std::array<std::uint8_t, 32> verifier{};
    std::array<std::uint8_t, 16> state{};
    QOV_CHECK_AS(random_bytes(verifier), GoogleError);
    QOV_CHECK_AS(random_bytes(state), GoogleError);

    // Whatever happens from here, a browser that brings a code gets a page before the server
    // stops.
    struct Answer {
        RedirectWait& wait;
        int page = kPageDidNotFinish;
        ~Answer() { wait.answer(page); }
    } answer{*wait};

    const PendingAuthorization pending(oauth.client_id, (*server)->port(), verifier, state);
    const std::string url = pending.authorization_url(client.endpoints.authorization);
    wait->expect(pending);

    // The opener's own error is not kept: it says nothing the user can act on.
    if (!options.open_browser || !options.open_browser(url))
        return std::unexpected(google_error::BrowserDidNotOpen{});

    QOV_TRY(code, wait->code(Steady::now() + options.wait));

    std::expected<void, GoogleError> result;
    auto tokens = request_tokens(client, pending.token_request(oauth, code));
    if (tokens) {
        result = handle.commit(ticket, std::move(*tokens));
    } else {
        result = std::unexpected(tokens.error());
    }
    if (result)
        answer.page = kPageSignedIn;
    else if (result.error().is<google_error::Cancelled>())
        answer.page = kPageReplaced;
    return result;
}

}  // namespace qov::google
