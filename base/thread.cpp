/*
 * Starts every thread through run, which names it and logs whatever its body throws.
 * start_detached and start_thread_or_throw wrap start_thread; run_with_stack uses pthreads
 * directly to set the stack size and joins before returning. Each failed start is logged and
 * answered as a ThreadStartError.
 */
#include "base/thread.h"

#include <pthread.h>

#include <exception>
#include <new>

#include "base/log.h"

namespace qov {
namespace {

constexpr std::string_view kTarget = "qovmark::thread";

// The body is borrowed: the thread's own lambda, or the Job of run_with_stack, owns it while it
// runs.
void run(const std::string& name, std::move_only_function<void()>& body) {
    // The kernel's limit is 16 bytes with the terminating zero; a longer name is refused whole.
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
        body();
    } catch (const std::exception& e) {
        log::error(kTarget, "a thread ended on an exception",
                   {log::text("thread", name), log::text("error", e.what())});
    } catch (...) {
        log::error(kTarget, "a thread ended on an exception",
                   {log::text("thread", name), log::text("error", "unknown exception")});
    }
}

}  // namespace

std::string ThreadStartError::display() const {
    return "could not start the " + name + " thread: " + code.message();
}

std::expected<std::thread, ThreadStartError> start_thread(std::string name,
                                                          std::move_only_function<void()> body) {
    std::error_code failure;
    try {
        // The name is copied, not moved, so it is still here for the error below; the body moves
        // into the lambda, and when the start fails it is destroyed with the lambda, unrun.
        return std::thread([name, body = std::move(body)]() mutable { run(name, body); });
    } catch (const std::system_error& e) {
        failure = e.code();
    } catch (const std::bad_alloc&) {
        failure = std::make_error_code(std::errc::not_enough_memory);
    }
    ThreadStartError error{std::move(name), failure};
    log::error(kTarget, "could not start a thread",
               {log::text("thread", error.name), log::text("error", failure.message())});
    return std::unexpected(std::move(error));
}

std::expected<void, ThreadStartError> start_detached(std::string name,
                                                     std::move_only_function<void()> body) {
    auto started = start_thread(std::move(name), std::move(body));
    if (!started) return std::unexpected(std::move(started.error()));
    started->detach();
    return {};
}

std::expected<void, ThreadStartError> run_with_stack(std::string name, std::size_t stack_bytes,
                                                     std::move_only_function<void()> body) {
    // Job lives in this function's frame, and the join below waits for the thread to end before
    // the frame goes away.
    struct Job {
        std::string name;
        std::move_only_function<void()> body;
    } job{name, std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size the system refuses, such as one below its minimum, means no thread is created and
    // that error is reported.
    int failed = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (failed == 0)
        failed = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                auto* j = static_cast<Job*>(data);
                run(j->name, j->body);
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        // pthread functions return the error number instead of setting errno, so failed is the
        // code.
        ThreadStartError error{std::move(name), std::error_code(failed, std::generic_category())};
        log::error(kTarget, "could not start a thread",
                   {log::text("thread", error.name), log::text("error", error.code.message())});
        return std::unexpected(std::move(error));
    }
    pthread_join(thread, nullptr);
    return {};
}

std::thread start_thread_or_throw(std::string name, std::move_only_function<void()> body) {
    auto started = start_thread(std::move(name), std::move(body));
    // The exception's text is display(), for example "could not start the NAME thread: " followed
    // by the system's message.
    if (!started) throw std::system_error(started.error().code, started.error().display());
    return std::move(*started);
}

}  // namespace qov
