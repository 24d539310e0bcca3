#include "QovmarkMac/lost_time.h"

#include <algorithm>
#include <iterator>

namespace QovmarkMac {

void LostTime::add(host::HostTime from, std::chrono::nanoseconds length) {
    if (length <= std::chrono::nanoseconds::zero()) return;
    host::HostTime to = from + length;
    auto next = stretches_.upper_bound(from);
    if (next != stretches_.begin()) {
        auto before = std::prev(next);
        if (before->second >= from) {
            from = before->first;
            to = std::max(to, before->second);
            total_ -= before->second - before->first;
            stretches_.erase(before);
        }
    }
    while (next != stretches_.end() && next->first <= to) {
        to = std::max(to, next->second);
        total_ -= next->second - next->first;
        next = stretches_.erase(next);
    }
    stretches_.emplace(from, to);
    total_ += to - from;
}

}  // namespace QovmarkMac
