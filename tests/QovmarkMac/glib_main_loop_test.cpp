// The main-thread poster over GLib and the quit guard's signal sources, on the test's own
// (default) main context.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "QovmarkMac/host/linux/quit_signals.h"
#include "QovmarkMac/quit_guard.h"
#include "base/thread.h"
#include "testing/glib_loop.h"

using namespace std::chrono_literals;
using QovmarkMac::host::GlibMainThread;

namespace {

using qov::testing::iterate_until;

TEST(GlibMainThread, PostsFromOtherThreadsRunOnlyOnTheMainThread) {
    GlibMainThread main;
    std::promise<pid_t> ranOn;
    auto answer = ranOn.get_future();
    // Nobody runs the loop while this posts: the task must still not run on the poster.
    qov::start_thread_or_throw("qov-test", [&] {
        ASSERT_TRUE(main.post([&ranOn] { ranOn.set_value(gettid()); }));
    }).join();
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(iterate_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), getpid());
}

TEST(GlibMainThread, FromTheMainThreadATaskMayRunAtOnce) {
    GlibMainThread main;
    int ran = 0;
    ASSERT_TRUE(main.post([&] { ++ran; }));
    ASSERT_TRUE(iterate_until([&] { return ran == 1; }));
}

TEST(GlibMainThread, ClosingDropsQueuedTasksAndRefusesLaterOnes) {
    GlibMainThread main;
    std::promise<int> reply;
    auto answer = reply.get_future();
    qov::start_thread_or_throw("qov-test", [&] {
        ASSERT_TRUE(main.post([reply = std::move(reply)]() mutable { reply.set_value(1); }));
    }).join();
    main.close();
    EXPECT_THROW(answer.get(), std::future_error);
    EXPECT_FALSE(main.post([] {}));
    g_main_context_iteration(nullptr, FALSE);  // the source it left finds nothing
}

bool g_mayQuit = true;
bool mayQuit() {
    return g_mayQuit;
}

TEST(QuitSignals, SigtermIsAskedOnTheMainLoopAndHeldUntilTheReply) {
    QovmarkMac::LogRecorder log;
    int quits = 0;
    // No system bus at this address: holding shutdown is skipped, with one line.
    auto host = std::make_shared<QovmarkMac::host::QuitSignals>(
        [&] { ++quits; }, std::make_unique<QovmarkMac::host::LogindInhibitor>(
                              "unix:path=/nonexistent/qovmark-system-bus"));
    QovmarkMac::useTerminationHost(host);
    ASSERT_TRUE(QovmarkMac::guardTermination(mayQuit));
    EXPECT_TRUE(log.contains("app info: Quit guard installed on SIGTERM, SIGINT and SIGHUP"));
    EXPECT_TRUE(log.contains("app info: No system bus, so shutdown and sleep will not wait"));

    g_mayQuit = false;
    ASSERT_EQ(raise(SIGTERM), 0);
    // Held: the process goes on, and the reply lets the quit through.
    bool replied = false;
    ASSERT_TRUE(
        iterate_until([&] { return replied = replied || QovmarkMac::replyTermination(true); }));
    EXPECT_EQ(quits, 1);

    g_mayQuit = true;
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_TRUE(iterate_until([&] { return quits == 2; }));
    EXPECT_FALSE(QovmarkMac::replyTermination(true));
    QovmarkMac::useTerminationHost(nullptr);
}

}  // namespace
