#include "QovmarkMac/capture_queue.h"

#include "base/thread.h"

namespace QovmarkMac {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = qov::start_thread_or_throw(label_, [state = state_] { run(state); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // The last owner may be a task of this very queue; its thread then ends by itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::post(Task task) {
    postAfter(std::chrono::steady_clock::duration::zero(), std::move(task));
}

void SerialQueue::postAfter(std::chrono::steady_clock::duration delay, Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        // Equal deadlines keep their posting order (multimap inserts after equal keys).
        state_->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    state_->wake.notify_all();
}

void SerialQueue::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->tasks.empty()) {
            state->wake.wait(lock);
            continue;
        }
        auto first = state->tasks.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            state->wake.wait_until(lock, first->first);
            continue;
        }
        Task task = std::move(first->second);
        state->tasks.erase(first);
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    state->tasks.clear();
}

}  // namespace QovmarkMac
