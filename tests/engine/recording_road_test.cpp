// The road of one recording: a stored meeting, its watch window, snapshots of the user joining
// and leaving, the capture worker starting and stopping the (scripted) recorder, and the
// recording catalogued in a real store with its transcription job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "core/sync.h"
#include "engine/capture_worker.h"
#include "engine/sessions.h"
#include "store/recordings.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = qov::session_state;
namespace se = qov::sessions;
using qov::testing::at;
using qov::testing::meeting;
using qov::testing::zoom_snapshot;
using Call = qov::testing::ScriptedPlatform::Call;

namespace {

class Road : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(recordings_);
        platform_->write_files(true);
        check_.emplace(open());
        auto saved = check_->upsert_meetings(qov::sync_range(clock_->utc()), {zoom_});
        ASSERT_TRUE(saved) << saved.error().display();
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        menu_.emplace(std::move(rx));
        status_.emplace(shell_, qov::Status{}, std::move(tx));
    }
    void TearDown() override {
        core_.reset();  // closes the job queue, which ends the worker
        if (worker_.joinable()) worker_.join();
        check_.reset();
    }

    qov::Store open() {
        auto store = qov::Store::open(dir_ / "qovmark.sqlite", 2000ms);
        EXPECT_TRUE(store) << store.error().display();
        return std::move(*store);
    }

    se::Orchestrator& make() {
        auto [jobs, job_queue] = qov::channel<se::Job>();
        auto [inputs, input_queue] = qov::channel<se::Input>();
        worker_ = qov::start_thread_or_throw(
            "qov-capture", [platform = platform_, jobs = std::move(job_queue), inputs,
                            folder = recordings_]() mutable {
                se::capture_worker(platform, std::move(jobs), std::move(inputs), folder, 50ms);
            });
        inputs_.emplace(std::move(inputs));
        core_.emplace(se::Context{shell_, platform_, *status_, gate_, clock_, timing_}, open(),
                      *qov::WatchWindow::try_from({5, 15}), false, flags_, std::move(jobs),
                      std::move(input_queue));
        core_->recover();
        return *core_;
    }

    // One pass a second later, as the loop would run while a meeting is watched.
    void tick() {
        clock_->advance(1s);
        ASSERT_TRUE(core_->pass());
    }

    // Takes the capture worker's reports until the session's stored state passes the test.
    template <class State>
    bool reaches(std::chrono::milliseconds within = 5s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (auto s = stored(); s && std::holds_alternative<State>(*s)) return true;
            core_->receive_until(std::chrono::steady_clock::now() + 20ms);
        }
        return false;
    }

    std::optional<qov::SessionState> stored() {
        auto state = check_->session(zoom_.id);
        return state ? *state : std::nullopt;
    }

    // From the opening of the watch window to a running capture.
    void join() {
        make();
        ASSERT_TRUE(core_->pass());
        ASSERT_EQ(stored(), qov::SessionState(ss::Watching{}));
        platform_->script({zoom_snapshot(true)});
        tick();
        ASSERT_EQ(stored(), qov::SessionState(ss::Starting{}));
        ASSERT_TRUE(reaches<ss::Recording>());
    }

    qov::testing::TempDir temp_{"qov-road"};
    fs::path dir_ = temp_.path;
    fs::path recordings_ = dir_ / "Recordings";
    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::shared_ptr<qov::testing::ScriptedPlatform> platform_ =
        std::make_shared<qov::testing::ScriptedPlatform>();
    std::shared_ptr<qov::WorkGate> gate_ = std::make_shared<qov::WorkGate>([] {});
    std::shared_ptr<qov::testing::ManualClock> clock_ =
        std::make_shared<qov::testing::ManualClock>(at("2025-03-03T09:55:00Z"));
    std::shared_ptr<se::Flags> flags_ = std::make_shared<se::Flags>();
    se::Timing timing_{50ms, 5s};
    const qov::Meeting zoom_ = meeting("z1", at("2025-03-03T10:00:00Z"), "Planning");
    std::optional<qov::Store> check_;
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> status_;
    std::optional<qov::Sender<se::Input>> inputs_;
    std::thread worker_;
    std::optional<se::Orchestrator> core_;
};

TEST_F(Road, OneRecordingFromTheWatchWindowToTheCatalogue) {
    make();
    ASSERT_TRUE(core_->pass());
    EXPECT_EQ(stored(), qov::SessionState(ss::Watching{}));
    ASSERT_FALSE(shell_->payloads("status").empty());
    EXPECT_NE(shell_->payloads("status").back().find(R"("activity":{"kind":"watching")"),
              std::string::npos);

    platform_->script({zoom_snapshot(true)});
    tick();
    ASSERT_TRUE(reaches<ss::Recording>());
    ASSERT_EQ(platform_->starts().size(), 1u);
    EXPECT_EQ(platform_->starts()[0].title, "Planning");
    const auto partial = recordings_ / "Planning 1.partial.mp4";
    EXPECT_EQ(std::get<ss::Recording>(*stored()).path, partial);
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(gate_->capturing());
    EXPECT_NE(shell_->payloads("status").back().find(R"("activity":{"kind":"recording")"),
              std::string::npos);

    platform_->script({zoom_snapshot(false)});
    tick();
    tick();  // the second sign of leaving ends the call
    ASSERT_TRUE(reaches<ss::Saved>());
    const auto saved = recordings_ / "Planning 1.mp4";
    EXPECT_EQ(stored(), qov::SessionState(ss::Saved{saved}));
    EXPECT_TRUE(fs::exists(saved));

    const auto recordings = check_->recordings();
    ASSERT_TRUE(recordings) << recordings.error().display();
    ASSERT_EQ(recordings->size(), 1u);
    EXPECT_EQ((*recordings)[0].file, saved);
    EXPECT_EQ((*recordings)[0].title, "Planning");
    const auto job = check_->job((*recordings)[0].id);
    ASSERT_TRUE(job);
    ASSERT_TRUE(*job);
    EXPECT_TRUE(std::holds_alternative<qov::processing::job::Queued>(**job));
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
    EXPECT_FALSE(gate_->capturing());
    EXPECT_TRUE(status_->snapshot().live.empty());
}

TEST_F(Road, StopByTheUserSavesTheRecordingAndHoldsTheCall) {
    join();
    core_->handle(se::input::StopRecording{qov::SessionOrigin{zoom_}.id()});
    ASSERT_TRUE(reaches<ss::Saved>());
    const auto holds = check_->holds();
    ASSERT_TRUE(holds);
    const qov::Hold zoom_hold{qov::meeting::Platform::Zoom, std::nullopt, zoom_.range.end};
    EXPECT_EQ(*holds, std::vector<qov::Hold>{zoom_hold});

    // The user is still in the call: it is not recorded again.
    tick();
    tick();
    EXPECT_EQ(platform_->starts().size(), 1u);
    EXPECT_EQ(stored(), qov::SessionState(ss::Saved{recordings_ / "Planning 1.mp4"}));
}

TEST_F(Road, QuitWhileRecordingHoldsTheExitUntilTheRecordingIsSaved) {
    join();
    se::Registry registry;
    ASSERT_TRUE(registry.claim());
    registry.set(std::make_unique<se::Running>(*inputs_, flags_));

    EXPECT_FALSE(se::may_exit(registry));  // held: the orchestrator answers later
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 0);
    EXPECT_EQ(core_->receive_until(std::chrono::steady_clock::now() + 5s),
              se::Orchestrator::Next::Finished);

    EXPECT_EQ(stored(), qov::SessionState(ss::Saved{recordings_ / "Planning 1.mp4"}));
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 1);
    EXPECT_TRUE(se::may_exit(registry));
}

TEST_F(Road, QuitGivesUpAfterItsLimitWhenTheCaptureNeverAnswers) {
    timing_.quit_wait = 300ms;
    join();
    platform_->delay(Call::CaptureStop, 1500ms);
    qov::log::Capture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(core_->handle(se::input::Quit{}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(log.contains("quitting before the recording was saved"));
    EXPECT_TRUE(std::holds_alternative<ss::Finalizing>(*stored()));
    EXPECT_TRUE(flags_->quit_done.load());
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 1);
}

TEST_F(Road, ACaptureThatEndsByItselfIsFoundByThePoll) {
    join();
    platform_->end_capture(1, 3);
    // No snapshot, no job: only the worker's poll notices.
    ASSERT_TRUE(reaches<ss::Saved>());
    EXPECT_EQ(platform_->calls(Call::CaptureStop), 1);
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
}

TEST_F(Road, AFailedStartGivesExactlyOneFailure) {
    platform_->fail_next(Call::CaptureStart, "no display to record");
    make();
    ASSERT_TRUE(core_->pass());
    qov::log::Capture log;
    platform_->script({zoom_snapshot(true)});
    tick();
    ASSERT_TRUE(reaches<ss::Failed>());
    EXPECT_EQ(stored(), qov::SessionState(ss::Failed{"no display to record", std::nullopt}));

    // Settle: nothing else arrives, and the user in the same call does not start another try.
    core_->receive_until(std::chrono::steady_clock::now() + 200ms);
    tick();
    int reports = 0;
    for (const auto& line : log.lines())
        reports += line.find("capture finished a job") != std::string::npos;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(platform_->calls(Call::CaptureStart), 1);
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
    EXPECT_FALSE(gate_->capturing());
}

// The time a busy machine could not keep is logged, stored with the session and catalogued
// with the recording, where its page reads it.
TEST_F(Road, TimeTheMachineCouldNotKeepIsLoggedAndKeptWithTheRecording) {
    join();
    const qov::Loss lost{41200ms, 0ms};
    platform_->set_lost(lost);
    qov::log::Capture log;
    platform_->script({zoom_snapshot(false)});
    tick();
    tick();
    ASSERT_TRUE(reaches<ss::Saved>());
    const auto saved = recordings_ / "Planning 1.mp4";
    EXPECT_EQ(stored(), qov::SessionState(ss::Saved{saved, lost}));
    EXPECT_TRUE(log.contains("picture_seconds=41.200 sound_seconds=0.000"));

    const auto recordings = check_->recordings();
    ASSERT_TRUE(recordings) << recordings.error().display();
    ASSERT_EQ(recordings->size(), 1u);
    EXPECT_EQ((*recordings)[0].file, saved);
    EXPECT_EQ((*recordings)[0].state, qov::RecordingState{qov::recording_state::Complete{lost}});
}

// While the machine cannot keep up, the capture's poll tells the status how much the recording in
// progress has lost so far, each time it grows; the telling ends with the recording.
TEST_F(Road, TheLossOfARecordingInProgressReachesTheStatus) {
    join();
    auto told = [&](const qov::Loss& lost) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            const auto live = status_->snapshot().live;
            if (live.size() == 1 && live[0].lost == lost) return true;
            core_->receive_until(std::chrono::steady_clock::now() + 20ms);
        }
        return false;
    };
    EXPECT_EQ(status_->snapshot().live.at(0).lost, qov::Loss{});
    platform_->set_lost({12000ms, 0ms});
    ASSERT_TRUE(told({12000ms, 0ms}));
    EXPECT_NE(
        shell_->payloads("status").back().find(R"("lost":{"pictureSeconds":12,"soundSeconds":0})"),
        std::string::npos);
    platform_->set_lost({15500ms, 2000ms});
    ASSERT_TRUE(told({15500ms, 2000ms}));
    tick();  // a pass keeps what the capture told
    EXPECT_EQ(status_->snapshot().live.at(0).lost, (qov::Loss{15500ms, 2000ms}));

    platform_->script({zoom_snapshot(false)});
    tick();
    tick();
    ASSERT_TRUE(reaches<ss::Saved>());
    core_->receive_until(std::chrono::steady_clock::now() + 100ms);
    EXPECT_TRUE(status_->snapshot().live.empty());
}

// Disk full in the middle of a call: the capture ends by itself, its stop names the cause, and
// while the user is still in the call the status and Upcoming say it is not being recorded and
// why; the file written so far is catalogued as incomplete. Leaving the call ends the telling.
TEST_F(Road, ARecordingThatEndsByItselfIsToldWhileTheCallGoesOn) {
    join();
    const std::string reason = "the recording could not be written: No space left on device";
    const auto kept = recordings_ / "Planning 1 (incomplete).mp4";
    std::ofstream(kept) << "what was written";
    platform_->fail_next(Call::CaptureStop, reason, kept);
    platform_->end_capture(1, 3);
    ASSERT_TRUE(reaches<ss::Failed>());
    EXPECT_EQ(stored(), qov::SessionState(ss::Failed{reason, kept}));
    core_->receive_until(std::chrono::steady_clock::now() + 100ms);

    const qov::ActivityView told =
        qov::activity_view::Failed{{"Planning", qov::meeting::Platform::Zoom}, reason};
    EXPECT_EQ(status_->snapshot().activity, told);
    EXPECT_NE(shell_->payloads("status").back().find(
                  R"("activity":{"kind":"failed","session":{"title":"Planning","platform":"zoom"},)"
                  R"("reason":"the recording could not be written: No space left on device"})"),
              std::string::npos);
    tick();  // the next pass, with the user still in the call, keeps telling it
    EXPECT_EQ(status_->snapshot().activity, told);

    auto meetings = check_->meetings_with_sessions(qov::sync_range(clock_->utc()));
    ASSERT_TRUE(meetings);
    const auto plans = qov::recordings::upcoming(*meetings, qov::Permissions{}, clock_->utc());
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].plan, qov::Plan{qov::plan::Failed{reason}});

    const auto recordings = check_->recordings();
    ASSERT_TRUE(recordings) << recordings.error().display();
    ASSERT_EQ(recordings->size(), 1u);
    EXPECT_EQ((*recordings)[0].file, kept);
    EXPECT_EQ((*recordings)[0].state,
              qov::RecordingState{qov::recording_state::Incomplete{reason}});

    platform_->script({zoom_snapshot(false)});
    tick();
    tick();
    EXPECT_TRUE(std::holds_alternative<qov::activity_view::Idle>(status_->snapshot().activity));
}

// A capture that cannot start tells why during the meeting, as the stop of one that ended alone.
TEST_F(Road, AFailedStartIsToldWhileTheCallGoesOn) {
    const std::string reason = "screen capture failed: the screen cast sent no picture within 10 s";
    platform_->fail_next(Call::CaptureStart, reason);
    make();
    ASSERT_TRUE(core_->pass());
    platform_->script({zoom_snapshot(true)});
    tick();
    ASSERT_TRUE(reaches<ss::Failed>());
    core_->receive_until(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(status_->snapshot().activity,
              (qov::ActivityView{
                  qov::activity_view::Failed{{"Planning", qov::meeting::Platform::Zoom}, reason}}));
}

}  // namespace
