#pragma once
// The time a recording lost, as the union of stretches on the host clock: two tracks that lost
// the same seconds lost those seconds once.
#include <chrono>
#include <map>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac {

class LostTime {
  public:
    // Adds [from, from + length); what overlaps or touches a stretch already added counts once.
    void add(host::HostTime from, std::chrono::nanoseconds length);
    std::chrono::nanoseconds total() const { return total_; }

  private:
    std::map<host::HostTime, host::HostTime> stretches_;  // start to end, disjoint
    std::chrono::nanoseconds total_{0};
};

}  // namespace QovmarkMac
