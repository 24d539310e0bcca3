#pragma once
// What the application says to Google's OAuth 2.0 service and what it reads back: the
// sign-in attempt's material (PKCE S256, state), the token-endpoint forms, the token answer
// with its ID token, and the errors of every Google request. No state, no input or output.
//
// Tokens, codes, verifiers and secrets never appear in an error text: answers are reported by
// category and position only.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace qov::google {

// Google's published endpoints for installed applications; builds and tests may pass others.
inline constexpr std::string_view kAuthorizationEndpoint =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
// Read-only access to calendar events: requested at sign-in and required in every token answer.
inline constexpr std::string_view kCalendarScope =
    "https://www.googleapis.com/auth/calendar.events.readonly";

struct OAuthClient {
    std::string client_id;
    std::string client_secret;
};

// --- coders ---------------------------------------------------------------------------------

// A token-endpoint form: ordered (key, value) pairs.
using Form = std::vector<std::pair<std::string, std::string>>;
// The form as a request body: "key=value" pairs joined by "&", each side form-encoded.
std::string form_body(const Form& form);

// The PKCE S256 challenge (RFC 7636): base64url of the SHA-256 of the verifier's text.
std::string code_challenge(std::string_view verifier);

struct RandomError {
    std::string text;
    std::string display() const { return "no random bytes: " + text; }
    bool operator==(const RandomError&) const = default;
};

// Fills `out` from the system's secure random source.
std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

// --- errors ---------------------------------------------------------------------------------

namespace token_error {
struct CalendarNotGranted {
    std::string display() const { return "calendar access was not granted"; }
    bool operator==(const CalendarNotGranted&) const = default;
};
struct InvalidIdToken {
    std::string display() const { return "ID token is not valid"; }
    bool operator==(const InvalidIdToken&) const = default;
};
struct Invalid {
    json::JsonError error;
    std::string display() const { return "token response is not valid: " + error.display(); }
    bool operator==(const Invalid&) const = default;
};
struct Refused {
    std::string error;  // Google's "error" value, e.g. "invalid_grant"
    std::string display() const { return "Google refused the token request: " + error; }
    bool operator==(const Refused&) const = default;
};
}  // namespace token_error

struct TokenError : ErrorOf<token_error::CalendarNotGranted, token_error::InvalidIdToken,
                            token_error::Invalid, token_error::Refused> {
    using ErrorOf::ErrorOf;
};

namespace redirect_error {
struct NotRedirect {
    std::string display() const { return "request is not the OAuth redirect"; }
    bool operator==(const NotRedirect&) const = default;
};
struct StateMismatch {
    std::string display() const { return "redirect state does not match this sign-in"; }
    bool operator==(const StateMismatch&) const = default;
};
struct Refused {
    std::string error;  // the redirect's "error" parameter, possibly empty
    std::string display() const { return "Google sign-in was refused: " + error; }
    bool operator==(const Refused&) const = default;
};
struct NoCode {
    std::string display() const { return "redirect has no authorization code"; }
    bool operator==(const NoCode&) const = default;
};
}  // namespace redirect_error

struct RedirectError : ErrorOf<redirect_error::NotRedirect, redirect_error::StateMismatch,
                               redirect_error::Refused, redirect_error::NoCode> {
    using ErrorOf::ErrorOf;
};

namespace token_store_error {
struct Keychain {
    std::string text;
    std::string display() const { return "keyring: " + text; }
    bool operator==(const Keychain&) const = default;
};
struct File {
    std::string text;
    std::string display() const { return "token file: " + text; }
    bool operator==(const File&) const = default;
};
}  // namespace token_store_error

// The refresh-token store's error; a missing item or file is not one.
struct TokenStoreError : ErrorOf<token_store_error::Keychain, token_store_error::File> {
    using ErrorOf::ErrorOf;
    // What is wrong where the reader already knows the store: the keyring's own words, which
    // say what to do; a file's error with the file named.
    std::string reason() const {
        const auto* keychain = std::get_if<token_store_error::Keychain>(&kind);
        return keychain != nullptr ? keychain->text : display();
    }
};

namespace google_error {
struct Http {
    std::string text;  // the HTTP client's own error text
    std::string display() const { return text; }
    bool operator==(const Http&) const = default;
};
struct Status {
    std::uint16_t code = 0;
    std::string display() const;  // "Google returned 401 Unauthorized"
    bool operator==(const Status&) const = default;
};
struct Token {
    TokenError error;
    std::string display() const { return error.display(); }
    bool operator==(const Token&) const = default;
};
struct Redirect {
    RedirectError error;
    std::string display() const { return error.display(); }
    bool operator==(const Redirect&) const = default;
};
struct Store {
    TokenStoreError error;
    std::string display() const { return error.display(); }
    bool operator==(const Store&) const = default;
};
struct Io {
    std::error_code error;
    std::string display() const { return error.message(); }
    bool operator==(const Io&) const = default;
};
// The loopback server for the redirect could not start; the system's text.
struct Listener {
    Message error;
    std::string display() const { return error.display(); }
    bool operator==(const Listener&) const = default;
};
struct Random {
    RandomError error;
    std::string display() const { return error.display(); }
    bool operator==(const Random&) const = default;
};
struct BrowserDidNotOpen {
    std::string display() const { return "the browser did not open"; }
    bool operator==(const BrowserDidNotOpen&) const = default;
};
struct NoRefreshToken {
    std::string display() const { return "Google sent no refresh token"; }
    bool operator==(const NoRefreshToken&) const = default;
};
struct TimedOut {
    std::string display() const { return "sign-in timed out"; }
    bool operator==(const TimedOut&) const = default;
};
struct Cancelled {
    std::string display() const { return "sign-in was cancelled by a sign-out or a newer sign-in"; }
    bool operator==(const Cancelled&) const = default;
};
}  // namespace google_error

// The error of every Google request and of the sign-in flow.
struct GoogleError
    : ErrorOf<google_error::Http, google_error::Status, google_error::Token, google_error::Redirect,
              google_error::Store, google_error::Io, google_error::Listener, google_error::Random,
              google_error::BrowserDidNotOpen, google_error::NoRefreshToken, google_error::TimedOut,
              google_error::Cancelled> {
    using ErrorOf::ErrorOf;
    GoogleError(TokenError e) : ErrorOf(google_error::Token{std::move(e)}) {}
    GoogleError(RedirectError e) : ErrorOf(google_error::Redirect{std::move(e)}) {}
    GoogleError(TokenStoreError e) : ErrorOf(google_error::Store{std::move(e)}) {}
    GoogleError(RandomError e) : ErrorOf(google_error::Random{std::move(e)}) {}
    // A refresh answered "invalid_grant" or without the calendar scope: access is gone.
    bool is_revocation() const;
};

// --- token answers --------------------------------------------------------------------------

// The ID token as the application keeps it. The raw text is a bearer credential.
struct IdToken {
    std::string raw;
    std::optional<std::string> hd;  // hosted-domain claim
    Instant exp;                    // whole seconds

    // Reads the payload's claims; the header and signature are neither decoded nor verified.
    // None when the token is not three segments, the payload is not strict base64url, or the
    // claims are unreadable or expire outside the representable range.
    static std::optional<IdToken> parse(std::string_view raw);

    bool operator==(const IdToken&) const = default;
};

struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<IdToken> id_token;
    std::chrono::seconds expires_in{0};

    bool operator==(const Tokens&) const = default;
};

// The message of an answer that fits neither the error nor the token shape.
inline constexpr std::string_view kNoShapeMessage =
    "data did not match any variant of untagged enum RawTokenResponse";

// Reads the token endpoint's body: an error answer, or tokens that grant the calendar scope
// (when "scope" is given) with a readable ID token (when one is given).
std::expected<Tokens, TokenError> parse_token_response(std::string_view body);

// --- one sign-in attempt --------------------------------------------------------------------

class PendingAuthorization {
  public:
    // The verifier and state are the random bytes in base64url (43 and 22 characters).
    PendingAuthorization(std::string client_id, std::uint16_t port,
                         const std::array<std::uint8_t, 32>& verifier_bytes,
                         const std::array<std::uint8_t, 16>& state_bytes);

    const std::string& client_id() const { return client_id_; }
    // "http://127.0.0.1:<port>", no trailing slash.
    const std::string& redirect_uri() const { return redirect_uri_; }
    const std::string& verifier() const { return verifier_; }
    const std::string& state() const { return state_; }

    // The endpoint followed by the nine query pairs, in their fixed order.
    std::string authorization_url(std::string_view endpoint = kAuthorizationEndpoint) const;

    // The authorization-code grant.
    Form token_request(const OAuthClient& client, std::string_view code) const;

    // Reads the request target of the browser's request line: the authorization code, or why
    // the request is not a usable redirect. The state is checked before anything else.
    std::expected<std::string, RedirectError> receive(std::string_view target) const;

  private:
    std::string client_id_;
    std::string redirect_uri_;
    std::string verifier_;
    std::string state_;
};

// The refresh-token grant.
Form refresh_request(const OAuthClient& client, std::string_view refresh_token);

}  // namespace qov::google
