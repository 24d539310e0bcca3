#pragma once
// A private desktop for integration tests and benchmarks, on a temporary home and reached only
// through Unix sockets: an X server, a window manager, a D-Bus session with the accessibility bus
// and a sound server, each started only when a test asks for it and stopped with the desktop.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qov::testing {

// What the sound server's devices play.
enum class Sound {
    none,  // no sound server
    // Speakers and a microphone that play and record nothing.
    silent,
    // testing/two_tones.pa: a 440 Hz tone on the default sink, a 1000 Hz one on the sink whose
    // monitor is the default source.
    twoTones,
    // Silent speakers, and a microphone that is the monitor of a sink of its own, served by
    // PipeWire's own PulseAudio server rather than PulseAudio, as desktops that run PipeWire
    // serve them; needs `pipewire`.
    silentOnPipeWire,
};

struct Screen {
    int width = 1280;
    int height = 800;
    // A screen that can change size through RandR, as a real one does when a monitor is plugged
    // in: a nested X server in a window of a hidden Xvfb, since Xvfb's own screen cannot.
    bool resizable = false;
};

// What a test asks of its desktop.
struct DesktopParts {
    std::optional<Screen> screen = std::nullopt;  // an X server
    bool windowManager = false;                   // on the screen
    bool bus = false;                             // a D-Bus session
    bool accessibility = false;                   // the accessibility bus, on the session bus
    Sound sound = Sound::none;
    bool pipewire = false;  // a PipeWire server with its session manager, on the session bus
    // A bus standing in for the system's, for programs that abort without one (a desktop shell).
    bool systemBus = false;
    // Every part runs as an unprivileged user when this runs as root, and the home and runtime
    // folder are that user's, as on a desktop a user logged in to; root may still reach the
    // session bus.
    bool unprivileged = false;
};

// What the program and a browser need: everything.
inline constexpr DesktopParts kWholeDesktop{Screen{}, true, true, true, Sound::silent};

class PrivateDesktop {
  public:
    static std::expected<std::unique_ptr<PrivateDesktop>, std::string> start(
        const DesktopParts& parts);
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;
    // Stops its parts, then ends whatever else still runs inside it and fails the test that left
    // it running.
    ~PrivateDesktop();

    const std::filesystem::path& folder() const { return dir_.path; }
    // Each empty when its part was not asked for.
    const std::string& display() const { return display_; }  // ":N"
    const std::string& busAddress() const { return busAddress_; }
    const std::string& systemBusAddress() const { return systemBusAddress_; }
    const std::string& soundServer() const { return soundServer_; }  // "unix:/path"
    // The environment children are started with: this process's, with the desktop's home and
    // parts, and none of the session this runs in.
    std::vector<std::string> environment() const;
    // Points this process at the desktop's display, session bus and sound server.
    void useInThisProcess() const;
    // The accessibility bus's enabled state, read from the session bus.
    std::optional<bool> accessibilityEnabled() const;
    // Whether a connection owns `name` on the session bus.
    bool nameOwned(const std::string& name) const;
    // Ends the sound server at once, as a crash would.
    void killSoundServer() { sound_.stop(SIGKILL); }
    // Where PipeWire's socket is; empty when it was not asked for.
    const std::string& pipewireFolder() const { return pipewireFolder_; }
    // Ends PipeWire at once, as a crash would.
    void killPipeWire() { pipewire_.stop(SIGKILL); }
    // `argv` as the desktop's user runs it.
    std::vector<std::string> asUser(std::vector<std::string> argv) const;
    // Stops the desktop's own parts, then ends every process still running inside it (one whose
    // environment names the desktop's folder: started by a part or by a program run on the
    // desktop, even when it left its parent), after giving them a few seconds to end on their
    // own; answers each one it had to end, as "<pid> <command line>".
    std::vector<std::string> stopAndEndStrays();

  private:
    PrivateDesktop() : dir_("qov-desktop") {}
    std::expected<void, std::string> launch(const DesktopParts& parts);
    std::expected<void, std::string> startScreen(const Screen& screen);
    std::expected<void, std::string> startBus();
    std::expected<void, std::string> startSystemBus();
    std::expected<void, std::string> startAccessibility();
    std::expected<void, std::string> startSound(Sound sound);
    std::expected<void, std::string> startSoundOnPipeWire();
    std::expected<void, std::string> startWindowManager();
    std::expected<void, std::string> startPipeWire();
    std::string sessionBusAddress() const;

    TempDir dir_;
    bool unprivileged_ = false;
    std::string display_;
    std::string busAddress_;
    std::string systemBusAddress_;
    std::string soundServer_;
    std::string pipewireFolder_;
    // In the order of starting, so that they stop in the reverse order.
    Child outerScreen_;  // what a resizable screen is shown in
    Child screen_;
    Child bus_;
    Child systemBus_;
    Child accessibility_;
    Child sound_;
    Child windowManager_;
    Child pipewire_;
    Child sessionManager_;
};

// What a desktop does with the processes it had to end: written to the standard error unless
// the tests' main makes it a failure of the running test (GoogleTest lives in each executable,
// not in this library).
void reportStraysWith(std::function<void(const std::string&)> report);

}  // namespace qov::testing
