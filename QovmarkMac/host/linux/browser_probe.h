#pragma once
// Whether Chrome or Chromium is installed (an executable on the search path) and running
// (a process of this user), and starting it in the background.
#include <filesystem>
#include <optional>
#include <string_view>

namespace QovmarkMac::host {

// The first of the browser commands found in the colon-separated `searchPath`.
std::optional<std::filesystem::path> installedBrowser(std::string_view searchPath);
// The name its user knows the browser at `executable` by: "Google Chrome" or "Chromium".
std::string_view browserName(const std::filesystem::path& executable);
// A command name as the process table shows it (at most 15 bytes).
bool isBrowserProcess(std::string_view comm);
// Any browser process of user `uid` in the process table under `proc`.
bool browserRunning(const std::filesystem::path& proc, unsigned uid);

}  // namespace QovmarkMac::host
