// The run loop's exit decisions, and the whole quit while a recording is being saved: a real
// orchestrator over the scripted platform, with the bridge's quit guard on a GLib main loop.
#include "app/quit.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "QovmarkMac/host/linux/quit_signals.h"
#include "QovmarkMac/quit_guard.h"
#include "bridge/macos.h"
#include "core/sync.h"
#include "store/store.h"
#include "testing/engine_support.h"
#include "testing/glib_loop.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace se = qov::sessions;
using qov::quit::Decision;
using qov::quit::on_exit_requested;

namespace {

struct Registered {
    se::Registry registry;
    std::optional<qov::Receiver<se::Input>> inputs;
    std::shared_ptr<se::Flags> flags = std::make_shared<se::Flags>();

    void start() {
        auto [tx, rx] = qov::channel<se::Input>();
        inputs.emplace(std::move(rx));
        ASSERT_TRUE(registry.claim());
        registry.set(std::make_unique<se::Running>(std::move(tx), flags));
    }
};

TEST(ExitDecision, ClosingTheLastWindowNeverEndsTheProgram) {
    Registered r;
    EXPECT_EQ(on_exit_requested(std::nullopt, r.registry), Decision::Stay);
    r.start();
    EXPECT_EQ(on_exit_requested(std::nullopt, r.registry), Decision::Stay);
    EXPECT_FALSE(r.flags->quit_requested.load());
    EXPECT_FALSE(r.inputs->try_recv());
}

TEST(ExitDecision, WithoutAnOrchestratorTheExitGoesThrough) {
    se::Registry none;
    EXPECT_EQ(on_exit_requested(0, none), Decision::Exit);
}

TEST(ExitDecision, TheOrchestratorIsToldToQuitAndTheExitWaitsForIt) {
    Registered r;
    r.start();
    EXPECT_EQ(on_exit_requested(0, r.registry), Decision::Stay);
    EXPECT_TRUE(r.flags->quit_requested.load());
    auto sent = r.inputs->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<se::input::Quit>(*sent));

    // A second Quit before the orchestrator finished is held the same way.
    EXPECT_EQ(on_exit_requested(0, r.registry), Decision::Stay);
    // Once it finished, the exit it asks for goes through, as does any later one.
    r.flags->quit_done = true;
    EXPECT_EQ(on_exit_requested(0, r.registry), Decision::Exit);
    EXPECT_EQ(on_exit_requested(0, r.registry), Decision::Exit);
}

TEST(ExitDecision, AnOrchestratorThatIsGoneCannotHoldTheExit) {
    Registered r;
    r.start();
    r.inputs.reset();  // its queue is closed
    EXPECT_EQ(on_exit_requested(0, r.registry), Decision::Exit);
    EXPECT_TRUE(r.flags->quit_requested.load());
}

// The scripted platform records captures; quitting goes through the bridge, which owns the
// native quit guard.
class GuardedPlatform : public qov::testing::ScriptedPlatform {
  public:
    explicit GuardedPlatform(qov::bridge::MacOs& bridge) : bridge_(bridge) {}
    void guard_termination(std::function<bool()> may_exit,
                           std::function<void()> fallback) override {
        bridge_.guard_termination(std::move(may_exit), std::move(fallback));
    }
    void finish_termination() override {
        finished_at_save = saved && saved();
        bridge_.finish_termination();
    }
    std::function<bool()> saved;
    std::atomic<bool> finished_at_save{false};

  private:
    qov::bridge::MacOs& bridge_;
};

// The registry and the question stay for the process, as the program's do.
se::Registry g_registry;

TEST(QuitWhileSaving, TheSystemsQuitIsHeldUntilTheRecordingIsSavedThenTheProgramEnds) {
    qov::testing::TempDir temp{"qov-quit"};
    const auto database = temp.path / "qovmark.sqlite";
    auto main = std::make_shared<QovmarkMac::host::GlibMainThread>();
    std::atomic<int> ended{0};
    std::vector<int> exits;
    QovmarkMac::useTerminationHost(std::make_shared<QovmarkMac::host::QuitSignals>(
        [&] { ++ended; }, std::make_unique<QovmarkMac::host::LogindInhibitor>(
                              "unix:path=/nonexistent/qovmark-system-bus")));
    qov::bridge::MacOs bridge(
        {main, [&](int code) { exits.push_back(code); }, nullptr, nullptr, temp.path});
    auto platform = std::make_shared<GuardedPlatform>(bridge);
    platform->write_files(true);
    platform->delay(qov::testing::ScriptedPlatform::Call::CaptureStop, 700ms);
    platform->script({qov::testing::zoom_snapshot(true)});

    // A Zoom meeting that started a minute ago, joined: the orchestrator starts recording.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto m = qov::testing::meeting("q1", now - 1min, "Quarterly");
    {
        auto store = qov::Store::open(database);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->upsert_meetings(qov::sync_range(now), {m}));
    }
    auto store = qov::Store::open(database);
    ASSERT_TRUE(store);
    auto [wake, wake_rx] = qov::channel<qov::shell::MenuWake>();
    auto shell = std::make_shared<qov::testing::FakeShell>();
    qov::StatusHandle status(shell, qov::Status{}, std::move(wake));
    auto gate = std::make_shared<qov::WorkGate>([] {});
    ASSERT_TRUE(se::start(se::Context{shell, platform, status, gate, se::system_clock(), {}},
                          std::move(*store), *qov::WatchWindow::try_from({5, 15}), false, temp.path,
                          g_registry));
    ASSERT_TRUE(qov::testing::waitFor([&] { return !platform->running().empty(); }));

    auto check = qov::Store::open(database);
    ASSERT_TRUE(check);
    platform->saved = [&] {
        auto state = check->session(m.id);
        return state && *state && std::holds_alternative<qov::session_state::Saved>(**state);
    };
    platform->guard_termination([] { return se::may_exit(g_registry); }, [] { FAIL(); });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(qov::testing::iterate_until(
        [&] { return g_registry.get()->flags().quit_requested.load(); }));
    // While the recording is saved, the menu's Quit is held as well.
    EXPECT_EQ(on_exit_requested(0, g_registry), Decision::Stay);
    EXPECT_EQ(ended, 0);

    ASSERT_TRUE(qov::testing::iterate_until([&] { return ended == 1; }));
    EXPECT_TRUE(platform->finished_at_save);
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(on_exit_requested(0, g_registry), Decision::Exit);
    g_registry.get()->join();

    main->close();
    QovmarkMac::useTerminationHost(nullptr);
}

}  // namespace
