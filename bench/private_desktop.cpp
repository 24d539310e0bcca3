// Runs a command on a private desktop of its own, for the benchmark scripts, and stops the desktop
// when the command ends; its exit status is the command's.
//   private_desktop [--screen WxH] [--window-manager] [--bus] [--accessibility]
//                   [--sound silent|two-tones] [--pipewire] -- COMMAND [ARG...]
//   private_desktop --gnome [--tray-host] -- COMMAND [ARG...]
// The command finds the desktop in DISPLAY, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER, with HOME
// and the XDG folders in the desktop's temporary home; PipeWire's socket (which needs the bus) is
// in XDG_RUNTIME_DIR. With --gnome the desktop is the tests' headless GNOME session, reached on
// WAYLAND_DISPLAY; its parts run as an unprivileged user when this runs as root, and the command
// as this one.
#include "testing/private_desktop.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/gnome_session.h"

using namespace std::chrono_literals;
using qov::testing::DesktopParts;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: private_desktop [--screen WxH] [--window-manager] [--bus] "
                 "[--accessibility] [--sound silent|two-tones] [--pipewire] -- COMMAND "
                 "[ARG...]\n       private_desktop --gnome [--tray-host] -- COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    DesktopParts parts;
    bool gnome = false;
    qov::testing::GnomeSession::Options gnomeOptions;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--screen" && hasValue) {
            qov::testing::Screen screen;
            if (std::sscanf(argv[++i], "%dx%d", &screen.width, &screen.height) != 2 ||
                screen.width <= 0 || screen.height <= 0)
                return usage();
            parts.screen = screen;
        } else if (option == "--gnome") {
            gnome = true;
        } else if (option == "--tray-host") {
            gnomeOptions.trayHost = true;
        } else if (option == "--window-manager") {
            parts.windowManager = true;
        } else if (option == "--bus") {
            parts.bus = true;
        } else if (option == "--pipewire") {
            parts.bus = true;
            parts.pipewire = true;
        } else if (option == "--accessibility") {
            parts.accessibility = true;
        } else if (option == "--sound" && hasValue) {
            const std::string sound = argv[++i];
            if (sound == "silent")
                parts.sound = qov::testing::Sound::silent;
            else if (sound == "two-tones")
                parts.sound = qov::testing::Sound::twoTones;
            else
                return usage();
        } else {
            return usage();
        }
    }
    if (i + 1 >= argc) return usage();
    const std::vector<std::string> command(argv + i + 1, argv + argc);

    // An interrupt ends the command, then the desktop, rather than this program alone.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    sigprocmask(SIG_BLOCK, &ending, nullptr);

    std::unique_ptr<qov::testing::PrivateDesktop> desktop;
    std::unique_ptr<qov::testing::GnomeSession> session;
    if (gnome) {
        auto started = qov::testing::GnomeSession::start(gnomeOptions);
        if (!started) {
            std::fprintf(stderr, "private_desktop: %s\n", started.error().c_str());
            return 1;
        }
        session = std::move(*started);
    } else {
        auto started = qov::testing::PrivateDesktop::start(parts);
        if (!started) {
            std::fprintf(stderr, "private_desktop: %s\n", started.error().c_str());
            return 1;
        }
        desktop = std::move(*started);
    }
    auto child = qov::testing::Child::spawn(
        command, session ? session->environment() : desktop->environment());
    if (!child) {
        std::fprintf(stderr, "private_desktop: %s\n", child.error().c_str());
        return 1;
    }
    while (true) {
        if (auto status = child->wait(0ms)) return *status;
        const timespec tick{0, 100'000'000};
        if (const int signal = sigtimedwait(&ending, nullptr, &tick); signal > 0) {
            child->stop();
            return 128 + signal;
        }
    }
}
