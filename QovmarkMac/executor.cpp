#include "QovmarkMac/executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "QovmarkMac/capture_log.h"
#include "base/thread.h"

namespace QovmarkMac {

struct Executor::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::move_only_function<void()>> tasks;
    std::size_t idle = 0;
};

namespace {

constexpr auto kIdleLife = std::chrono::seconds(30);

void runWorker(Executor::State* state);

}  // namespace

// Workers outlive every static destructor, so the state is never destroyed.
Executor::Executor() : state_(new State) {}

Executor& Executor::shared() {
    static Executor* executor = new Executor;
    return *executor;
}

void Executor::spawn(std::move_only_function<void()> task) {
    std::unique_lock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->tasks.size() <= state_->idle) {
        state_->work.notify_one();
        return;
    }
    if (auto started =
            qov::start_detached("qov-native-work", [state = state_] { runWorker(state); });
        !started) {
        captureLog.error("No worker thread: " + started.error().display());
        if (state_->idle > 0) {
            state_->work.notify_one();  // it waits its turn behind a busy worker
            return;
        }
        auto dropped = std::move(state_->tasks.back());
        state_->tasks.pop_back();
        lock.unlock();  // destroying it wakes its waiter
    }
}

namespace {

void runWorker(Executor::State* state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        const bool got =
            state->work.wait_for(lock, kIdleLife, [&] { return !state->tasks.empty(); });
        --state->idle;
        if (!got) return;
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            logFault("executor task", std::current_exception());
        }
        task = nullptr;
        lock.lock();
    }
}

}  // namespace

void logFault(const char* operation, std::exception_ptr fault) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    captureLog.error(std::string(operation) + " failed: " + what);
}

}  // namespace QovmarkMac
