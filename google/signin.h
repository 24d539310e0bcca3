#pragma once
// Google over the network: the build's OAuth client and endpoints, the token endpoint's two
// grants, the Calendar API's events pages, and the browser sign-in with its result pages, which
// the loopback server answers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "google/oauth.h"
#include "net/http.h"
#include "net/loopback_server.h"

namespace qov {
class AuthHandle;
}

namespace qov::google {

struct Endpoints {
    std::string authorization;
    std::string token;
    std::string events;
};

// The build-time values; none without both a client id and a secret.
std::optional<OAuthClient> oauth_client();
std::string organisation_domain();
Endpoints build_endpoints();

// Caps on the decoded answers. A token answer holds a few tokens and numbers, a few KiB at
// most. An events page holds at most 250 events; even with hundreds of attendees and a long
// description an event stays well under 64 KiB, so 250 of them fit in 16 MiB.
inline constexpr std::size_t kMaxTokenAnswer = std::size_t{1} << 20;
inline constexpr std::size_t kMaxEventsPage = std::size_t{16} << 20;

// The HTTP client of every request to Google: 20 s per request, body included.
struct HttpClient {
    http::Client http;
    Endpoints endpoints;
};
HttpClient http_client(Endpoints endpoints = build_endpoints());

// POSTs the form to the token endpoint; the body alone decides, whatever the status.
std::expected<Tokens, GoogleError> request_tokens(const HttpClient& client, const Form& form);
std::expected<Tokens, GoogleError> refresh(const HttpClient& client, const OAuthClient& oauth,
                                           std::string_view refresh_token);

// One events page's text; a status outside 200 to 299 is `Status`.
std::expected<std::string, GoogleError> fetch_events(const HttpClient& client,
                                                     std::string_view access_token,
                                                     const std::string& url);

// --- the browser sign-in ----------------------------------------------------------------------

struct SignInOptions {
    // Opens the URL in the user's default browser, without waiting for the browser to end.
    std::function<std::expected<void, Message>(const std::string& url)> open_browser;
    std::chrono::milliseconds wait{300'000};        // for the browser to come back
    std::chrono::milliseconds read_timeout{2'000};  // for a request's head, and to send a page
    // Runs the attempt on a detached thread; false when no thread could be started.
    std::function<bool(std::function<void()>)> start_thread;
};

// The five result pages, by index: signed in, did not finish, cancelled, replaced, nothing here.
inline constexpr int kPageSignedIn = 0;
inline constexpr int kPageDidNotFinish = 1;
inline constexpr int kPageCancelled = 2;
inline constexpr int kPageReplaced = 3;
inline constexpr int kPageNothingHere = 4;

// The answer that carries a page: its status, its headers (type, exact length, and
// "Connection: close") and the document.
loopback::Response page_response(int index);

// The whole flow for one ticket; the browser gets its page before this returns.
std::expected<void, GoogleError> sign_in(const HttpClient& client, const OAuthClient& oauth,
                                         AuthHandle& handle, std::uint64_t ticket,
                                         const SignInOptions& options);

}  // namespace qov::google
