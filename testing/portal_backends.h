#pragma once
// The desktop portal loads the backends of every desktop installed here and, for an interface
// the running desktop's backends lack, falls back to another desktop's backend, which the bus
// starts and which fails without its own desktop, after seconds on a loaded machine. The portal
// takes its name only once each has failed. A test offers it the backends it runs, and no other.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qov::testing {

// Copies the installed backends named (as their .portal files are: "wlr", "gnome") into
// `folder`, and answers the variable that has the portal load those only
// ("XDG_DESKTOP_PORTAL_DIR=..."); an error names a backend that is not installed.
std::expected<std::string, std::string> portalBackendsOnly(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& names);

}  // namespace qov::testing
