#pragma once
// The shared handle to the Google account: the state machine under the credentials lock,
// access-token refreshes serialised by the refresh lock, the refresh token in its store, and
// the listeners told when the visible state (account, work account) changes. Copies share
// everything.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "core/account.h"
#include "google/auth_state.h"
#include "google/oauth.h"
#include "google/signin.h"
#include "google/token_store.h"

namespace qov {

namespace auth_error {
struct Google {
    google::GoogleError error;
    std::string display() const { return error.display(); }
    bool operator==(const Google&) const = default;
};
struct SignedOut {
    std::string display() const { return "not signed in to Google"; }
    bool operator==(const SignedOut&) const = default;
};
struct Revoked {
    std::string display() const { return "Google access was revoked"; }
    bool operator==(const Revoked&) const = default;
};
}  // namespace auth_error

// The error of asking for a grant.
struct AuthError : ErrorOf<auth_error::Google, auth_error::SignedOut, auth_error::Revoked> {
    using ErrorOf::ErrorOf;
};

// What the handle is built with: the build-time values and, for tests, the clock.
struct AuthConfig {
    std::optional<google::OAuthClient> client;
    std::string organisation_domain;
    google::SignInOptions sign_in;
    std::function<Instant()> now;  // the system clock when empty
};

// The build's client and domain, with the browser opened by `open_browser`.
AuthConfig build_auth_config(
    std::function<std::expected<void, Message>(const std::string&)> open_browser);

struct AccountState {
    Account account;
    std::optional<bool> work_account;
    bool operator==(const AccountState&) const = default;
};

class AuthHandle {
  public:
    using Listener = std::function<void()>;
    // None when the sign-in succeeded, else the text of its failure.
    using Completion = std::function<void(std::optional<std::string> failure)>;

    static AuthHandle load(AuthConfig config, google::HttpClient http,
                           std::shared_ptr<TokenStore> store);

    Account account() const;
    std::optional<bool> work_account() const;
    // Why the refresh token kept from an earlier run could not be read at load (the account then
    // starts signed out); none once a sign-in has stored a new one.
    std::optional<google::TokenStoreError> unreadable_token() const;
    AccountState state() const;
    std::uint64_t generation() const;

    // While the refresh token kept from an earlier run could not be read (a locked keyring, no
    // Secret Service yet) and nobody has signed in since, reads it again: a token read now signs
    // the account in, and the listeners hear of it. Blocks on the store; does nothing otherwise.
    void read_unreadable_token();

    // A usable access token, refreshing it over the network when it has 60 s or less left.
    std::expected<google::TokenGrant, AuthError> grant();
    // Marks the grant with this access token as expired, so the next grant refreshes.
    void reject(std::string_view access_token);

    // Starts a browser sign-in on a thread of its own and returns at once. When none can start
    // (no client, or one is running) the completion is dropped uncalled.
    void sign_in(Completion completion);
    // Ends the running sign-in with these tokens when `ticket` is still current.
    std::expected<void, google::GoogleError> commit(std::uint64_t ticket, google::Tokens tokens);
    void sign_out();

    void on_change(Listener listener);

  private:
    struct Shared;
    explicit AuthHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    AccountState state_locked() const;
    Instant now() const;
    void notify_if_changed(const AccountState& before);
    // The flow for one ticket, ending the sign-in when it fails.
    std::expected<void, google::GoogleError> announcing(std::uint64_t ticket,
                                                        const google::OAuthClient& client);
    // Ends an attempt that failed outside its own flow, so later sign-ins are not refused.
    void abandon(std::uint64_t ticket, log::Field error);
    void forget_refresh_token();

    std::shared_ptr<Shared> shared_;
};

}  // namespace qov
