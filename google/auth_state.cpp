/*
 * Holds the Google account state machine, with no locking of its own. A variant holds SignedOut,
 * SigningIn or SignedIn. Tickets tell sign-in attempts apart, so only the current one can finish.
 * The generation counter rises whenever the session is replaced or dropped, so a refresh started
 * against an older session is refused. While an attempt runs, SigningIn keeps the previous
 * session, which still serves grants. Account and work-account values are derived from the state.
 */
#include "google/auth_state.h"

#include <chrono>
#include <type_traits>
#include <utility>

namespace qov::google {
namespace {

// now + seconds, held at the last representable instant.
Instant later_by(Instant now, std::chrono::seconds seconds) {
    const auto room = Instant::max() - now;
    // Example: with 30 s of room left before Instant::max() and 60 s asked for, the result is max
    // instead of an overflowed sum.
    if (std::chrono::duration_cast<std::chrono::seconds>(room) < seconds) return Instant::max();
    return now + std::chrono::duration_cast<Instant::duration>(seconds);
}

}  // namespace

TokenGrant TokenGrant::issued(Tokens tokens, Instant now) {
    Instant expires_at = later_by(now, tokens.expires_in);
    // The grant expires at the earlier of the access token's lifetime and the ID token's exp.
    if (tokens.id_token && tokens.id_token->exp < expires_at) expires_at = tokens.id_token->exp;
    return TokenGrant{std::move(tokens.access_token), std::move(tokens.id_token), expires_at};
}

namespace auth {

std::optional<Session> Session::signed_in(Tokens tokens, Instant now) {
    // A token set without a refresh token cannot make a session, and commit reports
    // NoRefreshToken.
    if (!tokens.refresh_token) return std::nullopt;
    std::string refresh_token = std::move(*tokens.refresh_token);
    return Session{std::move(refresh_token), TokenGrant::issued(std::move(tokens), now)};
}

}  // namespace auth

Auth Auth::restored(std::string refresh_token) {
    Auth result;
    // The generation is left unchanged; with no grant, the first call to grant() asks for a
    // Refresh.
    result.state_ = auth::state::SignedIn{auth::Session{std::move(refresh_token), std::nullopt}};
    return result;
}

const auth::Session* Auth::session() const {
    if (const auto* in = std::get_if<auth::state::SignedIn>(&state_)) return &in->session;
    if (const auto* signing = std::get_if<auth::state::SigningIn>(&state_)) {
        if (signing->previous) return &*signing->previous;
    }
    return nullptr;
}

auth::Session* Auth::session_mut() {
    // Reuses the const lookup; the pointer refers into state_ of this non-const object.
    return const_cast<auth::Session*>(std::as_const(*this).session());
}

std::optional<std::uint64_t> Auth::begin_sign_in() {
    if (std::holds_alternative<auth::state::SigningIn>(state_)) return std::nullopt;
    std::optional<auth::Session> previous;
    // The old session moves into SigningIn, so grants keep working during the attempt.
    if (auto* in = std::get_if<auth::state::SignedIn>(&state_)) previous = std::move(in->session);
    // Tickets rise with each attempt, even from SignedOut, so a flow from an earlier attempt never
    // matches.
    ++last_ticket_;
    state_ = auth::state::SigningIn{std::move(previous), last_ticket_};
    return last_ticket_;
}

bool Auth::finish_sign_in(std::uint64_t ticket, std::optional<auth::Session> session) {
    auto* signing = std::get_if<auth::state::SigningIn>(&state_);
    if (signing == nullptr || signing->ticket != ticket) return false;
    if (session) {
        ++generation_;
        state_ = auth::state::SignedIn{std::move(*session)};
    } else if (signing->previous) {
        state_ = auth::state::SignedIn{std::move(*signing->previous)};
    } else {
        state_ = auth::state::SignedOut{};
    }
    return true;
}

std::optional<auth::Grant> Auth::grant(Instant now) const {
    const auth::Session* current = session();
    if (current == nullptr) return std::nullopt;
    // Handed out only with more than 60 s left, so that it is still valid when used.
    if (current->grant && later_by(now, std::chrono::seconds(60)) < current->grant->expires_at) {
        return auth::Ready{*current->grant};
    }
    return auth::Refresh{current->refresh_token, generation_};
}

std::optional<TokenGrant> Auth::refreshed(std::uint64_t generation, Tokens tokens, Instant now) {
    auth::Session* current = session_mut();
    if (generation != generation_ || current == nullptr) return std::nullopt;
    // During SigningIn this stores the grant on the previous session.
    current->grant = TokenGrant::issued(std::move(tokens), now);
    return current->grant;
}

bool Auth::refresh_revoked(std::uint64_t generation) {
    if (generation != generation_ || session() == nullptr) return false;
    ++generation_;
    if (auto* signing = std::get_if<auth::state::SigningIn>(&state_)) {
        // A revocation during an attempt drops the previous session, so an attempt that fails then
        // ends SignedOut.
        signing->previous.reset();
    } else {
        state_ = auth::state::SignedOut{};
    }
    return true;
}

void Auth::sign_out() {
    // The generation rises even when the account was already signed out.
    ++generation_;
    state_ = auth::state::SignedOut{};
}

bool Auth::recovered(std::string refresh_token) {
    if (!std::holds_alternative<auth::state::SignedOut>(state_)) return false;
    ++generation_;
    state_ = auth::state::SignedIn{auth::Session{std::move(refresh_token), std::nullopt}};
    return true;
}

void Auth::reject(std::string_view access_token) {
    auth::Session* current = session_mut();
    if (current == nullptr || !current->grant || current->grant->access_token != access_token)
        return;
    // Setting kExpired makes the next grant ask for a Refresh for this session.
    current->grant->expires_at = auth::kExpired;
}

Account account_of(bool configured, const Auth& auth) {
    if (!configured) return Account::NotConfigured;
    return std::visit(
        [](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, auth::state::SignedOut>) {
                return Account::SignedOut;
            } else if constexpr (std::is_same_v<S, auth::state::SigningIn>) {
                return s.previous ? Account::SigningInAgain : Account::SigningIn;
            } else {
                // Without an ID token the calendar works but nothing that needs the identity.
                const auto& grant = s.session.grant;
                // SignInAgain only when a grant exists without an ID token; a restored session
                // with no grant yet counts as SignedIn.
                return grant && !grant->id_token ? Account::SignInAgain : Account::SignedIn;
            }
        },
        auth.state());
}

std::optional<bool> work_account(bool configured, const Auth& auth,
                                 std::string_view organisation_domain) {
    if (!configured) return std::nullopt;
    const auth::Session* current = auth.session();
    if (current == nullptr || !current->grant || !current->grant->id_token) return std::nullopt;
    const auto& hd = current->grant->id_token->hd;
    // True only when the ID token's hosted domain equals the configured domain exactly; the result
    // is none until a grant carries an ID token.
    return hd.has_value() && *hd == organisation_domain;
}

}  // namespace qov::google
