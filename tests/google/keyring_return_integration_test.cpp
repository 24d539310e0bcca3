// The account kept in the keyring comes back without a restart: once a keyring that was locked
// at start-up is unlocked, and once a Secret Service starts after the program did. The keyring
// is the tests' own (gnome-keyring-daemon on a private D-Bus session).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "google/auth.h"
#include "google/calendar.h"
#include "google/token_store.h"
#include "testing/private_keyring.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qov {
namespace {

using namespace std::chrono_literals;

// What the calendar worker last published: the status document's account and why the kept
// sign-in could not be read.
struct Published {
    std::mutex mutex;
    std::optional<Account> account;
    std::optional<std::string> unreadable;

    bool is(Account wanted, bool with_reason) {
        std::lock_guard lock(mutex);
        return account == wanted && unreadable.has_value() == with_reason;
    }
    std::string reason() {
        std::lock_guard lock(mutex);
        return unreadable.value_or("");
    }
};

// The account as the program runs it: the stored sign-in, the calendar worker, and the keyring's
// watch telling the worker. The worker's own clock waits an hour, so only the watch can bring
// the account back within the test.
struct Program {
    explicit Program(std::shared_ptr<Published> published, const testing::TempDir& dir) {
        AuthConfig config;
        config.client = google::OAuthClient{"client-id", "client-secret"};
        // Refreshes go nowhere: a port nobody listens on, on this machine.
        const google::Endpoints nowhere{"http://127.0.0.1:9/auth", "http://127.0.0.1:9/token",
                                        "http://127.0.0.1:9/events"};
        auth.emplace(AuthHandle::load(config, google::http_client(nowhere), keychain_store()));
        auto store = Store::open(dir.path / "qovmark.sqlite");
        EXPECT_TRUE(store);
        auto started = calendar::start(
            [published](Account a, std::optional<Instant>, const std::optional<std::string>&,
                        const std::optional<std::string>& unreadable) {
                std::lock_guard lock(published->mutex);
                published->account = a;
                published->unreadable = unreadable;
            },
            std::move(*store), *auth, calendar::Options{nowhere, 1h, {}});
        EXPECT_TRUE(started);
        if (!started) return;
        watch = watch_keychain(
            [sender = *started] { (void)sender.send(calendar::message::StoreChanged{}); });
        EXPECT_NE(watch, nullptr);
    }

    std::optional<AuthHandle> auth;
    std::shared_ptr<void> watch;
};

TEST(KeyringReturn, TheKeptAccountSignsInOnceTheKeyringOpensWithoutARestart) {
    auto started = testing::PrivateKeyring::start();
    ASSERT_TRUE(started) << started.error();
    auto& keyring = **started;
    ASSERT_TRUE(keychain_store()->store("1//kept"));
    log::Capture capture;

    // Locked at start-up: signed out, saying why, until the desktop unlocks it.
    ASSERT_TRUE(keyring.lock());
    testing::TempDir first_dir{"qov-keyring-return"};
    auto first = std::make_shared<Published>();
    Program locked(first, first_dir);
    ASSERT_TRUE(testing::waitFor([&] { return first->is(Account::SignedOut, true); }))
        << "the worker did not publish the locked keyring";
    EXPECT_NE(first->reason().find("the keyring is locked"), std::string::npos);
    ASSERT_TRUE(keyring.unlock());
    ASSERT_TRUE(testing::waitFor([&] { return first->is(Account::SignedIn, false); }))
        << "unlocking the keyring did not bring the account back";
    EXPECT_TRUE(capture.contains("the Google refresh token can be read again; signed in"));

    // No Secret Service at start-up: the account comes once one starts.
    keyring.stop_service();
    testing::TempDir second_dir{"qov-keyring-return"};
    auto second = std::make_shared<Published>();
    Program without(second, second_dir);
    ASSERT_TRUE(testing::waitFor([&] { return second->is(Account::SignedOut, true); }))
        << "the worker did not publish the missing Secret Service";
    EXPECT_NE(second->reason().find("no Secret Service"), std::string::npos);
    ASSERT_TRUE(keyring.start_service());
    ASSERT_TRUE(testing::waitFor([&] { return second->is(Account::SignedIn, false); }))
        << "a Secret Service that started did not bring the account back: " << second->reason();
}

}  // namespace
}  // namespace qov
