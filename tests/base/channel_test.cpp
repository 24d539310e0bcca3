#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/thread.h"

using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversInOrderFromManySenders) {
    auto [tx, rx] = qov::channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(qov::start_thread_or_throw("qov-worker", [sender = tx, t] {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(t * 1000 + i));
        }));
    }
    { auto drop = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        int t = *v / 1000;
        EXPECT_GT(*v, last[t]);  // each sender's values keep their order
        last[t] = *v;
        ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 4000);
    EXPECT_EQ(rx.recv().error(), qov::RecvError::Disconnected);
}

TEST(Channel, SendHandsTheValueBackWhenTheReceiverIsGone) {
    auto [tx, rx] = qov::channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    auto r = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error());
    EXPECT_EQ(*r.error(), 7);
    EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, RecvUntilTimesOutThenSeesDisconnect) {
    auto [tx, rx] = qov::channel<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_until(start + 20ms).error(), qov::RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(*rx.recv_until(std::chrono::steady_clock::now() + 1s), 1);

    // Values queued before the last sender left are still delivered.
    ASSERT_TRUE(tx.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.recv_until(std::chrono::steady_clock::now() + 1s), 2);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).error(),
              qov::RecvError::Disconnected);
}

TEST(Channel, RecvWakesWhenTheLastSenderLeavesFromAnotherThread) {
    auto [tx, rx] = qov::channel<int>();
    std::thread t = qov::start_thread_or_throw("qov-t", [sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        auto gone = std::move(sender);
    });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).error(),
              qov::RecvError::Disconnected);
    t.join();
}

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
    auto [tx, rx] = qov::channel<int>();
    EXPECT_EQ(rx.try_recv().error(), qov::RecvError::Timeout);
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), qov::RecvError::Timeout);  // a copy still sends
    ASSERT_TRUE(copy.send(3));
    { auto gone = std::move(copy); }
    EXPECT_EQ(*rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), qov::RecvError::Disconnected);
}

}  // namespace
