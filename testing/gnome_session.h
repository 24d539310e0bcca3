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

typedef struct _GDBusConnection GDBusConnection;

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

// A keyboard of the session's, from the compositor's remote-desktop service on this process's
// session bus (DBUS_SESSION_BUS_ADDRESS): a headless shell has no keyboard, and without one no
// window has the keyboard's focus. Made before the program starts, its first key reaches it.
class GnomeKeyboard {
  public:
    static std::expected<std::unique_ptr<GnomeKeyboard>, std::string> start();
    ~GnomeKeyboard();
    GnomeKeyboard(const GnomeKeyboard&) = delete;
    GnomeKeyboard& operator=(const GnomeKeyboard&) = delete;

    // Presses the keys (X keysym names: "Tab", "Shift_L", "Control_L", "F10", "Escape", a
    // lowercase letter) in order, and lets them go in reverse: a chord. False when a name is not
    // known or the compositor refused a key.
    bool press(const std::vector<std::string>& keys);

  private:
    GnomeKeyboard() = default;

    GDBusConnection* bus_ = nullptr;
    std::string session_;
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
// The states (AT-SPI's names: "active", "focused", "showing"...) of the first accessible of that
// role and name in the application of process `pid`, space-separated with a space at each end;
// empty when there is none.
std::string accessibleStates(pid_t pid, const std::string& role, const std::string& name);
// The role and name (`role "name"`) of the control of the application of process `pid` that has
// the keyboard's focus; empty when none has.
std::string focusedAccessible(pid_t pid);

}  // namespace qov::testing
