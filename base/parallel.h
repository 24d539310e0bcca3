#pragma once
// A loop spread over a few threads, for work that mostly waits on the kernel (a look at each
// of thousands of files) and whose iterations touch nothing shared.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace qov {

// Calls body(i) once for every i below count: in contiguous runs on up to max_threads
// threads, the calling one included, and all on the calling thread when there are too few
// iterations to pay for starting a thread. Returns when every call has returned; the first
// exception a run threw is thrown again here.
template <class Body>
void parallel_for(std::size_t count, Body&& body, std::size_t per_thread_at_least = 256,
                  std::size_t max_threads = 4) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::clamp<std::size_t>(
        count / std::max<std::size_t>(1, per_thread_at_least), 1, std::min(max_threads, cores));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::vector<std::exception_ptr> failures(threads);
    auto run = [&](std::size_t part) {
        try {
            for (std::size_t i = count * part / threads; i < count * (part + 1) / threads; ++i)
                body(i);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    std::size_t started = 1;
    for (; started < threads; ++started) {
        auto helper = start_thread("qov-parallel", [&run, started] { run(started); });
        // No thread to be had: the runs left are this thread's.
        if (!helper) break;
        helpers.push_back(std::move(*helper));
    }
    for (std::size_t part = started; part < threads; ++part) run(part);
    run(0);
    for (auto& helper : helpers) helper.join();
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace qov
