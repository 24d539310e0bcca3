#pragma once
// A serial work queue on a thread of its own, with delayed tasks for timers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace QovmarkMac {

class SerialQueue {
  public:
    using Task = std::function<void()>;
    explicit SerialQueue(std::string label);
    // Tasks not yet run are dropped. Safe to run on the queue's own thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task);
    void postAfter(std::chrono::steady_clock::duration delay, Task task);
    const std::string& label() const { return label_; }

    // Runs `fn` on the queue and answers its value; never call it from the queue itself.
    template <class F>
    auto sync(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        });
        return future.get();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::multimap<std::chrono::steady_clock::time_point, Task> tasks;
        std::uint64_t order = 0;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace QovmarkMac
