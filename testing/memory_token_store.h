#pragma once
// A refresh-token store in memory whose reads and writes can be made to fail; shared, so a later
// load sees what an earlier handle left.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "google/token_store.h"

namespace qov::testing {

class MemoryTokenStore : public TokenStore {
  public:
    std::expected<std::optional<std::string>, google::TokenStoreError> load() override {
        std::lock_guard lock(mutex_);
        if (load_error) return std::unexpected(*load_error);
        return token;
    }
    std::expected<void, google::TokenStoreError> store(std::string_view value) override {
        std::lock_guard lock(mutex_);
        if (fail_store) return std::unexpected(google::token_store_error::Keychain{"locked"});
        token = std::string(value);
        return {};
    }
    std::expected<void, google::TokenStoreError> forget() override {
        std::lock_guard lock(mutex_);
        if (fail_forget) return std::unexpected(google::token_store_error::Keychain{"locked"});
        token.reset();
        return {};
    }
    std::optional<std::string> current() {
        std::lock_guard lock(mutex_);
        return token;
    }

    std::mutex mutex_;
    std::optional<std::string> token;
    std::optional<google::TokenStoreError> load_error;
    bool fail_store = false;
    bool fail_forget = false;
};

}  // namespace qov::testing
