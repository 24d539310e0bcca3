#pragma once
// The capture host of the session the program runs in, chosen once at start: a Wayland session
// whose desktop portal casts the screen records through the portal, any other through X11.
#include <filesystem>
#include <memory>

#include "QovmarkMac/host/capture_stream.h"

namespace QovmarkMac::host {

// Looks at this process's session, logs the choice, and keeps the portal's grant in
// `dataFolder`.
std::shared_ptr<CaptureHost> desktopCaptureHost(const std::filesystem::path& dataFolder);

}  // namespace QovmarkMac::host
