/*
 * Implements AuthHandle on top of the google::Auth state machine. The handle adds the locks, the
 * refresh-token store, logging and listener calls. load reads the stored refresh token once at
 * start. grant hands out access tokens and refreshes them over HTTP one at a time under the
 * refresh mutex. sign_in runs a browser flow on a detached thread, identified by a ticket that
 * commit, announcing and abandon all check. Each method that can change the account records the
 * AccountState first. Afterwards it calls notify_if_changed with no lock held, so listeners run
 * only when the account or the work-account flag actually changed.
 */
#include "google/auth.h"

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/thread.h"

namespace qov {
namespace {

constexpr std::string_view kTarget = "qovmark::auth";

// Reports success only when start_detached produced a value; sign_in relies on false to end the
// attempt itself.
bool start_sign_in_thread(std::function<void()> job) {
    return start_detached("qov-sign-in", std::move(job)).has_value();
}

// A token set without an ID token is only warned about here; account_of later reports such a
// session as SignInAgain.
void log_identity(const google::Tokens& tokens) {
    if (!tokens.id_token) {
        log::warn(kTarget, "Google sent no ID token; sign in again for cloud features");
        return;
    }
    std::vector<log::Field> fields;
    if (tokens.id_token->hd) fields.push_back(log::text("hosted_domain", *tokens.id_token->hd));
    fields.push_back(log::raw("expires_at", time::to_json_text(tokens.id_token->exp)));
    log::info(kTarget, "Google sent an ID token", std::move(fields));
}

}  // namespace

struct AuthHandle::Shared {
    Shared(AuthConfig c, google::HttpClient h, std::shared_ptr<TokenStore> s)
        : config(std::move(c)), http(std::move(h)), store(std::move(s)) {}

    AuthConfig config;
    google::HttpClient http;
    std::shared_ptr<TokenStore> store;

    mutable std::mutex credentials;  // guards `auth` and `unreadable`
    google::Auth auth;
    std::optional<google::TokenStoreError> unreadable;

    // Held across the network call in grant, so concurrent callers queue behind one refresh
    // instead of each sending their own.
    std::mutex refresh;  // guards no data: at most one refresh in flight

    std::mutex listeners_mutex;
    std::vector<Listener> listeners;
};

// now and start_thread are left empty: load installs the default thread starter, and now() falls
// back to the system clock.
AuthConfig build_auth_config(
    std::function<std::expected<void, Message>(const std::string&)> open_browser) {
    AuthConfig config;
    config.client = google::oauth_client();
    config.organisation_domain = google::organisation_domain();
    config.sign_in.open_browser = std::move(open_browser);
    return config;
}

AuthHandle AuthHandle::load(AuthConfig config, google::HttpClient http,
                            std::shared_ptr<TokenStore> store) {
    // A starter given in the config is kept as is, which lets callers run the flow some other way.
    if (!config.sign_in.start_thread) config.sign_in.start_thread = start_sign_in_thread;
    auto shared = std::make_shared<Shared>(std::move(config), std::move(http), std::move(store));
    // Without a client the store is never read and unreadable stays empty; account_of reports
    // NotConfigured.
    if (!shared->config.client) {
        log::info(kTarget, "Google sign-in not configured at build time");
        return AuthHandle(std::move(shared));
    }
    // Three outcomes: a read error is kept in unreadable and the account starts signed out; an
    // empty string is the blank that forget_refresh_token leaves; a non-empty token restores a
    // session. A load with no token leaves the account signed out with nothing recorded.
    auto loaded = shared->store->load();
    if (!loaded) {
        log::warn(kTarget, "could not read the Google refresh token", {log::error(loaded.error())});
        shared->unreadable = loaded.error();
    } else if (*loaded && (*loaded)->empty()) {
        // Left by a sign-out whose delete failed: the account stays signed out. Try the delete
        // again so the item goes away once the store works.
        (void)shared->store->forget();
    } else if (*loaded) {
        // The restored session has no grant, so the first grant() call refreshes over the network.
        shared->auth = google::Auth::restored(std::move(**loaded));
    }
    return AuthHandle(std::move(shared));
}

Instant AuthHandle::now() const {
    if (shared_->config.now) return shared_->config.now();
    return std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now());
}

// The caller must hold credentials; state() takes the lock and then calls this.
AccountState AuthHandle::state_locked() const {
    const bool configured = shared_->config.client.has_value();
    return AccountState{
        google::account_of(configured, shared_->auth),
        google::work_account(configured, shared_->auth, shared_->config.organisation_domain)};
}

Account AuthHandle::account() const {
    std::lock_guard lock(shared_->credentials);
    return google::account_of(shared_->config.client.has_value(), shared_->auth);
}

std::optional<bool> AuthHandle::work_account() const {
    std::lock_guard lock(shared_->credentials);
    return google::work_account(shared_->config.client.has_value(), shared_->auth,
                                shared_->config.organisation_domain);
}

AccountState AuthHandle::state() const {
    std::lock_guard lock(shared_->credentials);
    return state_locked();
}

std::optional<google::TokenStoreError> AuthHandle::unreadable_token() const {
    std::lock_guard lock(shared_->credentials);
    return shared_->unreadable;
}

std::uint64_t AuthHandle::generation() const {
    std::lock_guard lock(shared_->credentials);
    return shared_->auth.generation();
}

void AuthHandle::read_unreadable_token() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->credentials);
        if (!shared_->config.client || !shared_->unreadable ||
            !std::holds_alternative<google::auth::state::SignedOut>(shared_->auth.state()))
            return;
        // The generation is remembered so that any sign-in, sign-out or recovery during the
        // unlocked load below can be detected.
        generation = shared_->auth.generation();
    }
    // Taken after releasing credentials because state() locks it again.
    const AccountState before = state();
    auto loaded = shared_->store->load();  // no lock held: the store may take its time
    {
        std::lock_guard lock(shared_->credentials);
        // A sign-in begun or finished meanwhile decides the account, not the old token.
        if (!shared_->unreadable || shared_->auth.generation() != generation ||
            !std::holds_alternative<google::auth::state::SignedOut>(shared_->auth.state()))
            return;
        if (!loaded) {
            // Said once per reason, not at every attempt.
            if (loaded.error() != *shared_->unreadable) {
                log::warn(kTarget, "could not read the Google refresh token",
                          {log::error(loaded.error())});
                shared_->unreadable = loaded.error();
            }
            return;
        }
        // Cleared on any successful read, even one holding no token, so later calls return at the
        // first check.
        shared_->unreadable.reset();
        if (*loaded && !(*loaded)->empty()) {
            // recovered moves the state to SignedIn with no grant and increments the generation,
            // so any refresh still in flight for an older session is discarded.
            shared_->auth.recovered(std::move(**loaded));
            log::info(kTarget, "the Google refresh token can be read again; signed in");
        } else {
            log::info(kTarget, "the keyring can be read again; it holds no Google sign-in");
        }
    }
    notify_if_changed(before);
}

void AuthHandle::on_change(Listener listener) {
    std::lock_guard lock(shared_->listeners_mutex);
    shared_->listeners.push_back(std::move(listener));
}

// Listeners are copied under their own mutex and called after it is released; a listener added
// during a notification hears only later changes.
void AuthHandle::notify_if_changed(const AccountState& before) {
    if (state() == before) return;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(shared_->listeners_mutex);
        listeners = shared_->listeners;
    }
    // No lock of the handle is held: listeners may call back into it.
    for (const auto& listener : listeners) listener();
}

std::expected<google::TokenGrant, AuthError> AuthHandle::grant() {
    const AccountState before = state();
    std::optional<std::expected<google::TokenGrant, AuthError>> answer;
    std::optional<google::OAuthClient> client;

    // What the state offers now: an answer, or the refresh to make (with its generation).
    auto evaluate = [&]() -> std::optional<google::auth::Refresh> {
        // evaluate either fills answer (signed out, or a grant that is still fresh) and returns
        // nothing, or returns the refresh to perform along with a copy of the client.
        std::lock_guard lock(shared_->credentials);
        std::optional<google::auth::Grant> offer;
        if (shared_->config.client) offer = shared_->auth.grant(now());
        if (!offer) {
            answer = std::unexpected(AuthError(auth_error::SignedOut{}));
            return std::nullopt;
        }
        if (auto* ready = std::get_if<google::auth::Ready>(&*offer)) {
            answer = std::move(ready->grant);
            return std::nullopt;
        }
        client = shared_->config.client;
        return std::get<google::auth::Refresh>(std::move(*offer));
    };

    // A fresh grant is answered here without taking the refresh lock.
    if (evaluate()) {
        std::lock_guard refresh_lock(shared_->refresh);
        // The state is evaluated again after the refresh lock is taken, since a thread that held
        // it may already have stored a fresh grant.
        while (!answer) {
            // Another thread may have refreshed or signed out while this one waited.
            auto wanted = evaluate();
            if (!wanted) break;
            // The HTTP call runs with only the refresh lock held, so readers of the account are
            // not blocked by the network.
            auto tokens = google::refresh(shared_->http, *client, wanted->refresh_token);
            if (tokens) log_identity(*tokens);

            // Held until the end of the iteration; continue releases it before the next evaluate.
            std::unique_lock lock(shared_->credentials);
            if (!tokens && tokens.error().is_revocation()) {
                // refresh_revoked refuses when the generation has moved on (a sign-in, sign-out or
                // other revocation happened); the loop then evaluates the new state.
                if (!shared_->auth.refresh_revoked(wanted->generation)) continue;
                log::warn(kTarget, "Google access was revoked; signing out",
                          {log::error(tokens.error())});
                // Under the credentials lock, so a sign-in cannot store a new token in between.
                forget_refresh_token();
                answer = std::unexpected(AuthError(auth_error::Revoked{}));
            } else if (!tokens) {
                // Other failures answer with the error and leave the state alone, so the next
                // grant tries the refresh again.
                answer = std::unexpected(AuthError(auth_error::Google{tokens.error()}));
            } else if (auto grant =
                           shared_->auth.refreshed(wanted->generation, std::move(*tokens), now())) {
                answer = std::move(*grant);
            }
        }
    }
    notify_if_changed(before);
    // answer is always set here: each path out of evaluate without a refresh sets it, and the loop
    // runs only while it is empty.
    return std::move(*answer);
}

void AuthHandle::reject(std::string_view access_token) {
    std::lock_guard lock(shared_->credentials);
    shared_->auth.reject(access_token);
}

std::expected<void, google::GoogleError> AuthHandle::commit(std::uint64_t ticket,
                                                            google::Tokens tokens) {
    std::lock_guard lock(shared_->credentials);
    // Only the attempt whose ticket is current may finish; a stale or cancelled flow gets
    // Cancelled and changes nothing.
    const auto* signing = std::get_if<google::auth::state::SigningIn>(&shared_->auth.state());
    if (!shared_->config.client || signing == nullptr || signing->ticket != ticket)
        return std::unexpected(google::google_error::Cancelled{});
    log_identity(tokens);
    auto session = google::auth::Session::signed_in(std::move(tokens), now());
    if (!session) return std::unexpected(google::google_error::NoRefreshToken{});
    // The token is stored before the state changes, so a store failure leaves the attempt running
    // and the account unchanged.
    if (auto stored = shared_->store->store(session->refresh_token); !stored)
        return std::unexpected(google::GoogleError(stored.error()));
    shared_->unreadable.reset();
    // finish_sign_in with a session increments the generation, so a refresh begun against the
    // previous session is discarded.
    shared_->auth.finish_sign_in(ticket, std::move(*session));
    return {};
}

void AuthHandle::sign_in(Completion completion) {
    const AccountState before = state();
    std::optional<std::uint64_t> ticket;
    std::optional<google::OAuthClient> client;
    {
        std::lock_guard lock(shared_->credentials);
        if (shared_->config.client) {
            // begin_sign_in refuses while an attempt is running; then no thread starts and the
            // completion is never called.
            ticket = shared_->auth.begin_sign_in();
            if (ticket) client = shared_->config.client;
        }
    }
    // Listeners hear SigningIn or SigningInAgain before the thread starts.
    notify_if_changed(before);
    if (!ticket) return;

    // Shared so that the failure path below can still call the completion after the lambda has
    // been handed to start_thread.
    auto done = std::make_shared<Completion>(std::move(completion));
    // The copied handle keeps Shared alive for as long as the thread runs.
    AuthHandle self = *this;
    const bool started = shared_->config.sign_in.start_thread(
        [self, ticket = *ticket, client = std::move(*client), done]() mutable {
            std::optional<std::string> failure;
            // announcing ends the attempt only on an error result; thrown exceptions are ended
            // through abandon so that the ticket does not stay open.
            try {
                auto result = self.announcing(ticket, client);
                if (!result) failure = result.error().display();
            } catch (const std::exception& error) {
                self.abandon(ticket, log::text("error", error.what()));
                failure = "unknown failure";
            } catch (...) {
                self.abandon(ticket, log::text("error", "unknown failure"));
                failure = "unknown failure";
            }
            // An empty completion is skipped.
            if (*done) (*done)(std::move(failure));
        });
    if (started) return;

    // Without its thread the attempt can never end by itself: end it here, or every later
    // sign-in would be refused until a sign-out.
    const google::GoogleError error(
        google::google_error::Io{std::error_code(EAGAIN, std::generic_category())});
    abandon(*ticket, log::error(error));
    if (*done) (*done)(error.display());
}

// finish_sign_in with no session restores the previous session, or SignedOut if there was none. A
// ticket that is no longer current makes it a no-op, yet the failure is still logged.
void AuthHandle::abandon(std::uint64_t ticket, log::Field error) {
    const AccountState before = state();
    log::warn(kTarget, "Google sign-in failed", {std::move(error)});
    {
        std::lock_guard lock(shared_->credentials);
        shared_->auth.finish_sign_in(ticket, std::nullopt);
    }
    notify_if_changed(before);
}

std::expected<void, google::GoogleError> AuthHandle::announcing(std::uint64_t ticket,
                                                                const google::OAuthClient& client) {
    const AccountState before = state();
    // This handle is passed to google::sign_in together with the ticket.
    auto result = google::sign_in(shared_->http, client, *this, ticket, shared_->config.sign_in);
    if (!result) {
        log::warn(kTarget, "Google sign-in failed", {log::error(result.error())});
        std::lock_guard lock(shared_->credentials);
        shared_->auth.finish_sign_in(ticket, std::nullopt);
    }
    notify_if_changed(before);
    return result;
}

void AuthHandle::sign_out() {
    const AccountState before = state();
    {
        std::lock_guard lock(shared_->credentials);
        // With no client the state is left alone, but unreadable is still cleared and the stored
        // token still forgotten.
        if (shared_->config.client) shared_->auth.sign_out();
        // The user's word: a kept token that becomes readable later does not sign back in.
        shared_->unreadable.reset();
    }
    // Listeners are told before the store call, which may block.
    notify_if_changed(before);
    forget_refresh_token();
}

// If the delete fails, a blank string is stored instead. load treats that blank as signed out and
// tries the delete again.
void AuthHandle::forget_refresh_token() {
    auto forgotten = shared_->store->forget();
    if (forgotten) return;
    log::warn(kTarget, "could not delete the Google refresh token",
              {log::error(forgotten.error())});
    // The item survived: blank it so that the next start does not sign the account back in.
    (void)shared_->store->store("");
}

}  // namespace qov
