/*
 * Tests `BoundedCall`, a slot that runs one query at a time and waits for its answer only up to a
 * time limit. It answers nullopt when the slot is busy, when the limit passes or when the query
 * throws. `Gate` makes a query block until the test opens it, and `next_answer` retries until a
 * late query has ended and the slot is free again.
 */
#include "engine/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;
using qov::BoundedCall;

// A query that blocks until the test releases it; shared so that it may outlive a caller.
struct Gate {
    std::promise<void> open;
    // The shared future lets every copy of a blocking query wait on the same opening.
    std::shared_future<void> opened = open.get_future().share();
    // Counts how many times a query started, so a test can prove a query never ran.
    std::atomic<int> runs{0};
};

// The gate is captured by `shared_ptr`, so a query that outlives a timed-out call still has a live
// gate.
auto blocking(const std::shared_ptr<Gate>& gate, int answer) {
    return [gate, answer] {
        ++gate->runs;
        gate->opened.wait();
        return answer;
    };
}

// Calls until the slot takes a new query again; a bounded wait, never a fixed sleep.
std::optional<int> next_answer(BoundedCall& slot, int answer) {
    std::optional<int> got;
    qov::testing::waitFor(
        [&] {
            // Answers nullopt while an earlier query still holds the slot.
            got = slot.within(1s, [answer] { return answer; });
            return got.has_value();
        },
        5s);
    return got;
}

TEST(BoundedCall, AnswersWithinTheTimeOut) {
    BoundedCall slot;
    EXPECT_EQ(slot.within(2s, [] { return 42; }), 42);
    EXPECT_EQ(slot.within(2s, [] { return std::string("again"); }), "again");
}

TEST(BoundedCall, BusySlotAnswersNoneAtOnceAndStartsNoSecondQuery) {
    BoundedCall slot;
    auto gate = std::make_shared<Gate>();
    auto first = std::async(std::launch::async, [&] { return slot.within(5s, blocking(gate, 1)); });
    // Waits until the first query is actually running, so the slot is known to be busy.
    ASSERT_TRUE(qov::testing::waitFor([&] { return gate->runs.load() != 0; }, 5s));

    auto second = std::make_shared<Gate>();
    // Answers nullopt at once rather than after 5s, and the second gate's zero run count proves
    // its query never started.
    EXPECT_EQ(slot.within(5s, blocking(second, 2)), std::nullopt);
    EXPECT_EQ(second->runs.load(), 0);

    gate->open.set_value();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(next_answer(slot, 3), 3);
}

TEST(BoundedCall, TimeOutLeavesTheSlotBusyUntilTheQueryEnds) {
    BoundedCall slot;
    auto gate = std::make_shared<Gate>();
    // The call gives up after 50ms, yet the query did start and keeps running.
    EXPECT_EQ(slot.within(50ms, blocking(gate, 1)), std::nullopt);
    EXPECT_EQ(gate->runs.load(), 1);
    // The late query still holds the slot.
    EXPECT_EQ(slot.within(1s, [] { return 2; }), std::nullopt);

    gate->open.set_value();
    EXPECT_EQ(next_answer(slot, 3), 3);
}

TEST(BoundedCall, SlotsDoNotBlockEachOther) {
    BoundedCall stuck;
    BoundedCall other;
    auto gate = std::make_shared<Gate>();
    EXPECT_EQ(stuck.within(10ms, blocking(gate, 1)), std::nullopt);
    EXPECT_EQ(other.within(1s, [] { return 7; }), 7);
    gate->open.set_value();
    EXPECT_EQ(next_answer(stuck, 3), 3);
}

TEST(BoundedCall, FailingQueryGivesNoneAndFreesTheSlot) {
    qov::log::Capture log;
    BoundedCall slot;
    // The exception is caught and logged, and the call answers nullopt instead of propagating it.
    EXPECT_EQ(slot.within(1s, []() -> int { throw std::runtime_error("probe broke"); }),
              std::nullopt);
    EXPECT_EQ(next_answer(slot, 5), 5);
    EXPECT_TRUE(log.contains("probe broke"));
}

}  // namespace
