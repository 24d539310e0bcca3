// The capture worker: jobs in, reports out, and the poll that finds captures that ended alone.
#include "engine/capture_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"

using namespace std::chrono_literals;
namespace ev = qov::session_event;
namespace fs = std::filesystem;
using qov::testing::at;
using qov::testing::meeting;
using Call = qov::testing::ScriptedPlatform::Call;

namespace {

// Throws from `capture_start` instead of returning an error, to check that the worker turns an
// exception into a failure report and keeps running.
class ThrowingPlatform : public qov::testing::ScriptedPlatform {
  public:
    std::expected<qov::platform::CaptureHandle, qov::platform::CaptureError> capture_start(
        const fs::path&, const std::string&) override {
        throw std::runtime_error("bridge crashed");
    }
};

class CaptureWorker : public ::testing::Test {
  protected:
    // Makes two channels: jobs flow from the test to the worker, and inputs flow from the worker
    // back. The fixture keeps the job sender and input receiver; the thread takes the job
    // receiver, input sender and folder.
    void start(std::shared_ptr<qov::testing::ScriptedPlatform> platform) {
        platform_ = std::move(platform);
        auto [jobs, job_queue] = qov::channel<qov::sessions::Job>();
        auto [inputs, input_queue] = qov::channel<qov::sessions::Input>();
        jobs_.emplace(std::move(jobs));
        inputs_.emplace(std::move(input_queue));
        thread_ = qov::start_thread_or_throw(
            "qov-capture", [platform = platform_, jobs = std::move(job_queue),
                            inputs = std::move(inputs), folder = folder_]() mutable {
                qov::sessions::capture_worker(platform, std::move(jobs), std::move(inputs), folder,
                                              50ms);
            });
    }
    void SetUp() override { start(std::make_shared<qov::testing::ScriptedPlatform>()); }
    // Resetting the sender closes the job queue, which ends the worker; joining before the reset
    // would wait forever.
    void TearDown() override {
        jobs_.reset();
        if (thread_.joinable()) thread_.join();
    }

    void send(qov::sessions::Job job) { ASSERT_TRUE(jobs_->send(std::move(job))); }

    // Waits up to `within` for one input and returns its report. It returns nullopt on timeout.
    // Any input other than `Captured` is recorded as a test failure.
    std::optional<qov::sessions::Report> next(std::chrono::milliseconds within = 3s) {
        auto in = inputs_->recv_until(std::chrono::steady_clock::now() + within);
        if (!in) return std::nullopt;
        auto* captured = std::get_if<qov::sessions::input::Captured>(&*in);
        if (captured == nullptr) {
            ADD_FAILURE() << "the worker sent something other than a report";
            return std::nullopt;
        }
        return captured->report;
    }

    const fs::path folder_ = "/recordings";
    // A scheduled meeting titled "Planning" and an unscheduled huddle whose own title becomes the
    // capture title.
    const qov::SessionOrigin zoom_{meeting("z1", at("2025-03-01T10:00:00Z"), "Planning")};
    const qov::SessionOrigin huddle_{qov::Unscheduled{
        "Slack huddle 09:05", at("2025-03-01T09:05:00Z"), qov::meeting::Platform::Slack}};
    std::shared_ptr<qov::testing::ScriptedPlatform> platform_;
    std::optional<qov::Sender<qov::sessions::Job>> jobs_;
    std::optional<qov::Receiver<qov::sessions::Input>> inputs_;
    std::thread thread_;
};

TEST_F(CaptureWorker, BeginThenEndReportsStartedThenFinished) {
    qov::log::Capture log;
    send(qov::sessions::job::Begin{zoom_});
    send(qov::sessions::job::End{zoom_.id()});

    const auto started = next();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, zoom_.id());
    EXPECT_EQ(started->event,
              qov::SessionEvent(ev::CaptureStarted{"/recordings/Planning 1.partial.mp4"}));
    const auto finished = next();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->event,
              qov::SessionEvent(ev::CaptureFinished{"/recordings/Planning 1.mp4"}));

    ASSERT_EQ(platform_->starts().size(), 1u);
    EXPECT_EQ(platform_->starts()[0].folder, folder_);
    EXPECT_EQ(platform_->starts()[0].title, "Planning");
    EXPECT_TRUE(log.contains("capture finished a job"));
}

TEST_F(CaptureWorker, EndWithoutARunningCaptureGivesNoReport) {
    // An End for an id with no running capture is dropped silently. The huddle's report arriving
    // first proves the End produced none, and no stop was called.
    send(qov::sessions::job::End{zoom_.id()});
    send(qov::sessions::job::Begin{huddle_});
    const auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, huddle_.id());
    EXPECT_EQ(platform_->starts()[0].title, "Slack huddle 09:05");
    EXPECT_EQ(platform_->calls(Call::CaptureStop), 0);
}

TEST_F(CaptureWorker, AFailedStartGivesExactlyOneFailureAndNoEntry) {
    // Makes the next scripted capture start fail with this text.
    platform_->fail_next(Call::CaptureStart, "no display to record");
    send(qov::sessions::job::Begin{zoom_});
    const auto report = next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->event,
              qov::SessionEvent(ev::CaptureFailed{"no display to record", std::nullopt}));

    // Nothing runs: an End finds no capture and the poll never asks.
    send(qov::sessions::job::End{zoom_.id()});
    // A short wait is enough because no report is expected. The zero status count shows the poll
    // asks only about captures that are running.
    EXPECT_FALSE(next(300ms));
    EXPECT_EQ(platform_->calls(Call::CaptureStop), 0);
    EXPECT_EQ(platform_->calls(Call::CaptureStatus), 0);
}

TEST_F(CaptureWorker, ACaptureThatEndsByItselfIsFoundByThePoll) {
    struct Case {
        std::optional<std::string> stop_failure;
        qov::SessionEvent expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ev::CaptureFinished{"/recordings/Planning 1.mp4"}},
        {"the recording could not be finished",
         ev::CaptureFailed{"the recording could not be finished",
                           fs::path("/recordings/Planning 2.partial.mp4")}},
    };
    // `id` counts the scripted capture handles, 1 then 2, in step with the numbers in the file
    // names. The second case's paths therefore read "Planning 2".
    for (std::int64_t id = 1; const auto& c : cases) {
        // The path given with the stop failure is the one the `CaptureFailed` event is expected to
        // carry.
        if (c.stop_failure) {
            platform_->fail_next(Call::CaptureStop, *c.stop_failure,
                                 "/recordings/Planning 2.partial.mp4");
        }
        send(qov::sessions::job::Begin{zoom_});
        ASSERT_TRUE(next());
        platform_->end_capture(id++, 3);
        // No job: only the poll can notice.
        const auto report = next();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->id, zoom_.id());
        EXPECT_EQ(report->event, c.expected);
        // Once the poll has reported the ended capture, it is no longer listed as running.
        EXPECT_TRUE(platform_->running().empty());
    }
}

// Time the machine could not keep goes with the report and into the log, in seconds, whether
// the stop saved the file or kept it as incomplete; with none lost nothing is logged.
TEST_F(CaptureWorker, LostTimeIsReportedAndLogged) {
    struct Case {
        qov::Loss lost;
        bool stop_fails;
        qov::SessionEvent expected;
        const char* logged;  // none: no loss line
    };
    // 12345ms and 7ms are expected in the log as 12.345 and 0.007 seconds.
    const qov::Loss lost{12345ms, 7ms};
    const std::vector<Case> cases = {
        {lost, false, ev::CaptureFinished{"/recordings/Planning 1.mp4", lost},
         "picture_seconds=12.345 sound_seconds=0.007"},
        {lost, true,
         ev::CaptureFailed{"the recording could not be written: No space left on device",
                           fs::path("/recordings/Planning 2.partial.mp4"), lost},
         "picture_seconds=12.345 sound_seconds=0.007"},
        {qov::Loss{}, false, ev::CaptureFinished{"/recordings/Planning 3.mp4"}, nullptr},
    };
    for (const auto& c : cases) {
        platform_->set_lost(c.lost);
        if (c.stop_fails) {
            platform_->fail_next(Call::CaptureStop,
                                 "the recording could not be written: No space left on device",
                                 "/recordings/Planning 2.partial.mp4");
        }
        // A fresh capture for each case, so lines from an earlier case cannot count.
        qov::log::Capture log;
        send(qov::sessions::job::Begin{zoom_});
        ASSERT_TRUE(next());
        send(qov::sessions::job::End{zoom_.id()});
        const auto report = next();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->event, c.expected);
        bool found = false;
        for (const auto& line : log.lines()) {
            if (line.find("part of the recording could not be saved") == std::string::npos)
                continue;
            found = true;
            if (c.logged) {
                EXPECT_NE(line.find(c.logged), std::string::npos) << line;
            }
        }
        // A loss line must appear exactly when one is expected; with `Loss{}` there is neither a
        // line nor a loss in the event.
        EXPECT_EQ(found, c.logged != nullptr);
    }
}

TEST_F(CaptureWorker, AStartThatThrowsIsReportedAsAFailure) {
    // Stops the default worker first. Assigning a new thread to a still-joinable `std::thread`
    // would call `std::terminate`.
    TearDown();
    start(std::make_shared<ThrowingPlatform>());
    qov::log::Capture log;
    send(qov::sessions::job::Begin{zoom_});
    const auto report = next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->event, qov::SessionEvent(ev::CaptureFailed{
                                 "the capture failed unexpectedly: bridge crashed", std::nullopt}));
    EXPECT_TRUE(log.contains("a capture start failed unexpectedly"));

    // The worker is still there.
    send(qov::sessions::job::Begin{huddle_});
    EXPECT_TRUE(next());
}

TEST_F(CaptureWorker, EndsWhenItsJobQueueCloses) {
    send(qov::sessions::job::Begin{zoom_});
    ASSERT_TRUE(next());
    // Closing the job queue is what ends the worker; without it the join would block.
    jobs_.reset();
    thread_.join();
    // The capture that was running is left as it is.
    EXPECT_EQ(platform_->running().size(), 1u);
}

TEST_F(CaptureWorker, EndsWhenAReportCannotBeDelivered) {
    // Dropping the receiver makes the worker's first report fail to send, which ends the worker
    // after its single start.
    inputs_.reset();
    send(qov::sessions::job::Begin{zoom_});
    thread_.join();
    EXPECT_EQ(platform_->calls(Call::CaptureStart), 1);
}

}  // namespace
