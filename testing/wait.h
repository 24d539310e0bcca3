#pragma once
// The one way tests wait for a condition: poll it until it holds or the limit passes.
#include <chrono>
#include <thread>

namespace qov::testing {

// Polls `done` every `every` (10 ms unless a look is dear, as a walk of a desktop's trees is);
// true as soon as it holds, false when it still does not at `limit`.
template <class Done>
bool waitFor(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
             std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace qov::testing
