#pragma once
// Where the Google refresh token lives: the user's keychain (the Secret Service), which the
// program always uses, or a file in a folder for an account given one in place of a keychain.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "google/oauth.h"
#include "google/token_file.h"

namespace qov {

inline constexpr std::string_view kKeychainService = "com.qovmark.recorder";
inline constexpr std::string_view kKeychainAccount = "google-refresh-token";

// Used from several threads, one operation at a time per caller.
class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // None when nothing is stored.
    virtual std::expected<std::optional<std::string>, google::TokenStoreError> load() = 0;
    // Creates the item or replaces its token.
    virtual std::expected<void, google::TokenStoreError> store(std::string_view token) = 0;
    // Nothing stored is not an error.
    virtual std::expected<void, google::TokenStoreError> forget() = 0;
};

// A generic password with service "com.qovmark.recorder" and account "google-refresh-token" in
// the user's default collection. Errors carry the Secret Service's text, never the token.
std::shared_ptr<TokenStore> keychain_store();

// Calls `changed`, on a thread of its own, whenever the keychain may read differently: a
// collection was locked or unlocked, or a Secret Service started or ended. Watches until the
// answer is dropped; none when there is no session bus to watch.
std::shared_ptr<void> watch_keychain(std::function<void()> changed);

// The token file "google-refresh-token" in `folder` (`google::TokenFile`), for an account run
// where no keychain may be touched; the program's start-up never chooses it.
std::shared_ptr<TokenStore> file_store(std::filesystem::path folder);

}  // namespace qov
