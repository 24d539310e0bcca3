#pragma once
// The Google account as a pure state machine: signed out, signing in (possibly keeping the
// previous session in force) or signed in, with the access-token grant of the session. Every
// operation takes the current instant as an argument; the shared handle adds the locks, the
// network and the refresh-token store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/time.h"
#include "core/account.h"
#include "google/oauth.h"

namespace qov::google {

// A usable access token, handed out only while it has more than 60 s left.
struct TokenGrant {
    std::string access_token;
    std::optional<IdToken> id_token;
    Instant expires_at;

    // Expires after `expires_in`, or at the ID token's expiry when that is earlier. The
    // answer's refresh token is not kept here.
    static TokenGrant issued(Tokens tokens, Instant now);

    bool operator==(const TokenGrant&) const = default;
};

namespace auth {

struct Session {
    std::string refresh_token;
    std::optional<TokenGrant> grant;  // none after start-up until the first refresh

    // None when the answer carries no refresh token.
    static std::optional<Session> signed_in(Tokens tokens, Instant now);

    bool operator==(const Session&) const = default;
};

namespace state {
struct SignedOut {
    bool operator==(const SignedOut&) const = default;
};
struct SigningIn {
    std::optional<Session> previous;  // the session in force when the sign-in began
    std::uint64_t ticket = 0;
    bool operator==(const SigningIn&) const = default;
};
struct SignedIn {
    Session session;
    bool operator==(const SignedIn&) const = default;
};
}  // namespace state
using State = std::variant<state::SignedOut, state::SigningIn, state::SignedIn>;

// What a caller who wants a token is offered.
struct Ready {
    TokenGrant grant;
    bool operator==(const Ready&) const = default;
};
struct Refresh {
    std::string refresh_token;
    std::uint64_t generation = 0;
    bool operator==(const Refresh&) const = default;
};
using Grant = std::variant<Ready, Refresh>;

// The earliest instant: a rejected grant carries it so that the next request refreshes.
inline constexpr Instant kExpired = Instant::min();

}  // namespace auth

class Auth {
  public:
    // Signed out, or signed in with the stored refresh token and no grant yet.
    static Auth signed_out() { return Auth{}; }
    static Auth restored(std::string refresh_token);

    const auth::State& state() const { return state_; }
    // Changes exactly when the signed-in session is replaced or ended.
    std::uint64_t generation() const { return generation_; }

    // A fresh ticket, or none while a sign-in runs.
    std::optional<std::uint64_t> begin_sign_in();
    // Ends the running sign-in when `ticket` is current: with a session it replaces the old
    // one; without, the previous session (or signed out) comes back. Whether it was current.
    bool finish_sign_in(std::uint64_t ticket, std::optional<auth::Session> session);
    // None while no session is in force.
    std::optional<auth::Grant> grant(Instant now) const;
    // Stores a refresh's answer when the generation is still current; the session keeps its
    // refresh token. Returns the new grant.
    std::optional<TokenGrant> refreshed(std::uint64_t generation, Tokens tokens, Instant now);
    // Drops the session whose refresh was refused; a running sign-in goes on. Whether it did.
    bool refresh_revoked(std::uint64_t generation);
    void sign_out();
    // Signs in with a refresh token that was stored all along but could not be read at start-up;
    // only from signed out, as a new session. Whether it did.
    bool recovered(std::string refresh_token);
    // Marks the grant carrying exactly this access token as expired; others are untouched.
    void reject(std::string_view access_token);

    // The session in force: the signed-in one, or the previous one of a running sign-in.
    const auth::Session* session() const;

    bool operator==(const Auth&) const = default;

  private:
    auth::Session* session_mut();

    auth::State state_ = auth::state::SignedOut{};
    std::uint64_t last_ticket_ = 0;
    std::uint64_t generation_ = 0;
};

// The account value of the status document; `configured` is whether the build has a client.
Account account_of(bool configured, const Auth& auth);

// Whether the account belongs to the organisation: none until an ID token is known, else
// whether its hosted domain equals `organisation_domain` byte for byte.
std::optional<bool> work_account(bool configured, const Auth& auth,
                                 std::string_view organisation_domain);

}  // namespace qov::google
