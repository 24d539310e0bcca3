// The settings lock: one holder at a time, and a failed holder poisons it for everyone after.
#include "app/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace {

TEST(SettingsLock, HoldersTakeTurns) {
    qov::SettingsLock lock;
    int inside = 0;
    int most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(qov::start_thread_or_throw("qov-test-holder", [&] {
            for (int i = 0; i < 200; ++i) {
                auto held = lock.hold();
                most = std::max(most, ++inside);
                std::this_thread::yield();
                --inside;
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
}

TEST(SettingsLock, AHolderThatFailsPoisonsEveryLaterHold) {
    qov::SettingsLock lock;
    { auto held = lock.hold(); }  // a normal release leaves it usable
    EXPECT_THROW(
        {
            auto held = lock.hold();
            throw std::runtime_error("the save failed");
        },
        std::runtime_error);
    for (int i = 0; i < 2; ++i) {
        try {
            auto held = lock.hold();
            ADD_FAILURE() << "a poisoned lock was taken";
        } catch (const qov::LockPoisoned& e) {
            EXPECT_STREQ(e.what(), "settings lock is poisoned: an earlier change failed");
        }
    }
}

TEST(SettingsLock, AGuardMadeDuringUnwindingIsNotPoisonedByThatUnwinding) {
    qov::SettingsLock lock;
    struct TakesOnTheWayOut {
        qov::SettingsLock& lock;
        ~TakesOnTheWayOut() { auto held = lock.hold(); }
    };
    try {
        TakesOnTheWayOut cleanup{lock};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_NO_THROW({ auto held = lock.hold(); });
}

}  // namespace
