#pragma once
// The setup step: brings every part of the program up in order once the run loop is ready, and
// hands the commands their shared state.
#include <expected>
#include <memory>

#include "QovmarkMac/host/linux/detection_host.h"
#include "app/media_listener.h"
#include "app/program/gtk_app.h"
#include "base/error.h"

namespace qov::program {

// What setup starts that the program keeps until it ends, whether setup succeeded or not: the
// native module holds on to the detection host from the moment it is made.
struct Running {
    std::unique_ptr<QovmarkMac::host::LinuxDetection> detection;
    std::unique_ptr<meeting_page::MediaListener> media;  // the page plays from it
    std::shared_ptr<void> keychain_watch;  // brings the account back once the keyring opens
};

// The window opens only at the end, when its commands have all they need; a second launch that
// arrived meanwhile opens it then.
std::expected<void, Message> setup(const std::shared_ptr<GtkApp>& app, window::Launches& launches,
                                   Running& running);

// Whether the database is still to be made: the first start, which opens the window on setup.
bool first_start(const config::Config& config);

}  // namespace qov::program
