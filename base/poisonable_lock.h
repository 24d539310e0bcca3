#pragma once
// A lock whose holder may fail: a guard dropped while an exception unwinds poisons the lock, and
// every later hold throws with the lock's fixed message, which ends the task that meets it.
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace qov {

struct LockPoisoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PoisonableLock {
  public:
    explicit PoisonableLock(std::string poisoned_message) : message_(std::move(poisoned_message)) {}
    PoisonableLock(const PoisonableLock&) = delete;
    PoisonableLock& operator=(const PoisonableLock&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

      private:
        friend class PoisonableLock;
        explicit Guard(PoisonableLock& owner)
            : owner_(&owner), unwinding_(std::uncaught_exceptions()) {}
        PoisonableLock* owner_;
        int unwinding_;
    };

    // Waits for the lock; throws LockPoisoned when an earlier holder failed.
    [[nodiscard]] Guard hold() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            throw LockPoisoned(message_);
        }
        return Guard(*this);
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
    std::string message_;
};

}  // namespace qov
