#pragma once
// The one way tests and benchmarks start helper programs: an argument vector (never a shell), a
// process group of its own, ended with the object.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qov::testing {

// A process started in a process group of its own; stopping it ends the whole group.
class Child {
  public:
    Child() = default;
    // `argv[0]` is looked up in PATH. `fds` maps descriptors of the child to ours; output goes
    // to `log` when given.
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const std::vector<std::pair<int, int>>& fds = {},
                                                   const std::filesystem::path& log = {});
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    Child& operator=(Child&& other) noexcept;
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    bool running();
    // `signal` to the group, SIGKILL when it has not ended within 5 s; SIGKILL ends it at once,
    // as a crash would.
    void stop(int signal = SIGTERM);
    // Waits for the process to end by itself; its exit status, or none at the deadline.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
};

// Whether `program` is an executable in one of PATH's folders.
bool on_path(const std::string& program);

// `environment` with each "NAME=value" of `set` replacing or adding that variable.
std::vector<std::string> with_variables(std::vector<std::string> environment,
                                        const std::vector<std::string>& set);

// Runs a command to its end; its exit status, or the reason it could not run.
std::expected<int, std::string> run(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    const std::filesystem::path& log = {});

// Every thread's stack of a running process, through gdb when the machine has it: what a test
// prints when the program it drives stops answering.
std::string thread_stacks(pid_t pid);

// Runs `body` in a forked copy of this process, which ends when `body` returns, and answers what
// it wrote to the descriptor it was given: for code that must run in a process of its own (as
// another user, or replacing itself with another program).
std::string forked_output(const std::function<void(int out)>& body);

}  // namespace qov::testing
