/*
 * Finds an installed Chrome or Chromium by trying each known command name in each absolute folder
 * of a colon-separated search path. It detects a running one by scanning a process table for
 * numeric entries owned by the given user whose command name matches.
 */
#include "QovmarkMac/host/linux/browser_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <system_error>

namespace QovmarkMac::host {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCommands{"google-chrome-stable", "google-chrome",
                                                    "chromium", "chromium-browser"};

bool executableFile(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<fs::path> installedBrowser(std::string_view searchPath) {
    // Commands form the outer loop, so order of preference follows the command list, not the path.
    // google-chrome-stable in a late folder beats chromium in an early one.
    for (auto command : kCommands) {
        std::string_view rest = searchPath;
        while (true) {
            const auto colon = rest.find(':');
            const auto folder = rest.substr(0, colon);
            // An empty entry would mean the working folder: never a place to find a browser in.
            if (!folder.empty() && folder.front() == '/') {
                auto candidate = fs::path(folder) / command;
                if (executableFile(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

std::string_view browserName(const fs::path& executable) {
    // Covers both google-chrome-stable and google-chrome.
    return executable.filename().string().starts_with("google-chrome") ? "Google Chrome" : "Chromium";
}

bool isBrowserProcess(std::string_view comm) {
    // chromium-browse is chromium-browser cut to 15 bytes.
    return comm == "chrome" || comm == "chromium" || comm == "chromium-browse";
}

bool browserRunning(const fs::path& proc, unsigned uid) {
    std::error_code ec;
    // A read error ends the scan and reports no browser.
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (!allDigits(pid)) continue;
        struct stat st {};
        // A process that exits mid-scan fails stat and is skipped; ownership of its folder stands
        // for its user.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::ifstream in(it->path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && isBrowserProcess(comm)) return true;
    }
    return false;
}

}  // namespace QovmarkMac::host
