#pragma once
// Running applications and the process table from /proc. One fixed table maps the Linux
// executables of the meeting applications to the identifiers and names the probes know.
// What is read of a process is kept while its folder and executable stay the same, so that a
// scan reads only the processes that are new, reused PIDs and those that ran another program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QovmarkMac/host/apps.h"

namespace QovmarkMac::host {

// What the table says of one process.
struct AppIdentity {
    std::string bundleID;  // "<application id>.helper" for a helper process
    std::string appName;   // the application's name, also the owner name of its windows
    std::string name;      // the process's own name as the probes know it
    // The executable's path with its install folder standing for the application bundle
    // ("/opt/zoom/cpthost" is "/opt/zoom.us.app/cpthost").
    std::string path;
    bool helper = false;
};

// The identity of an executable; `typedHelper` says its command line has a "--type=" argument,
// which marks the helper processes of Chromium-based programs. None for an unknown executable.
std::optional<AppIdentity> identify(std::string_view executable, bool typedHelper);

// The socket of the Wayland display an environment names (WAYLAND_DISPLAY, a name inside
// XDG_RUNTIME_DIR or a path); none when it names none.
std::optional<std::string> waylandSocket(std::optional<std::string_view> display,
                                         std::optional<std::string_view> runtimeDir);
// The value of one variable in a process's environment as /proc gives it (NUL-separated).
std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name);

class ProcApps final : public RunningApps, public ProcessTable {
  public:
    // The processes that own a window on this program's display; none when that cannot be told.
    using DesktopPIDs = std::function<std::optional<std::set<std::int32_t>>()>;

    // Running applications are those with a window on this program's desktop, so that a browser
    // of another session or display is never taken for the user's; without `desktop` every
    // process counts. A native Wayland program has no X window: one whose environment names
    // `wayland`, this program's Wayland display, counts too.
    explicit ProcApps(std::filesystem::path root = "/proc", DesktopPIDs desktop = {},
                      std::optional<std::string> wayland = std::nullopt);

    std::vector<RunningApp> withBundleID(std::string_view bundle_id) override;
    std::optional<std::string> bundleIDOf(std::int32_t pid) override;

    std::vector<std::int32_t> allPIDs() override;
    std::optional<std::int32_t> parentOf(std::int32_t pid) override;
    std::optional<std::string> nameOf(std::int32_t pid) override;
    std::optional<std::string> executablePathOf(std::int32_t pid) override;

    std::optional<AppIdentity> identity(std::int32_t pid);
    // The name a process's windows are listed under: its application's name, else the file
    // name of its executable.
    std::optional<std::string> ownerName(std::int32_t pid);

    // The name of a process without a readable executable (kernel threads, other users'
    // processes) is read again once it is this old; such a process may rename itself.
    static constexpr std::chrono::seconds kNameAge{10};
    // A listing of the process folders stands for a look at each folder for this long, so that
    // a scan of every process reads only the executables of those it does not know as without.
    static constexpr std::chrono::milliseconds kListingAge{250};

  private:
    struct Process {
        std::uint64_t folder = 0;        // inode of its folder: a reused PID gets another
        std::optional<std::string> exe;  // none when it cannot be read
        bool noExecutable = false;       // as opposed to one not readable by this user
        std::optional<AppIdentity> id;
        std::optional<std::string> name;  // without an executable, read when first asked
        std::chrono::steady_clock::time_point nameAt;
        std::optional<bool> onWayland;  // on this program's Wayland display, read when first asked
    };
    std::string dir(std::int32_t pid) const;
    // The process as kept, read afresh when new to this table; none when it does not exist.
    Process* process(std::int32_t pid);
    std::optional<AppIdentity> identity(std::int32_t pid, const std::string& executable);
    bool onWayland(std::int32_t pid, Process& process);

    std::filesystem::path root_;
    DesktopPIDs desktop_;
    std::optional<std::string> wayland_;
    std::unordered_map<std::int32_t, Process> known_;
    // The folders' inodes as the last listing gave them, by PID, and when.
    std::vector<std::pair<std::int32_t, std::uint64_t>> listed_;
    std::chrono::steady_clock::time_point listedAt_;
};

}  // namespace QovmarkMac::host
