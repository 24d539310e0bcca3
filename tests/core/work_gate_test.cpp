#include "core/work_gate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace {

using qov::WorkGate;

TEST(WorkGate, OneClaimAtATimeAndNoneWhileCapturing) {
    WorkGate gate([] {});
    auto first = gate.claim();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->cancelled());
    EXPECT_TRUE(gate.may_upload(first->work()));
    EXPECT_FALSE(gate.claim());

    first->release();
    gate.set_capturing(true);
    EXPECT_FALSE(gate.claim());
    gate.set_capturing(false);
    auto second = gate.claim();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->work() == first->work());
}

TEST(WorkGate, CancelledWorkStaysClaimedUntilReleased) {
    WorkGate gate([] {});
    auto claim = gate.claim();
    ASSERT_TRUE(claim);
    auto flag = claim->work().flag();
    EXPECT_FALSE(flag->load());
    gate.cancel();
    EXPECT_TRUE(claim->cancelled());
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(gate.may_upload(claim->work()));
    EXPECT_FALSE(gate.claim());
    gate.release(claim->work());
    auto next = gate.claim();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->cancelled());
    // The old handle stays cancelled.
    EXPECT_TRUE(claim->cancelled());
}

TEST(WorkGate, StaleHandleReleasesNothing) {
    WorkGate gate([] {});
    auto old_claim = gate.claim();
    ASSERT_TRUE(old_claim);
    auto stale = old_claim->work();
    old_claim->release();
    auto current = gate.claim();
    ASSERT_TRUE(current);

    gate.release(stale);
    EXPECT_FALSE(gate.claim());
    EXPECT_TRUE(gate.may_upload(current->work()));
    EXPECT_FALSE(gate.may_upload(stale));
    // Destroying the first claim again must not free the current one either.
    old_claim.reset();
    EXPECT_FALSE(gate.claim());
}

TEST(WorkGate, ClaimantThatFailsStillReleases) {
    WorkGate gate([] {});
    auto failing_job = [&] {
        auto claim = gate.claim();
        if (!claim) return;
        throw std::runtime_error("upload failed");
    };
    EXPECT_THROW(failing_job(), std::runtime_error);
    EXPECT_TRUE(gate.claim());

    // An early return releases too.
    auto returning_job = [&]() -> bool {
        auto claim = gate.claim();
        return claim.has_value();
    };
    EXPECT_TRUE(returning_job());
    EXPECT_TRUE(returning_job());
}

TEST(WorkGate, MovedClaimReleasesOnce) {
    WorkGate gate([] {});
    std::optional<qov::work_gate::Claim> kept;
    {
        auto claim = gate.claim();
        ASSERT_TRUE(claim);
        kept.emplace(std::move(*claim));
    }
    EXPECT_FALSE(gate.claim());
    kept.reset();
    EXPECT_TRUE(gate.claim());
}

TEST(WorkGate, CaptureCancelsTheWorkForGood) {
    WorkGate gate([] {});
    auto claim = gate.claim();
    ASSERT_TRUE(claim);
    gate.set_capturing(true);
    EXPECT_TRUE(gate.capturing());
    EXPECT_TRUE(claim->cancelled());
    EXPECT_FALSE(gate.may_upload(claim->work()));
    gate.set_capturing(false);
    EXPECT_TRUE(claim->cancelled());
    EXPECT_FALSE(gate.may_upload(claim->work()));
}

TEST(WorkGate, MayUploadOnlyWithoutCapture) {
    WorkGate gate([] {});
    auto claim = gate.claim();
    ASSERT_TRUE(claim);
    EXPECT_TRUE(gate.may_upload(claim->work()));
    // cancel() with nothing claimed is harmless.
    claim->release();
    gate.cancel();
    EXPECT_FALSE(gate.may_upload(claim->work()));
    EXPECT_FALSE(claim->cancelled());
}

TEST(WorkGate, WakesOnceWhenACaptureEnds) {
    int wakes = 0;
    bool capturing_seen = true;
    WorkGate* self = nullptr;
    WorkGate gate([&] {
        ++wakes;
        // Runs outside the lock, so the callback may use the gate.
        capturing_seen = self->capturing();
    });
    self = &gate;

    gate.set_capturing(false);
    EXPECT_EQ(wakes, 0);
    gate.set_capturing(true);
    gate.set_capturing(true);
    EXPECT_EQ(wakes, 0);
    gate.set_capturing(false);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(capturing_seen);
    gate.set_capturing(false);
    EXPECT_EQ(wakes, 1);
}

TEST(WorkGate, ClaimMayOutliveTheGate) {
    std::optional<qov::work_gate::Claim> claim;
    {
        WorkGate gate([] {});
        claim = gate.claim();
        ASSERT_TRUE(claim);
    }
    EXPECT_FALSE(claim->cancelled());
    claim.reset();
}

TEST(WorkGate, ConcurrentClaimsHandOutOneWorkAtATime) {
    WorkGate gate([] {});
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(qov::start_thread_or_throw("qov-worker", [&] {
            for (int n = 0; n < 2000; ++n) {
                auto claim = gate.claim();
                if (!claim) continue;
                ++claims;
                if (++holders > 1) overlap = true;
                --holders;
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_GT(claims.load(), 0);
}

}  // namespace
