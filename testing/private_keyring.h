#pragma once
// A Secret Service of the tests' own: gnome-keyring-daemon on a private D-Bus session with a
// login keyring in a temporary home, so the user's own keyring is never touched. The bus starts
// no service by itself, so a stopped daemon stays stopped. This process reaches it through
// DBUS_SESSION_BUS_ADDRESS, as libsecret does; GLib keeps the first session bus it opens, so a
// process runs at most one.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qov::testing {

class PrivateKeyring {
  public:
    // The bus and the daemon, with the login keyring unlocked by its password "test".
    static std::expected<std::unique_ptr<PrivateKeyring>, std::string> start();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // The daemon again, on the same bus and keyring file, after `stop_service`.
    std::expected<void, std::string> start_service();
    void stop_service();
    // The default collection, as the desktop locks it; unlocked as the user's password would
    // (the daemon's own call for tests, since the desktop's prompt needs a person).
    std::expected<void, std::string> lock();
    std::expected<void, std::string> unlock();

  private:
    PrivateKeyring() = default;

    TempDir temp_{"qov-keyring"};
    std::string address_;
    Child bus_;
    Child daemon_;
};

}  // namespace qov::testing
