// A loop shared out over threads calls its body once per index, and a failure in any run
// reaches the caller.
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ParallelFor, EveryIndexOnceOnAsManyThreadsAsTheWorkPaysFor) {
    struct Case {
        std::size_t count;
        std::size_t per_thread;
        std::size_t max_threads;
        std::size_t threads;  // expected, on a machine with at least that many cores
    } cases[] = {
        {0, 256, 4, 1},    {1, 256, 4, 1},     {511, 256, 4, 1},   {512, 256, 4, 2},
        {1027, 256, 4, 4}, {10000, 256, 4, 4}, {10000, 256, 1, 1}, {7, 1, 3, 3},
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.count << " by " << c.per_thread << ", at most " << c.max_threads);
        std::vector<std::atomic<int>> calls(c.count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        qov::parallel_for(
            c.count,
            [&](std::size_t i) {
                calls[i].fetch_add(1);
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            },
            c.per_thread, c.max_threads);
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
        if (c.count > 0) {
            EXPECT_EQ(threads.size(), std::min(c.threads, cores));
            // The calling thread always takes a run of its own.
            EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
        }
    }
}

TEST(ParallelFor, AFailureIsThrownAgainOnceEveryOtherRunHasEnded) {
    for (const std::size_t failing : {std::size_t{0}, std::size_t{600}, std::size_t{999}}) {
        SCOPED_TRACE(failing);
        std::vector<std::atomic<int>> calls(1000);
        EXPECT_THROW(qov::parallel_for(1000,
                                       [&](std::size_t i) {
                                           if (i == failing) throw std::runtime_error("bad file");
                                           calls[i].fetch_add(1);
                                       }),
                     std::runtime_error);
        // The failing index ends its own run; every index before it, in whichever run, had
        // been called by the time the caller saw the failure.
        for (std::size_t i = 0; i < failing; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
        EXPECT_EQ(calls[failing].load(), 0);
    }
}

}  // namespace
