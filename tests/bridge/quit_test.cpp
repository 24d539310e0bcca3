// The whole quit path on the test's GLib main context: MacOs installs the guard, a SIGTERM
// arrives while a recording is being saved, and finish_termination lets it through.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "QovmarkMac/host/linux/quit_signals.h"
#include "QovmarkMac/quit_guard.h"
#include "base/thread.h"
#include "bridge/macos.h"
#include "testing/glib_loop.h"

using namespace std::chrono_literals;

namespace {

using qov::testing::iterate_until;

// The question stays registered for the process, so its state does too.
std::atomic<bool> g_saving{true};
std::atomic<int> g_asked{0};

TEST(Quit, ASigtermIsHeldWhileARecordingIsSavedAndFinishTerminationReleasesIt) {
    auto main = std::make_shared<QovmarkMac::host::GlibMainThread>();
    std::atomic<int> quits{0};
    std::vector<int> exits;
    QovmarkMac::useTerminationHost(std::make_shared<QovmarkMac::host::QuitSignals>(
        [&] { ++quits; }, std::make_unique<QovmarkMac::host::LogindInhibitor>(
                              "unix:path=/nonexistent/qovmark-system-bus")));
    qov::bridge::MacOs macos(
        {main, [&](int code) { exits.push_back(code); }, nullptr, nullptr, "/tmp"});
    int fallbacks = 0;
    auto question = [] {
        ++g_asked;
        return !g_saving;
    };
    macos.guard_termination(question, [&] { ++fallbacks; });
    macos.guard_termination(question, [&] { ++fallbacks; });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(iterate_until([] { return g_asked == 1; }));  // asked once: installed once
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(quits, 0);

    g_saving = false;
    qov::start_thread_or_throw("qov-caller", [&] {
        macos.finish_termination();
    }).join();  // from the orchestrator
    ASSERT_TRUE(iterate_until([&] { return quits == 1; }));
    EXPECT_TRUE(exits.empty());

    qov::start_thread_or_throw("qov-caller", [&] {
        macos.finish_termination();
    }).join();  // the menu's quit: none held
    ASSERT_TRUE(iterate_until([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector{0});
    EXPECT_EQ(fallbacks, 0);

    main->close();
    QovmarkMac::useTerminationHost(nullptr);
}

}  // namespace
