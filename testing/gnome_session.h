#pragma once
// A headless GNOME session for integration tests: gnome-shell on a virtual monitor, run as an
// unprivileged user (when the tests run as root) with a session bus and a system bus of its own,
// PipeWire with its session manager, a sound server, and the desktop portal with GNOME's backend.
// Clients reach it natively on Wayland: no X server runs.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/private_desktop.h"

namespace qov::testing {

class GnomeSession {
  public:
    struct Options {
        int width = 1920;
        int height = 1080;
        // The AppIndicator extension runs: the desktop's StatusNotifier host.
        bool trayHost = false;
    };
    // What this machine lacks to run the session, as the package to install; none when nothing.
    static std::optional<std::string> missing(const Options& options);
    static std::expected<std::unique_ptr<GnomeSession>, std::string> start(const Options& options);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    const std::filesystem::path& folder() const { return desktop_->folder(); }
    // The session user's home, where its clients keep their files.
    std::filesystem::path home() const { return folder() / "home"; }
    const PrivateDesktop& desktop() const { return *desktop_; }
    // The environment of the session's clients: the desktop's, with the Wayland display, the
    // system bus and GNOME's names.
    std::vector<std::string> environment() const;
    // `argv` as the session's user runs it.
    std::vector<std::string> asUser(std::vector<std::string> argv) const {
        return desktop_->asUser(std::move(argv));
    }
    // Points this process at the session's buses, Wayland display and sound server.
    void useInThisProcess() const;
    // The shell's and the portals' logs.
    std::string logs() const;

  private:
    GnomeSession() = default;
    std::expected<void, std::string> launch(const Options& options);

    std::unique_ptr<PrivateDesktop> desktop_;
    // In the order of starting; they stop in the reverse order, before the desktop.
    Child systemBus_;
    Child shell_;
    Child portalBackend_;
    Child portal_;
};

// GNOME's screen-share dialog, read and answered through the accessibility bus of this process's
// session bus (DBUS_SESSION_BUS_ADDRESS).
bool shareDialogShown();
// Waits for the dialog, selects the first monitor of its list, ticks "Remember this selection" when
// offered and presses Share; true once Share was pressed. `tree` gets what the dialog showed.
bool answerShareDialog(std::chrono::milliseconds limit, std::string& tree);
// Does the first action (a press, a click) of the accessible of that role (empty: any) and name
// in the application of process `pid`; true when one was found and did it.
bool pressAccessible(pid_t pid, const std::string& role, const std::string& name);
// The roles and names of the accessibles of the application of process `pid`, a line each.
std::string accessibleTree(pid_t pid);

}  // namespace qov::testing
