#include "QovmarkMac/host/linux/proc_apps.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/private_files.h"
#include "detection/detector.h"

namespace QovmarkMac::host {
namespace {

// An executable is known by the folder it is installed in and its file name, so that the
// packaged, snap and flatpak installs all match.
struct KnownExecutable {
    std::string_view folder;
    std::string_view file;
    std::string_view bundleID;
    std::string_view appName;
    std::string_view name;  // the process's name; the application's for the main executable
    bool helper;
};

constexpr std::array<KnownExecutable, 6> kKnown = {{
    {"zoom", "zoom", qov::detector::kZoomBundle, "zoom.us", "zoom.us", false},
    // Zoom's meeting helper runs only while a meeting does.
    {"zoom", "cpthost", qov::detector::kZoomBundle, "zoom.us", "CptHost", true},
    {"chrome", "chrome", qov::detector::kChromeBundle, "Google Chrome", "Google Chrome", false},
    {"chromium", "chromium", qov::detector::kChromeBundle, "Chromium", "Chromium", false},
    {"chromium-browser", "chrome", qov::detector::kChromeBundle, "Chromium", "Chromium", false},
    {"slack", "slack", qov::detector::kSlackBundle, "Slack", "Slack", false},
}};

// A process may end while it is read: that is a failed read, never an exception.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    auto text = qov::private_files::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::int32_t> parsePID(std::string_view text) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<AppIdentity> identify(std::string_view executable, bool typedHelper) {
    // A binary replaced on disk while it runs (an update) keeps running under its old name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) executable.remove_suffix(kDeleted.size());
    const std::filesystem::path path(executable);
    const std::string file = path.filename().string();
    const std::filesystem::path folder = path.parent_path();
    for (const auto& k : kKnown) {
        if (file != k.file || folder.filename() != k.folder) continue;
        const bool helper = k.helper || typedHelper;
        AppIdentity id;
        id.bundleID = std::string(k.bundleID) + (helper ? ".helper" : "");
        id.appName = k.appName;
        id.name = k.name;
        id.path = (folder.parent_path() / (std::string(k.appName) + ".app") / file).string();
        id.helper = helper;
        return id;
    }
    return std::nullopt;
}

std::optional<std::string> waylandSocket(std::optional<std::string_view> display,
                                         std::optional<std::string_view> runtimeDir) {
    if (!display || display->empty()) return std::nullopt;
    if (display->front() == '/') return std::string(*display);
    if (!runtimeDir || runtimeDir->empty() || runtimeDir->front() != '/') return std::nullopt;
    return (std::filesystem::path(*runtimeDir) / *display).lexically_normal().string();
}

std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name) {
    while (!environ.empty()) {
        const auto end = environ.find('\0');
        const std::string_view entry = environ.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        environ.remove_prefix(end + 1);
    }
    return std::nullopt;
}

ProcApps::ProcApps(std::filesystem::path root, DesktopPIDs desktop,
                   std::optional<std::string> wayland)
    : root_(std::move(root)), desktop_(std::move(desktop)), wayland_(std::move(wayland)) {}

std::string ProcApps::dir(std::int32_t pid) const {
    return (root_ / std::to_string(pid)).string();
}

ProcApps::Process* ProcApps::process(std::int32_t pid) {
    const std::string folder = dir(pid);
    std::uint64_t inode = 0;
    const auto l =
        std::lower_bound(listed_.begin(), listed_.end(), std::pair{pid, std::uint64_t{0}});
    if (l != listed_.end() && l->first == pid &&
        std::chrono::steady_clock::now() - listedAt_ < kListingAge) {
        inode = l->second;
    } else {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            known_.erase(pid);
            return nullptr;
        }
        inode = st.st_ino;
    }
    auto [it, added] = known_.try_emplace(pid);
    Process& p = it->second;
    // A process without an executable (a kernel thread, or one that is exiting) never gets one.
    if (!added && p.folder == inode && p.noExecutable) return &p;
    std::optional<std::string> exe;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((folder + "/exe").c_str(), target, sizeof target);
    const bool none = n < 0 && errno == ENOENT;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof target)
        exe = std::string(target, static_cast<std::size_t>(n));
    // The same PID with another folder is another process; the same one with another
    // executable ran another program.
    if (added || p.folder != inode || p.exe != exe) {
        p = Process{inode, std::move(exe), none, std::nullopt, std::nullopt, {}, std::nullopt};
        if (p.exe) p.id = identity(pid, *p.exe);
    }
    return &p;
}

std::optional<AppIdentity> ProcApps::identity(std::int32_t pid) {
    Process* p = process(pid);
    if (!p) return std::nullopt;
    return p->id;
}

std::optional<AppIdentity> ProcApps::identity(std::int32_t pid, const std::string& exe) {
    // Chromium rewrites its helpers' command lines as one text with spaces; the marker is
    // there from the start, so it is read once per program a process runs.
    bool typed = false;
    if (auto cmdline = readFile(dir(pid) + "/cmdline")) {
        for (std::size_t at = cmdline->find("--type="); at != std::string::npos && !typed;
             at = cmdline->find("--type=", at + 1))
            typed = at > 0 && ((*cmdline)[at - 1] == '\0' || (*cmdline)[at - 1] == ' ');
    }
    return identify(exe, typed);
}

std::vector<RunningApp> ProcApps::withBundleID(std::string_view bundle_id) {
    std::vector<RunningApp> found;
    const auto desktop = desktop_ ? desktop_() : std::nullopt;
    // Only the desktop's processes are looked at, when it can be told which they are; a native
    // Wayland program may be any process.
    const std::vector<std::int32_t> pids =
        desktop && !wayland_ ? std::vector<std::int32_t>(desktop->begin(), desktop->end())
                             : allPIDs();
    for (std::int32_t pid : pids) {
        Process* p = process(pid);
        if (!p || !p->id || p->id->helper || p->id->bundleID != bundle_id) continue;
        if (desktop && !desktop->contains(pid) && !onWayland(pid, *p)) continue;
        // A zombie has quit but was not reaped yet.
        auto stat = readFile(dir(pid) + "/stat");
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        const bool zombie =
            close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
        found.push_back({pid, zombie});
    }
    return found;
}

bool ProcApps::onWayland(std::int32_t pid, Process& p) {
    if (!wayland_) return false;
    // The environment a program started with stays its own: read once per program.
    if (!p.onWayland) {
        auto environ = readFile(dir(pid) + "/environ");
        if (!environ) return false;  // another user's, or it ended
        auto display = environmentValue(*environ, "WAYLAND_DISPLAY");
        auto runtime = environmentValue(*environ, "XDG_RUNTIME_DIR");
        p.onWayland = waylandSocket(display, runtime) == wayland_;
    }
    return *p.onWayland;
}

std::optional<std::string> ProcApps::bundleIDOf(std::int32_t pid) {
    auto id = identity(pid);
    if (!id) return std::nullopt;
    return id->bundleID;
}

std::vector<std::int32_t> ProcApps::allPIDs() {
    std::vector<std::int32_t> pids;
    listed_.clear();
    DIR* d = ::opendir(root_.c_str());
    if (!d) return pids;
    while (const dirent* e = ::readdir(d)) {
        if (auto pid = parsePID(e->d_name)) listed_.emplace_back(*pid, e->d_ino);
    }
    ::closedir(d);
    listedAt_ = std::chrono::steady_clock::now();
    std::sort(listed_.begin(), listed_.end());
    pids.reserve(listed_.size());
    for (const auto& [pid, inode] : listed_) pids.push_back(pid);
    // Processes that ended are forgotten.
    std::erase_if(known_, [&](const auto& k) {
        return !std::binary_search(pids.begin(), pids.end(), k.first);
    });
    return pids;
}

std::optional<std::int32_t> ProcApps::parentOf(std::int32_t pid) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto stat = readFile(dir(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    std::array<std::string_view, 2> fields;
    std::size_t n = 0;
    while (n < fields.size()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const auto end = rest.find(' ');
        fields[n++] = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    std::int32_t ppid = 0;
    const auto f = fields[1];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ppid);
    if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
    return ppid;
}

std::optional<std::string> ProcApps::nameOf(std::int32_t pid) {
    Process* p = process(pid);
    if (!p) return std::nullopt;
    if (p->exe) {
        if (p->id) return p->id->name;
        return std::filesystem::path(*p->exe).filename().string();
    }
    // Kernel threads and other users' processes have no readable executable.
    const auto now = std::chrono::steady_clock::now();
    if (!p->name || now - p->nameAt >= kNameAge) {
        auto comm = readFile(dir(pid) + "/comm");
        if (!comm) return std::nullopt;
        while (!comm->empty() && comm->back() == '\n') comm->pop_back();
        p->name = std::move(comm);
        p->nameAt = now;
    }
    return p->name;
}

std::optional<std::string> ProcApps::executablePathOf(std::int32_t pid) {
    const Process* p = process(pid);
    if (!p || !p->exe) return std::nullopt;
    if (p->id) return p->id->path;
    return p->exe;
}

std::optional<std::string> ProcApps::ownerName(std::int32_t pid) {
    const Process* p = process(pid);
    if (!p || !p->exe) return std::nullopt;
    if (p->id) return p->id->appName;
    return std::filesystem::path(*p->exe).filename().string();
}

}  // namespace QovmarkMac::host
