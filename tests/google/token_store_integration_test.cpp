// Runs the keychain store against a real Secret Service: a private D-Bus session with a keyring
// daemon that this test starts and stops itself, so the user's own keyring is never touched.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "google/token_store.h"
#include "testing/child_process.h"
#include "testing/private_desktop.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qov {
namespace {

namespace fs = std::filesystem;

class SecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

        auto bus = testing::PrivateDesktop::start({.bus = true});
        ASSERT_TRUE(bus) << bus.error();
        bus_ = std::move(*bus);
        const std::string address = bus_->busAddress();

        // libsecret finds the bus through the environment of this process.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        keyring_ = testing::Child::spawn(
                       {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                       {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address,
                        "HOME=" + root_.string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                        "XDG_RUNTIME_DIR=" + (root_ / "run").string()},
                       {{0, in[0]}}, "/dev/null")
                       .value_or(testing::Child{});
        close(in[0]);
        // The login keyring's password: the daemon creates the keyring unlocked with it.
        ASSERT_EQ(write(in[1], "test", 4), 4);
        close(in[1]);
        ASSERT_TRUE(keyring_.running()) << "gnome-keyring-daemon could not start";
        ASSERT_TRUE(wait_for_service()) << "the Secret Service did not come up";
    }

    void TearDown() override {
        keyring_.stop();
        bus_.reset();
    }

    bool wait_for_service() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        const bool owned = qov::testing::waitFor(
            [&] {
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
                gboolean has = FALSE;
                if (reply != nullptr) {
                    g_variant_get(reply, "(b)", &has);
                    g_variant_unref(reply);
                }
                g_clear_error(&error);
                return has == TRUE;
            },
            std::chrono::seconds(5));
        g_object_unref(bus);
        return owned;
    }

    testing::TempDir temp_{"qov-keyring"};
    fs::path root_ = temp_.path;
    std::unique_ptr<testing::PrivateDesktop> bus_;
    testing::Child keyring_;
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
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const char* collections[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    GVariant* locked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", collections), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(locked, nullptr);
    g_variant_unref(locked);
    g_object_unref(bus);

    auto loaded = store->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "keyring: the keyring is locked: unlock it in Passwords and Keys, or log out and in "
              "again");

    keyring_.stop();
    auto none = store->load();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "keyring: no Secret Service runs on this desktop: install gnome-keyring, then log in "
              "again");
}

}  // namespace
}  // namespace qov
