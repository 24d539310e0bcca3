#pragma once
// The setup step: brings every part of the program up in order once the run loop is ready, and
// hands the commands their shared state.
#include <expected>
#include <memory>

#include "app/program/gtk_app.h"
#include "base/error.h"

namespace qov::program {

// On the first start the window opens on setup before the rest comes up, so that the web engine's
// processes start meanwhile; its commands are answered once this has returned.
std::expected<void, Message> setup(const std::shared_ptr<GtkApp>& app, bool first_start);

// Whether the database is still to be made: the first start, which opens the window on setup.
bool first_start(const config::Config& config);

}  // namespace qov::program
