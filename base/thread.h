#pragma once
// The one way to start a thread: named, so that `ps -L` and a debugger tell the threads apart,
// and with everything its body lets escape caught at the entry and logged, ending that thread
// only. A failed start is logged here and answered as a value the caller acts on.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace qov {

struct ThreadStartError {
    std::string name;
    std::error_code code;
    std::string display() const;
};

// Runs `body` on a new thread named `name` (the kernel keeps its first 15 bytes). When no
// thread can be had, `body` is destroyed unrun.
std::expected<std::thread, ThreadStartError> start_thread(std::string name,
                                                          std::move_only_function<void()> body);

// The same, for a thread that nobody joins.
std::expected<void, ThreadStartError> start_detached(std::string name,
                                                     std::move_only_function<void()> body);

// The same, on a thread with a stack of `stack_bytes` whatever the process's limits, waiting
// for it to end.
std::expected<void, ThreadStartError> run_with_stack(std::string name, std::size_t stack_bytes,
                                                     std::move_only_function<void()> body);

// The same, for callers that already treat a failed start as an exception (constructors): it
// throws std::system_error.
std::thread start_thread_or_throw(std::string name, std::move_only_function<void()> body);

}  // namespace qov
