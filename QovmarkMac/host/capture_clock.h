#pragma once
// The host clock against which capture samples are timed.
#include <atomic>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

class HostClock {
  public:
    virtual ~HostClock() = default;
    virtual HostTime now() const = 0;
};

// CLOCK_MONOTONIC.
class MonotonicClock final : public HostClock {
  public:
    HostTime now() const override;
};

// The process-wide monotonic clock.
const HostClock& hostClock();

// A clock that tests set by hand.
class ManualClock final : public HostClock {
  public:
    explicit ManualClock(HostTime start = HostTime{0}) : now_(start.count()) {}
    HostTime now() const override { return HostTime{now_.load()}; }
    void set(HostTime t) { now_.store(t.count()); }
    void advance(HostTime d) { now_.fetch_add(d.count()); }

  private:
    std::atomic<std::int64_t> now_;
};

}  // namespace QovmarkMac::host
