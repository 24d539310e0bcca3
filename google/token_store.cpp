#include "google/token_store.h"

#include <libsecret/secret.h>

#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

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
    "the keyring is locked: unlock it in your desktop's keyring or password manager, or log out "
    "and in again";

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
        gchar* password = lookup(&error);
        if (error != nullptr && error->domain != SECRET_ERROR) {
            // libsecret keeps its connection to the first Secret Service it met; one that
            // started since (or again) is reached through a new one.
            g_clear_error(&error);
            if (password != nullptr) secret_password_free(password);
            secret_service_disconnect();
            password = lookup(&error);
        }
        if (error != nullptr) {
            if (password != nullptr) secret_password_free(password);
            return std::unexpected(keychain_error(error));
        }
        if (password == nullptr) return std::optional<std::string>{};
        std::string token(password);
        secret_password_free(password);  // wipes the copy libsecret held
        return std::optional<std::string>(std::move(token));
    }

    static gchar* lookup(GError** error) {
        return secret_password_lookup_sync(schema(), nullptr, error, "service", service().c_str(),
                                           "account", account().c_str(), nullptr);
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

// The Secret Service's signals, on a main context that a thread of the watch's own runs: the
// program's main loop is GTK's, and the tests have none.
class KeychainWatch {
  public:
    KeychainWatch(GDBusConnection* bus, std::function<void()> changed)
        : bus_(bus), changed_(std::move(changed)) {
        context_ = g_main_context_new();
        // Subscriptions deliver to the main context that is the thread's default when made.
        g_main_context_push_thread_default(context_);
        struct Rule {
            const char* sender;
            const char* interface;
            const char* member;
            const char* path;
            const char* arg0;
        };
        constexpr std::array<Rule, 3> kRules{{
            // A collection locked or unlocked: its Locked property, and the service's own word.
            {"org.freedesktop.secrets", "org.freedesktop.DBus.Properties", "PropertiesChanged",
             nullptr, "org.freedesktop.Secret.Collection"},
            {"org.freedesktop.secrets", "org.freedesktop.Secret.Service", "CollectionChanged",
             nullptr, nullptr},
            // A Secret Service that starts (or ends) after the program did.
            {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
             "/org/freedesktop/DBus", "org.freedesktop.secrets"},
        }};
        for (std::size_t i = 0; i < kRules.size(); ++i) {
            const Rule& r = kRules[i];
            subscriptions_[i] = g_dbus_connection_signal_subscribe(
                bus_, r.sender, r.interface, r.member, r.path, r.arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                &KeychainWatch::on_signal, this, nullptr);
        }
        g_main_context_pop_thread_default(context_);
        auto started = start_thread("qov-keyring", [this] {
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
        // Logged by the start; the account is then read again at each sync only.
        if (started) thread_ = std::move(*started);
    }

    KeychainWatch(const KeychainWatch&) = delete;
    KeychainWatch& operator=(const KeychainWatch&) = delete;

    ~KeychainWatch() {
        // The wake-up is kept until the thread next polls, so it is never missed.
        stop_ = true;
        g_main_context_wakeup(context_);
        if (thread_ && thread_->joinable()) thread_->join();
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
        // Signals already queued for this context are dropped with it, uncalled.
        g_main_context_unref(context_);
        g_object_unref(bus_);
    }

  private:
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* member, GVariant*, gpointer self) {
        log::debug("qovmark::auth", "the keyring changed", {log::text("signal", member)});
        static_cast<KeychainWatch*>(self)->changed_();
    }

    GDBusConnection* bus_;
    std::function<void()> changed_;
    GMainContext* context_ = nullptr;
    std::atomic<bool> stop_ = false;
    std::array<guint, 3> subscriptions_{};
    std::optional<std::thread> thread_;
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

std::shared_ptr<void> watch_keychain(std::function<void()> changed) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    return std::make_shared<KeychainWatch>(bus, std::move(changed));
}

std::shared_ptr<TokenStore> file_store(std::filesystem::path folder) {
    return std::make_shared<FileStore>(std::move(folder));
}

}  // namespace qov
