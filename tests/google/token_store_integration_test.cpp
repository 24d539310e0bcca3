// Runs the keychain store against a real Secret Service: a private D-Bus session with a keyring
// daemon that this test starts and stops itself, so the user's own keyring is never touched.
#include <gtest/gtest.h>

#include <memory>

#include "google/token_store.h"
#include "testing/private_keyring.h"

namespace qov {
namespace {

class SecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        auto keyring = testing::PrivateKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error();
        keyring_ = std::move(*keyring);
    }

    std::unique_ptr<testing::PrivateKeyring> keyring_;
};

TEST_F(SecretService, KeychainStoreStoresReplacesForgetsAndSaysWhatIsWrong) {
    auto store = keychain_store();
    auto empty = store->load();
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(*empty, std::nullopt);

    auto stored = store->store("1//first-refresh-token");
    ASSERT_TRUE(stored) << stored.error().display();
    auto first = store->load();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, "1//first-refresh-token");

    // A second store replaces the password of the same item.
    ASSERT_TRUE(store->store("1//second"));
    auto second = keychain_store()->load();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, "1//second");

    ASSERT_TRUE(store->forget());
    auto gone = store->load();
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_EQ(*gone, std::nullopt);
    // Nothing stored is not an error.
    EXPECT_TRUE(store->forget());

    // A locked keyring is never unlocked at load, since start-up would wait on the prompt: the
    // load fails at once saying so. Without any Secret Service the error names the package to
    // install. Both here, as each run of the fixture needs a session bus of its own and GLib
    // keeps the first.
    ASSERT_TRUE(store->store("1//token"));
    ASSERT_TRUE(keyring_->lock());

    auto loaded = store->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "keyring: the keyring is locked: unlock it in your desktop's keyring or password "
              "manager, or log out and in again");

    keyring_->stop_service();
    auto none = store->load();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "keyring: no Secret Service runs on this desktop: install gnome-keyring, then log in "
              "again");
}

}  // namespace
}  // namespace qov
