#include "google/token_store.h"

#include <libsecret/secret.h>

#include <string_view>
#include <utility>

namespace qov {
namespace {

using google::TokenStoreError;
using google::token_store_error::Keychain;

// Items are found by service and account alone, whichever schema name wrote them.
const SecretSchema* schema() {
    static const SecretSchema value = {"com.qovmark.recorder.Password",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

const std::string& service() {
    static const std::string text(kKeychainService);
    return text;
}
const std::string& account() {
    static const std::string text(kKeychainAccount);
    return text;
}

constexpr std::string_view kLocked =
    "the keyring is locked: unlock it in Passwords and Keys, or log out and in again";

// The keyring's failures in the words of a Linux desktop: what is wrong and what to do.
TokenStoreError keychain_error(GError* error) {
    std::string text;
    if (error == nullptr) {
        text = "the Secret Service did not answer";
    } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        text = kLocked;
    } else if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                 error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        text = "no Secret Service runs on this desktop: install gnome-keyring, then log in again";
    } else {
        text = error->message != nullptr ? error->message : "the Secret Service did not answer";
    }
    if (error != nullptr) g_error_free(error);
    return TokenStoreError{Keychain{std::move(text)}};
}

// Whether the item is found only in a locked collection, asked of the Secret Service without
// unlocking anything (libsecret's lookup would unlock it, and so prompt).
std::expected<bool, TokenStoreError> locked_only() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected(keychain_error(error));
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service().c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account().c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 25'000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(keychain_error(error));
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
    const bool only = g_variant_n_children(unlocked) == 0 && g_variant_n_children(locked) > 0;
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return only;
}

class KeychainStore final : public TokenStore {
  public:
    // Never asks to unlock the keyring: the program starts, and its menu shows, without waiting
    // for a prompt the user may not answer. A locked keyring is an error that says so.
    std::expected<std::optional<std::string>, TokenStoreError> load() override {
        if (auto locked = locked_only(); !locked) {
            return std::unexpected(locked.error());
        } else if (*locked) {
            return std::unexpected(TokenStoreError{Keychain{std::string(kLocked)}});
        }
        GError* error = nullptr;
        gchar* password =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(),
                                        "account", account().c_str(), nullptr);
        if (error != nullptr) {
            if (password != nullptr) secret_password_free(password);
            return std::unexpected(keychain_error(error));
        }
        if (password == nullptr) return std::optional<std::string>{};
        std::string token(password);
        secret_password_free(password);  // wipes the copy libsecret held
        return std::optional<std::string>(std::move(token));
    }

    std::expected<void, TokenStoreError> store(std::string_view token) override {
        GError* error = nullptr;
        const std::string text(token);
        gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, "Qovmark Google refresh token", text.c_str(),
            nullptr, &error, "service", service().c_str(), "account", account().c_str(), nullptr);
        if (error != nullptr || !ok) return std::unexpected(keychain_error(error));
        return {};
    }

    std::expected<void, TokenStoreError> forget() override {
        GError* error = nullptr;
        // False with no error means there was no item, which is fine.
        secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(),
                                   "account", account().c_str(), nullptr);
        if (error != nullptr) return std::unexpected(keychain_error(error));
        return {};
    }
};

class FileStore final : public TokenStore {
  public:
    explicit FileStore(std::filesystem::path folder) : file_(std::move(folder)) {}
    std::expected<std::optional<std::string>, TokenStoreError> load() override {
        return file_.load();
    }
    std::expected<void, TokenStoreError> store(std::string_view token) override {
        return file_.store(token);
    }
    std::expected<void, TokenStoreError> forget() override { return file_.forget(); }

  private:
    google::TokenFile file_;
};

}  // namespace

std::shared_ptr<TokenStore> keychain_store() {
    return std::make_shared<KeychainStore>();
}

std::shared_ptr<TokenStore> file_store(std::filesystem::path folder) {
    return std::make_shared<FileStore>(std::move(folder));
}

}  // namespace qov
