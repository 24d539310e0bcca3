#include "app/command_runner.h"

#include <chrono>
#include <mutex>

#include "base/thread.h"

namespace qov::commands {

// A thread with nothing to run this long ends; the next call starts one again.
constexpr auto kIdleLife = std::chrono::seconds(30);

struct Runner::Shared {
    explicit Shared(Receiver<Call> calls) : calls(std::move(calls)) {}

    // The channel has one receiver: the thread waiting on it holds this, the others queue here.
    std::mutex receiving;
    Receiver<Call> calls;

    std::mutex mutex;  // the counts
    std::size_t threads = 0;
    std::size_t idle = 0;    // threads not running a call
    std::size_t queued = 0;  // calls posted and not yet taken
};

namespace {

void serve(const std::shared_ptr<Runner::Shared>& shared) {
    for (;;) {
        std::expected<Runner::Call, RecvError> call = std::unexpected(RecvError::Timeout);
        {
            std::lock_guard receiving(shared->receiving);
            call = shared->calls.recv_until(std::chrono::steady_clock::now() + kIdleLife);
            std::lock_guard lock(shared->mutex);
            if (call) {
                --shared->queued;
                --shared->idle;
            } else if (call.error() == RecvError::Disconnected || shared->queued == 0) {
                --shared->threads;
                --shared->idle;
                return;
            } else {
                continue;  // a call counted and not sent yet: wait for it
            }
        }
        (*call)();
        *call = nullptr;  // what it holds goes before this thread waits again
        std::lock_guard lock(shared->mutex);
        ++shared->idle;
    }
}

}  // namespace

Runner::Runner(std::size_t max_threads) : Runner(max_threads, channel<Call>()) {}

Runner::Runner(std::size_t max_threads, std::pair<Sender<Call>, Receiver<Call>> channel)
    : max_threads_(max_threads),
      shared_(std::make_shared<Shared>(std::move(channel.second))),
      calls_(std::move(channel.first)) {}

bool Runner::post(Call call) {
    {
        std::lock_guard lock(shared_->mutex);
        // Each idle thread is spoken for by a queued call before this one.
        if (shared_->idle <= shared_->queued && shared_->threads < max_threads_) {
            if (start_detached("qov-command", [shared = shared_] { serve(shared); })) {
                ++shared_->threads;
                ++shared_->idle;
            } else if (shared_->threads == 0) {
                return false;
            }
        }
        ++shared_->queued;
    }
    // The receiver lives as long as this runner's state, so the channel takes it.
    (void)calls_.send(std::move(call));
    return true;
}

}  // namespace qov::commands
