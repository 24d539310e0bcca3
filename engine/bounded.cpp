#include "engine/bounded.h"

#include "base/log.h"
#include "base/thread.h"

namespace qov {

void BoundedCall::failed(const char* what) {
    log::error("bounded", "a bounded query failed", {log::text("error", what)});
}

bool BoundedCall::spawn(std::move_only_function<void()> body) {
    return start_detached("qov-bounded", std::move(body)).has_value();
}

}  // namespace qov
