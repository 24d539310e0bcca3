/*
 * Manages a single claim slot: claim() puts a fresh Work into current under the mutex unless a
 * capture runs or the slot is taken. Every release path clears the slot only while the given Work
 * is still in it, compared by its shared flag. Claims hold the shared State, so they can still
 * release after the gate is gone.
 */
#include "core/work_gate.h"

#include <utility>

namespace qov {
namespace work_gate {

void detail::State::release(const Work& work) {
    std::lock_guard lock(mutex);
    if (current && *current == work) current.reset();
}

// The source is left without state, so its destructor releases nothing; the Work is copied and
// shares the same flag.
Claim::Claim(Claim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), work_(other.work_) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The claim held before is given back first, or the gate would stay closed for it.
        release();
        state_ = std::exchange(other.state_, nullptr);
        work_ = other.work_;
    }
    return *this;
}

Claim::~Claim() {
    release();
}

void Claim::release() {
    // Clearing state_ before releasing makes a second release() and the later destructor do
    // nothing.
    if (state_) std::exchange(state_, nullptr)->release(work_);
}

}  // namespace work_gate

WorkGate::WorkGate(std::function<void()> wake)
    : state_(std::make_shared<work_gate::detail::State>(std::move(wake))) {}

std::optional<work_gate::Claim> WorkGate::claim() {
    std::lock_guard lock(state_->mutex);
    if (state_->capturing || state_->current) return std::nullopt;
    work_gate::Work work;
    state_->current = work;
    return work_gate::Claim(state_, std::move(work));
}

void WorkGate::release(const work_gate::Work& work) {
    state_->release(work);
}

void WorkGate::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->current) state_->current->flag_->store(true, std::memory_order_seq_cst);
}

void WorkGate::set_capturing(bool capturing) {
    bool ended = false;
    {
        std::lock_guard lock(state_->mutex);
        bool previous = std::exchange(state_->capturing, capturing);
        // Starting a capture cancels the current work but leaves it claimed until its holder
        // releases it.
        if (capturing && state_->current)
            state_->current->flag_->store(true, std::memory_order_seq_cst);
        // Only a change from capturing to not capturing wakes, so repeated set_capturing(false)
        // calls wake nothing.
        ended = previous && !capturing;
    }
    // Outside the lock, so the callback may use the gate again.
    if (ended && state_->wake) state_->wake();
}

bool WorkGate::capturing() const {
    std::lock_guard lock(state_->mutex);
    return state_->capturing;
}

bool WorkGate::may_upload(const work_gate::Work& work) const {
    std::lock_guard lock(state_->mutex);
    return !state_->capturing && !work.flag_->load(std::memory_order_seq_cst) && state_->current &&
           *state_->current == work;
}

}  // namespace qov
