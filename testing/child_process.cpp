/*
 * Starts helper processes with posix_spawnp, each in its own process group with default signals,
 * an empty signal mask and stdin from /dev/null, and owns it through Child, which stops and reaps
 * the whole group when replaced or destroyed. running peeks at the child without reaping it, wait
 * polls that until the deadline before reaping, and stop signals the group, waits, then kills what
 * is left. run, thread_stacks and forked_output are built on these to run a command to its end,
 * capture a process's stacks through gdb, or capture a forked body's output.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/private_files.h"
#include "testing/wait.h"

namespace qov::testing {

using namespace std::chrono_literals;

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment,
                                               const std::vector<std::pair<int, int>>& fds,
                                               const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child lead a new group numbered by its own pid, which stop and the
    // destructor signal as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!log.empty()) {
        // The log is appended to, created with mode 0600 when missing, and stderr is made a copy
        // of it; without a log both are inherited.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Through copies, since a descriptor mapped onto its own number would keep close-on-exec.
    std::vector<int> copies;
    for (auto [child, ours] : fds) {
        // Copies are made at 100 or above with close-on-exec, so the dup2 onto the child's number
        // clears the flag only in the child; the parent closes them right after the spawn.
        const int copy = fcntl(ours, F_DUPFD_CLOEXEC, 100);
        copies.push_back(copy);
        posix_spawn_file_actions_adddup2(&actions, copy, child);
    }
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches this process's PATH, not the given environment's.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    for (int c : copies) close(c);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
    return Child(pid);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Any process already held is stopped first, so assignment never leaves a group behind.
        stop();
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // Not reaped: the group keeps its number while we look.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    // On timeout the pid is kept, so the object still owns the process and its destructor will
    // stop it.
    if (!waitFor([&] { return !running(); }, limit)) return std::nullopt;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // A signal death is reported shell-style: killed by SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::stop(int signal) {
    if (pid_ <= 0) return;
    // A negative pid sends the signal to every member of the group.
    kill(-pid_, signal);
    waitFor([&] { return !running(); }, 5s);
    // The leader is a zombie or still running, so the group is still ours: end what is left.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string rest = path ? path : "";
    // Empty entries and a missing PATH still yield a candidate, "/" plus the program; the loop
    // runs to size inclusive so the last entry is checked.
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find(':', at), rest.size());
        if (::access((rest.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::vector<std::string> with_variables(std::vector<std::string> environment,
                                        const std::vector<std::string>& set) {
    for (const auto& entry : set) {
        // The key keeps its '=', so setting "HOME=/x" removes "HOME=..." entries but leaves
        // "HOMEDIR=...".
        const std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(key); });
        environment.push_back(entry);
    }
    return environment;
}

std::expected<int, std::string> run(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    const std::filesystem::path& log) {
    auto child = Child::spawn(argv, environment, {}, log);
    if (!child) return std::unexpected(child.error());
    // After 60 s the child is given up on and ends when `child` is destroyed, which stops its
    // group.
    auto status = child->wait(60s);
    if (!status) return std::unexpected(argv[0] + " did not finish");
    return *status;
}

std::string thread_stacks(pid_t pid) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("qov-stacks-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
    auto status =
        run({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"},
            {"PATH=/usr/bin:/bin"}, file);
    if (!status) return "no stacks: " + status.error();
    auto out = private_files::read_file(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return out ? std::move(*out) : "no stacks: " + out.error().message();
}

std::string forked_output(const std::function<void(int out)>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return "cannot make a pipe";
    Fd read_end(ends[0]), write_end(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork";
    if (child == 0) {
        // In the child, only the write end stays open, and it is passed to body.
        read_end.reset();
        body(write_end.get());
        ::_exit(0);  // no exit handlers: they belong to the parent
    }
    // The parent closes its write end, so the read loop ends once the child and anything it
    // started have closed theirs.
    write_end.reset();
    std::string out;
    char buffer[512];
    ssize_t n;
    // Reads until end of file or an error, then reaps the child; its exit status is not looked at.
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::waitpid(child, nullptr, 0);
    return out;
}

}  // namespace qov::testing
