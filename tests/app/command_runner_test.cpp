// The page's commands run on a few threads fed in order: a call that blocks does not hold up the
// next, no more threads run than the most allowed, and calls queued when the runner goes still
// run.
#include "app/command_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace {

using qov::commands::Runner;
using qov::testing::waitFor;

// Calls that wait until the test opens the gate.
struct Gate {
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    void open() { open_promise.set_value(); }
};

TEST(CommandRunner, OneThreadRunsTheCallsInTheOrderTheyCame) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done{0};
    {
        Runner runner(1);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(runner.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
                ++done;
            }));
        }
        ASSERT_TRUE(waitFor([&] { return done.load() == 20; }));
    }
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(CommandRunner, ACallThatWaitsDoesNotHoldUpTheNext) {
    Gate gate;
    Runner runner;
    std::atomic<bool> first_ended{false};
    ASSERT_TRUE(runner.post([&] {
        gate.opened.wait();
        first_ended = true;
    }));
    std::promise<std::string> second;
    auto answered = second.get_future();
    ASSERT_TRUE(runner.post([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        second.set_value(name);
    }));
    // Answered while the first still waits.
    EXPECT_EQ(answered.get(), "qov-command");
    EXPECT_FALSE(first_ended.load());
    gate.open();
    EXPECT_TRUE(waitFor([&] { return first_ended.load(); }));
}

TEST(CommandRunner, NoMoreCallsRunAtOnceThanTheMostThreads) {
    for (std::size_t most : {1u, 2u, 4u}) {
        SCOPED_TRACE(most);
        Gate gate;
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> peak{0};
        std::atomic<std::size_t> done{0};
        constexpr std::size_t kCalls = 12;
        Runner runner(most);
        for (std::size_t i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(runner.post([&] {
                const std::size_t now = ++running;
                std::size_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                gate.opened.wait();
                --running;
                ++done;
            }));
        }
        // Every thread the runner may have is busy before the gate opens.
        ASSERT_TRUE(waitFor([&] { return running.load() == most; }));
        gate.open();
        ASSERT_TRUE(waitFor([&] { return done.load() == kCalls; }));
        EXPECT_EQ(peak.load(), most);
        std::lock_guard lock(mutex);
        EXPECT_LE(threads.size(), most);
    }
}

TEST(CommandRunner, CallsQueuedWhenTheRunnerGoesStillRun) {
    Gate gate;
    std::atomic<int> done{0};
    {
        Runner runner(1);
        ASSERT_TRUE(runner.post([&] {
            gate.opened.wait();
            ++done;
        }));
        ASSERT_TRUE(runner.post([&] { ++done; }));
    }
    gate.open();
    EXPECT_TRUE(waitFor([&] { return done.load() == 2; }));
}

}  // namespace
