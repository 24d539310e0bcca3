/*
 * Tests QovmarkMac::waitFor, which runs a named operation on another thread and blocks the caller
 * until it answers, giving a fault value when the operation throws. The checks are that the work
 * runs on a different thread, that its value or else the fault value comes back, and that a long
 * operation blocked on one thread does not delay a short one started from another.
 */
#include "QovmarkMac/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/thread.h"

using namespace std::chrono_literals;

namespace {

TEST(WaitFor, RunsOnAWorkerAndAnswersItsValue) {
    const pid_t caller = gettid();
    EXPECT_NE(QovmarkMac::waitFor<pid_t>(
                  "worker", [] { return gettid(); }, 0),
              caller);
    EXPECT_EQ(QovmarkMac::waitFor<int>(
                  "value", [] { return 42; }, -1),
              42);
}

TEST(WaitFor, AnEscapingExceptionAnswersTheFaultValue) {
    EXPECT_EQ(QovmarkMac::waitFor<double>(
                  "duration", []() -> double { throw std::runtime_error("host fault"); }, -1),
              -1);
}

// A stop that waits must not hold up a status poll behind it.
TEST(WaitFor, ALongOperationDoesNotHoldUpAShortOne) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> longDone{false};
    std::thread longCaller = qov::start_thread_or_throw("qov-test-long", [&] {
        QovmarkMac::waitFor<int>(
            "long",
            [&] {
                released.wait();
                return 1;
            },
            0);
        longDone = true;
    });
    EXPECT_EQ(QovmarkMac::waitFor<int>(
                  "short", [] { return 2; }, 0),
              2);
    // Shows that the short call returned while the long one was still blocked on its promise.
    EXPECT_FALSE(longDone);
    release.set_value();
    longCaller.join();
    EXPECT_TRUE(longDone);
}

}  // namespace
