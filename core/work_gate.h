#pragma once
// Keeps background processing apart from recording: one piece of work at a time, none while a
// capture runs; a capture that starts cancels the work, and the end of a capture wakes the
// pipeline.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qov {

class WorkGate;

namespace work_gate {

namespace detail {
struct State;
}

// A claimed piece of work. Copies are the same work: they share one cancel flag.
class Work {
  public:
    // Read without the gate's lock, so a worker can poll it while it exports and uploads.
    bool cancelled() const { return flag_->load(std::memory_order_seq_cst); }
    // The flag itself, for code that polls it without the handle (extraction, the encoder);
    // read-only, since only the gate sets it.
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

    bool operator==(const Work& other) const { return flag_ == other.flag_; }

  private:
    friend class qov::WorkGate;
    friend struct detail::State;
    Work() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A claim that gives its work back when it goes out of scope, so a claimant that fails or
// returns early never leaves the gate closed. Releasing a work that is no longer current does
// nothing, so an early release() is harmless.
class Claim {
  public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    const Work& work() const { return work_; }
    bool cancelled() const { return work_.cancelled(); }
    void release();

  private:
    friend class qov::WorkGate;
    Claim(std::shared_ptr<detail::State> state, Work work)
        : state_(std::move(state)), work_(std::move(work)) {}
    std::shared_ptr<detail::State> state_;
    Work work_;
};

namespace detail {
struct State {
    explicit State(std::function<void()> wake_fn) : wake(std::move(wake_fn)) {}
    void release(const Work& work);

    std::function<void()> wake;
    std::mutex mutex;
    std::optional<Work> current;
    bool capturing = false;
};
}  // namespace detail

}  // namespace work_gate

// None of its operations fails. The state lives behind a shared pointer, so a claim may safely
// outlive the gate.
class WorkGate {
  public:
    // `wake` runs, outside the gate's lock, each time a capture ends.
    explicit WorkGate(std::function<void()> wake);
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    // None while a capture runs or another work is claimed.
    std::optional<work_gate::Claim> claim();
    // Gives the claim up when `work` is the current one; a stale handle releases nothing.
    void release(const work_gate::Work& work);
    // Sets the current work's cancel flag; the work stays claimed until it is released.
    void cancel();
    void set_capturing(bool capturing);
    bool capturing() const;
    // No capture, not cancelled, and still the current work.
    bool may_upload(const work_gate::Work& work) const;

  private:
    std::shared_ptr<work_gate::detail::State> state_;
};

}  // namespace qov
