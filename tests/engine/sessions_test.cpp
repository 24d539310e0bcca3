// The session orchestrator, driven pass by pass with a hand-moved clock and a real store. The
// test stands in for the capture worker: it reads the jobs and sends the reports.
#include "engine/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "core/sync.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = qov::session_state;
namespace ev = qov::session_event;
namespace se = qov::sessions;
using qov::testing::at;
using qov::testing::meeting;
using Call = qov::testing::ScriptedPlatform::Call;

namespace {

// Notes what the orchestrator had done by the time it let the held quit go on.
class Platform : public qov::testing::ScriptedPlatform {
  public:
    void finish_termination() override {
        if (on_finish) on_finish();
        ScriptedPlatform::finish_termination();
    }
    std::function<void()> on_finish;
};

se::PendingUpdate update(std::string version, int& installs,
                         std::expected<void, qov::Message> result = {},
                         std::function<void()> also = {}) {
    return se::PendingUpdate{std::move(version), [&installs, result, also]() {
                                 ++installs;
                                 if (also) also();
                                 return result;
                             }};
}

class Orchestrator : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path;
        check_.emplace(open());
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        menu_.emplace(std::move(rx));
        status_.emplace(shell_, qov::Status{}, std::move(tx));
    }
    void TearDown() override {
        core_.reset();
        check_.reset();
    }

    qov::Store open() {
        auto store = qov::Store::open(dir_ / "qovmark.sqlite", 2000ms);
        EXPECT_TRUE(store) << store.error().display();
        return std::move(*store);
    }

    se::Context context() {
        return se::Context{shell_, platform_, *status_, gate_, clock_, timing_};
    }

    se::Orchestrator& make(bool record_slack = false) {
        auto [jobs, job_queue] = qov::channel<se::Job>();
        auto [inputs, input_queue] = qov::channel<se::Input>();
        jobs_.emplace(std::move(job_queue));
        inputs_.emplace(std::move(inputs));
        core_.emplace(context(), open(), window(), record_slack, flags_, std::move(jobs),
                      std::move(input_queue));
        return *core_;
    }

    static qov::WatchWindow window(std::uint32_t before = 5, std::uint32_t after = 15) {
        return *qov::WatchWindow::try_from({before, after});
    }

    void store_meetings(const std::vector<qov::Meeting>& meetings) {
        auto saved = check_->upsert_meetings(qov::sync_range(clock_->utc()), meetings);
        ASSERT_TRUE(saved) << saved.error().display();
    }

    std::optional<qov::SessionState> stored(const qov::Meeting& m) {
        auto state = check_->session(m.id);
        EXPECT_TRUE(state) << state.error().display();
        return state ? *state : std::nullopt;
    }

    std::vector<se::Job> jobs() {
        std::vector<se::Job> out;
        while (auto job = jobs_->try_recv()) out.push_back(std::move(*job));
        return out;
    }

    fs::path recording_file(const std::string& name) {
        const auto path = dir_ / name;
        std::ofstream(path) << "ftyp";
        return path;
    }

    void report(const qov::Meeting& m, qov::SessionEvent event) {
        core_->handle(
            se::input::Captured{se::Report{qov::SessionOrigin{m}.id(), std::move(event)}});
    }

    // A Zoom meeting at 10:00 that is being recorded, the clock at 10:01.
    void recording(const qov::Meeting& m) {
        store_meetings({m});
        make();
        platform_->script({qov::testing::zoom_snapshot(true)});
        ASSERT_TRUE(core_->pass());
        ASSERT_EQ(jobs().size(), 1u);
        report(m, ev::CaptureStarted{dir_ / "Planning 1.partial.mp4"});
        ASSERT_TRUE(std::holds_alternative<ss::Recording>(*stored(m)));
    }

    qov::testing::TempDir temp_{"qov-sessions"};
    fs::path dir_;
    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::shared_ptr<Platform> platform_ = std::make_shared<Platform>();
    std::shared_ptr<qov::WorkGate> gate_ = std::make_shared<qov::WorkGate>([] {});
    std::shared_ptr<qov::testing::ManualClock> clock_ =
        std::make_shared<qov::testing::ManualClock>(at("2025-03-03T10:01:00Z"));
    std::shared_ptr<se::Flags> flags_ = std::make_shared<se::Flags>();
    se::Timing timing_{50ms, 3s};
    std::optional<qov::Store> check_;
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> status_;
    std::optional<qov::Receiver<se::Job>> jobs_;
    std::optional<qov::Sender<se::Input>> inputs_;
    std::optional<se::Orchestrator> core_;
    const qov::Meeting zoom_ = meeting("z1", at("2025-03-03T10:00:00Z"), "Planning");
};

TEST_F(Orchestrator, AWatchWindowIsWatchedEverySecondAndReleasedOnceWhenItCloses) {
    clock_->advance(-11min);  // 09:50
    store_meetings({zoom_});
    auto& core = make();

    EXPECT_EQ(core.pass(), std::optional<std::chrono::nanoseconds>(30s));
    EXPECT_EQ(platform_->calls(Call::Snapshot), 0);
    EXPECT_EQ(status_->snapshot().activity,
              qov::ActivityView(qov::activity_view::Idle{
                  qov::NextView{qov::meeting_view(zoom_), at("2025-03-03T09:55:00Z")}}));
    EXPECT_TRUE(flags_->idle.load());

    clock_->advance(5min);  // 09:55, the window opens
    EXPECT_EQ(core.pass(), std::optional<std::chrono::nanoseconds>(1s));
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Watching{}));
    EXPECT_EQ(status_->snapshot().activity,
              qov::ActivityView(qov::activity_view::Watching{qov::meeting_view(zoom_)}));
    EXPECT_NE(shell_->payloads("status").back().find(R"("kind":"watching")"), std::string::npos);
    EXPECT_FALSE(flags_->idle.load());
    clock_->advance(1s);
    core.pass();
    EXPECT_EQ(platform_->calls(Call::Snapshot), 2);
    ASSERT_FALSE(platform_->wanted_log().empty());
    EXPECT_TRUE(platform_->wanted_log()[0].zoom);

    clock_->advance(20min);  // 10:15:01, closed without a join
    core.pass();
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Missed{}));
    EXPECT_EQ(platform_->calls(Call::ReleaseDetection), 1);
    EXPECT_FALSE(core.detection_on());
    clock_->advance(1s);
    core.pass();
    EXPECT_EQ(platform_->calls(Call::ReleaseDetection), 1);
    EXPECT_EQ(platform_->calls(Call::Snapshot), 2);
}

TEST_F(Orchestrator, AJoinClosesTheWorkGateAndSendsTheCaptureJob) {
    store_meetings({zoom_});
    auto& core = make();
    auto work = gate_->claim();
    ASSERT_TRUE(work);
    platform_->script({qov::testing::zoom_snapshot(true)});
    core.pass();

    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Starting{}));
    EXPECT_TRUE(work->cancelled());
    EXPECT_TRUE(gate_->capturing());
    const auto sent = jobs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], se::Job(se::job::Begin{qov::SessionOrigin{zoom_}}));

    report(zoom_, ev::CaptureStarted{dir_ / "Planning 1.partial.mp4"});
    EXPECT_EQ(stored(zoom_),
              qov::SessionState(ss::Recording{clock_->utc(), dir_ / "Planning 1.partial.mp4"}));
    const auto status = status_->snapshot();
    EXPECT_TRUE(std::holds_alternative<qov::activity_view::Recording>(status.activity));
    ASSERT_EQ(status.live.size(), 1u);
    EXPECT_EQ(status.live[0].started_at, clock_->utc());
}

TEST_F(Orchestrator, StopByTheUserEndsTheCaptureAndStoresAHold) {
    recording(zoom_);
    qov::log::Capture log;
    EXPECT_FALSE(core_->handle(se::input::StopRecording{qov::SessionOrigin{zoom_}.id()}));

    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Finalizing{dir_ / "Planning 1.partial.mp4"}));
    EXPECT_EQ(jobs(), std::vector<se::Job>{se::job::End{qov::SessionOrigin{zoom_}.id()}});
    const auto holds = check_->holds();
    ASSERT_TRUE(holds);
    ASSERT_EQ(holds->size(), 1u);
    EXPECT_EQ((*holds)[0],
              (qov::Hold{qov::meeting::Platform::Zoom, std::nullopt, zoom_.range.end}));

    // A second stop changes nothing.
    const auto logged = log.lines().size();
    core_->handle(se::input::StopRecording{qov::SessionOrigin{zoom_}.id()});
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(log.lines().size(), logged);

    const auto file = recording_file("Planning 1.mp4");
    report(zoom_, ev::CaptureFinished{file});
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Saved{file}));
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
    EXPECT_EQ(shell_->payloads("recordings-changed")[0], "null");
    EXPECT_FALSE(gate_->capturing());

    // While the hold covers the call, the same call does not start a new recording.
    clock_->advance(1s);
    core_->pass();
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Orchestrator, AReportThatDoesNotFitIsLoggedAndDropped) {
    clock_->advance(-5min);  // 09:56: watching
    store_meetings({zoom_});
    auto& core = make();
    core.pass();
    qov::log::Capture log;
    report(zoom_, ev::CaptureFinished{dir_ / "x.mp4"});
    EXPECT_TRUE(log.contains("capture report does not fit the session"));
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Watching{}));
}

TEST_F(Orchestrator, CaptureReportsDoNotCutTheWaitShortButOtherInputsDo) {
    recording(zoom_);
    ASSERT_TRUE(inputs_->send(
        se::input::Captured{se::Report{qov::SessionOrigin{zoom_}.id(),
                                       ev::CaptureFailed{"the display went away", std::nullopt}}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(core_->receive_until(started + 300ms), se::Orchestrator::Next::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Failed{"the display went away", std::nullopt}));

    ASSERT_TRUE(inputs_->send(se::input::SetRecordUnscheduled{true}));
    EXPECT_EQ(core_->receive_until(std::chrono::steady_clock::now() + 10s),
              se::Orchestrator::Next::Pass);
    EXPECT_TRUE(core_->scheduler().record_slack());
}

TEST_F(Orchestrator, QuitWhileRecordingWaitsForTheSavedRecording) {
    recording(zoom_);
    const auto file = recording_file("Planning 1.mp4");
    // The capture worker's part: stop, then report the saved file.
    std::thread worker = qov::start_thread_or_throw("qov-worker", [&] {
        auto job = jobs_->recv_until(std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(job);
        EXPECT_TRUE(std::holds_alternative<se::job::End>(*job));
        // Sent while the quit waits: only that wait reads the orchestrator's inputs.
        (void)inputs_->send(se::input::Captured{
            se::Report{qov::SessionOrigin{zoom_}.id(), ev::CaptureFinished{file}}});
    });
    bool saved_before_answer = false;
    bool done_before_answer = false;
    platform_->on_finish = [&] {
        saved_before_answer = stored(zoom_) == qov::SessionState(ss::Saved{file});
        done_before_answer = flags_->quit_done.load();
    };

    EXPECT_TRUE(core_->handle(se::input::Quit{}));
    worker.join();
    EXPECT_TRUE(saved_before_answer);
    EXPECT_TRUE(done_before_answer);
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 1);
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
}

TEST_F(Orchestrator, QuitGoesOnWhenTheCaptureNeverAnswers) {
    timing_.quit_wait = 200ms;
    recording(zoom_);
    qov::log::Capture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(core_->handle(se::input::Quit{}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(log.contains("quitting before the recording was saved"));
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Finalizing{dir_ / "Planning 1.partial.mp4"}));
    EXPECT_TRUE(flags_->quit_done.load());
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 1);
}

TEST_F(Orchestrator, MayExitAsksTheRunningOrchestrator) {
    se::Registry registry;
    EXPECT_TRUE(se::may_exit(registry));  // nothing registered

    timing_.quit_wait = 100ms;
    recording(zoom_);
    ASSERT_TRUE(registry.claim());
    registry.set(std::make_unique<se::Running>(*inputs_, flags_));
    EXPECT_FALSE(se::may_exit(registry));
    EXPECT_TRUE(flags_->quit_requested.load());
    EXPECT_EQ(core_->receive_until(std::chrono::steady_clock::now() + 1s),
              se::Orchestrator::Next::Finished);
    EXPECT_TRUE(flags_->quit_done.load());

    EXPECT_TRUE(se::may_exit(registry));  // answered at once after the quit sequence
    EXPECT_FALSE(registry.claim());
}

TEST_F(Orchestrator, MayExitIsTrueOnceTheOrchestratorHasGone) {
    se::Registry registry;
    make();
    ASSERT_TRUE(registry.claim());
    registry.set(std::make_unique<se::Running>(*inputs_, flags_));
    core_.reset();  // its thread ended without a quit
    EXPECT_TRUE(se::may_exit(registry));
}

TEST_F(Orchestrator, AnUpdateWaitsUntilTheRecorderIsIdleAndNobodyIsBusy) {
    clock_->advance(-5min);  // 09:56: watching
    store_meetings({zoom_});
    auto& core = make();
    se::Registry registry;
    ASSERT_TRUE(registry.claim());
    registry.set(std::make_unique<se::Running>(*inputs_, flags_));
    // The shell's exit processing asks may_exit before it lets the relaunch through.
    std::optional<bool> exit_allowed;
    shell_->on_restart([&] { exit_allowed = se::may_exit(registry); });

    int installs = 0;
    EXPECT_FALSE(core.handle(se::input::UpdateReady{update("1.4.0", installs)}));
    ASSERT_TRUE(core.pass());
    EXPECT_EQ(installs, 0);  // watching

    clock_->advance(20min);  // missed: idle
    shell_->set_main_open(true);
    ASSERT_TRUE(core.pass());
    shell_->set_main_open(false);
    status_->update([](qov::Status& s) { s.account = qov::Account::SigningIn; });
    ASSERT_TRUE(core.pass());
    EXPECT_EQ(installs, 0);

    status_->update([](qov::Status& s) { s.account = qov::Account::SignedIn; });
    qov::log::Capture log;
    EXPECT_FALSE(core.pass());  // relaunching
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(shell_->restarts(), 1);
    EXPECT_EQ(exit_allowed, std::optional<bool>(true));
    EXPECT_TRUE(log.contains("update installed"));
    EXPECT_TRUE(log.contains("relaunching into the update"));
}

TEST_F(Orchestrator, AQuitRequestHoldsTheUpdateBack) {
    auto& core = make();
    int installs = 0;
    core.handle(se::input::UpdateReady{update("1.4.0", installs)});
    flags_->quit_requested.store(true);
    EXPECT_TRUE(core.pass());
    EXPECT_EQ(installs, 0);
}

TEST_F(Orchestrator, AFailedInstallDropsTheUpdate) {
    auto& core = make();
    int installs = 0;
    qov::log::Capture log;
    core.handle(se::input::UpdateReady{
        update("1.4.0", installs, std::unexpected(qov::Message{"bad signature"}))});
    EXPECT_TRUE(core.pass());
    EXPECT_TRUE(core.pass());
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(log.contains("could not install the update"));
    EXPECT_TRUE(log.contains("bad signature"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(core.updating()));
    EXPECT_EQ(shell_->restarts(), 0);
}

TEST_F(Orchestrator, AnInstalledUpdateWaitsForItsRelaunchAndIgnoresNewerOnes) {
    auto& core = make();
    int installs = 0;
    int newer = 0;
    // The window opens while the update installs, so the relaunch must wait.
    core.handle(se::input::UpdateReady{
        update("1.4.0", installs, {}, [&] { shell_->set_main_open(true); })});
    EXPECT_TRUE(core.pass());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(shell_->restarts(), 0);

    core.handle(se::input::UpdateReady{update("1.5.0", newer)});
    shell_->set_main_open(false);
    shell_->set_accept_restart(false);
    EXPECT_FALSE(core.pass());
    EXPECT_EQ(newer, 0);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(shell_->restarts(), 1);
    EXPECT_EQ(shell_->direct_restarts(), 1);  // the shell refused: restarted directly
}

TEST_F(Orchestrator, AFinishedRecordingWhoseSaveFailedIsSavedOnALaterPass) {
    recording(zoom_);
    for (const char* when : {"INSERT", "UPDATE"}) {
        auto made = check_->connection().exec(
            std::string("CREATE TRIGGER refuse_saved_") + when + " BEFORE " + when +
            " ON sessions WHEN json_extract(NEW.state, '$.kind') = 'Saved' "
            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
        ASSERT_TRUE(made) << made.error().display();
    }
    core_->handle(se::input::StopRecording{qov::SessionOrigin{zoom_}.id()});
    const auto file = recording_file("Planning 1.mp4");
    qov::log::Capture log;
    report(zoom_, ev::CaptureFinished{file});

    EXPECT_TRUE(log.contains("could not save the session"));
    EXPECT_EQ(shell_->count("recordings-changed"), 0);
    EXPECT_EQ(core_->scheduler().sessions()[0].state, qov::SessionState(ss::Saved{file}));
    EXPECT_TRUE(std::holds_alternative<ss::Finalizing>(*stored(zoom_)));

    clock_->advance(1s);
    core_->pass();  // still refused: kept
    EXPECT_EQ(shell_->count("recordings-changed"), 0);

    ASSERT_TRUE(check_->connection().exec(
        "DROP TRIGGER refuse_saved_INSERT; DROP TRIGGER refuse_saved_UPDATE"));
    clock_->advance(1s);
    core_->pass();
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Saved{file}));
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
    const auto recordings = check_->recordings();
    ASSERT_TRUE(recordings);
    ASSERT_EQ(recordings->size(), 1u);
    EXPECT_EQ((*recordings)[0].file, file);
    EXPECT_TRUE(*check_->job((*recordings)[0].id));

    clock_->advance(1s);
    core_->pass();
    EXPECT_EQ(shell_->count("recordings-changed"), 1);  // saved once
}

TEST_F(Orchestrator, RecoveryFailsTheUnscheduledCaptureThePreviousRunCutOff) {
    const qov::SessionOrigin huddle{qov::Unscheduled{
        "Slack huddle 08:30", at("2025-03-03T08:30:00Z"), qov::meeting::Platform::Slack}};
    const auto file = recording_file("Slack huddle 08-30 1.partial.mp4");
    ASSERT_TRUE(check_->save_session_at(huddle, ss::Recording{at("2025-03-03T08:30:00Z"), file},
                                        at("2025-03-03T08:30:00Z")));

    make().recover();
    const auto sessions = check_->sessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ((*sessions)[0].state,
              qov::SessionState(ss::Failed{
                  std::string(qov::scheduler::kQuitBeforeSaved), file, {}, qov::StopCause::Crash}));
    EXPECT_EQ(shell_->count("recordings-changed"), 1);
}

TEST_F(Orchestrator, UnreadableStopHoldsStartWithNone) {
    ASSERT_TRUE(check_->connection().exec(
        "INSERT INTO settings (key, value) VALUES ('holds', '[{\"platform\":1}]')"));
    qov::log::Capture log;
    make();
    EXPECT_TRUE(log.contains("could not read the stop holds"));
    EXPECT_TRUE(core_->scheduler().holds().empty());
}

TEST_F(Orchestrator, AFailedSnapshotLeavesTheRestoredHoldsForALaterPass) {
    const qov::Hold meet{qov::meeting::Platform::Meet,
                         *qov::JoinUrl::parse("https://meet.google.com/abc-defg-hij"),
                         at("2025-03-03T11:00:00Z")};
    ASSERT_TRUE(check_->save_holds({meet}));
    auto& core = make();
    qov::log::Capture log;
    platform_->fail_next(Call::Snapshot, "the main thread did not take the request");
    core.pass();
    EXPECT_TRUE(log.contains("no detection snapshot"));
    EXPECT_TRUE(log.contains("the main thread did not take the request"));
    // No detector step: the hold is neither settled nor rewritten.
    EXPECT_EQ(core.scheduler().holds(), std::vector<qov::Hold>{meet});

    // A readable snapshot with nobody on the microphone reports Meet absent.
    clock_->advance(1s);
    core.pass();
    EXPECT_TRUE(core.scheduler().holds().empty());
    const auto holds = check_->holds();
    ASSERT_TRUE(holds);
    EXPECT_TRUE(holds->empty());
}

TEST_F(Orchestrator, UnreadableMeetingsKeepTheSessionsAndTheTickGoesOn) {
    clock_->advance(-5min);  // 09:56: watching
    store_meetings({zoom_});
    auto& core = make();
    core.pass();
    ASSERT_EQ(stored(zoom_), qov::SessionState(ss::Watching{}));

    ASSERT_TRUE(check_->connection().exec("ALTER TABLE meetings RENAME TO meetings_gone"));
    qov::log::Capture log;
    clock_->advance(20min);  // 10:16: the window has closed
    core.pass();
    EXPECT_TRUE(log.contains("could not read meetings"));
    ASSERT_EQ(core.scheduler().sessions().size(), 1u);
    EXPECT_EQ(core.scheduler().sessions()[0].state, qov::SessionState(ss::Missed{}));
}

TEST_F(Orchestrator, ANewWatchWindowIsAppliedAtOnceAndPublished) {
    clock_->advance(-5min);  // 09:56: watching with 5 minutes before the start
    store_meetings({zoom_});
    auto& core = make();
    core.pass();
    ASSERT_EQ(stored(zoom_), qov::SessionState(ss::Watching{}));

    EXPECT_FALSE(core.handle(se::input::SetWindow{window(2, 15)}));
    EXPECT_EQ(stored(zoom_), qov::SessionState(ss::Scheduled{}));
    EXPECT_EQ(core.pass(), std::optional<std::chrono::nanoseconds>(30s));
    EXPECT_EQ(status_->snapshot().watch_window, (qov::WatchWindowMinutes{2, 15}));
    EXPECT_NE(
        shell_->payloads("status").back().find(R"("watchWindow":{"before":2,"afterStart":15})"),
        std::string::npos);
}

// --- the threads ---

class Started : public Orchestrator {
  protected:
    se::Context threaded() {
        auto c = context();
        c.clock = qov::sessions::system_clock();
        return c;
    }
};

TEST_F(Started, TheLoopQuitsWhenAskedAndThenLetsTheExitThrough) {
    se::Registry registry;
    ASSERT_TRUE(se::start(threaded(), open(), window(), false, dir_, registry));
    ASSERT_NE(registry.get(), nullptr);
    EXPECT_FALSE(se::may_exit(registry));
    registry.get()->join();
    EXPECT_EQ(platform_->calls(Call::FinishTermination), 1);
    EXPECT_TRUE(se::may_exit(registry));
}

TEST_F(Started, ASecondStartIsRefusedBeforeItStartsAnything) {
    se::Registry registry;
    ASSERT_TRUE(se::start(threaded(), open(), window(), false, dir_, registry));

    // A second recorder would watch Slack at once and take snapshots through its platform.
    auto other = std::make_shared<Platform>();
    auto second = threaded();
    second.platform = other;
    qov::log::Capture log;
    const auto refused = se::start(std::move(second), open(), window(), true, dir_, registry);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the session orchestrator is already running");
    EXPECT_TRUE(log.contains("the session orchestrator is already running"));
    // Nothing kept the refused start's platform, so no thread of it can take a snapshot later.
    ASSERT_EQ(other.use_count(), 1);
    EXPECT_EQ(other->calls(Call::Snapshot), 0);

    EXPECT_FALSE(se::may_exit(registry));
    registry.get()->join();
}

}  // namespace
