#include "QovmarkMac/host/linux/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/thread.h"

extern char** environ;

namespace QovmarkMac::host {
namespace {

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

std::expected<int, std::error_code> waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return status;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv,
                                            SpawnSetup& setup) {
    if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto args = argumentVector(argv);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    return pid;
}

}  // namespace

std::expected<int, std::error_code> runAndWait(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    QOV_TRY(pid, spawn(argv, setup));
    return waitFor(pid);
}

std::expected<void, std::error_code> startDetached(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    QOV_TRY(pid, spawn(argv, setup));
    // Reaped whenever it ends, so that it never lingers as a zombie. Without a thread for that it
    // has started all the same, and lingers until this process ends.
    (void)qov::start_detached("qov-reap", [p = pid] { (void)waitFor(p); });
    return {};
}

std::string exitStatusText(int status) {
    if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace QovmarkMac::host
