#include "QovmarkMac/quit_guard.h"

#include <gtest/gtest.h>

#include "QovmarkMac/capture_log.h"
#include "testing/scripted_desktop.h"

using qov::testing::ScriptedTermination;

namespace {

bool g_guardMayQuit = true;
int g_asked = 0;
bool guardMayQuit() {
    ++g_asked;
    return g_guardMayQuit;
}

std::shared_ptr<ScriptedTermination> freshHost() {
    auto host = std::make_shared<ScriptedTermination>();
    QovmarkMac::useTerminationHost(host);
    g_guardMayQuit = true;
    g_asked = 0;
    return host;
}

TEST(QuitGuard, WithoutAHostItIsNotInstalled) {
    QovmarkMac::LogRecorder log;
    QovmarkMac::useTerminationHost(nullptr);
    EXPECT_FALSE(QovmarkMac::guardTermination(guardMayQuit));
    EXPECT_TRUE(log.contains("app error: Quit guard not installed: "));
    EXPECT_FALSE(QovmarkMac::replyTermination(true));
}

TEST(QuitGuard, InstalledOnceAndAFailedInstallAnswersFalse) {
    QovmarkMac::LogRecorder log;
    auto host = freshHost();
    EXPECT_TRUE(QovmarkMac::guardTermination(guardMayQuit));
    EXPECT_TRUE(QovmarkMac::guardTermination(guardMayQuit));
    EXPECT_EQ(host->installs, 1);
    EXPECT_TRUE(log.contains("app info: Quit guard installed on scripted requests"));

    auto broken = freshHost();
    broken->installFails = "no signal source";
    EXPECT_FALSE(QovmarkMac::guardTermination(guardMayQuit));
    EXPECT_TRUE(log.contains("app error: Quit guard not installed: no signal source"));
    broken->request();
    EXPECT_EQ(g_asked, 0);
}

TEST(QuitGuard, ARequestIsHeldUntilTheReply) {
    auto host = freshHost();
    ASSERT_TRUE(QovmarkMac::guardTermination(guardMayQuit));
    EXPECT_FALSE(QovmarkMac::replyTermination(true));  // nothing held

    g_guardMayQuit = false;
    host->request();
    EXPECT_EQ(host->terminations, 0);
    EXPECT_TRUE(host->holding);
    host->request();  // asked again, still held, shutdown held once
    EXPECT_EQ(g_asked, 2);
    EXPECT_EQ(host->holds, 1);

    EXPECT_TRUE(QovmarkMac::replyTermination(true));
    EXPECT_EQ(host->terminations, 1);
    EXPECT_FALSE(host->holding);
    EXPECT_FALSE(QovmarkMac::replyTermination(true));
    EXPECT_EQ(host->terminations, 1);
}

TEST(QuitGuard, RequestsGoThroughWhenMayQuitAndARefusedReplyCancels) {
    auto host = freshHost();
    ASSERT_TRUE(QovmarkMac::guardTermination(guardMayQuit));
    host->request();
    EXPECT_EQ(host->terminations, 1);
    EXPECT_EQ(host->holds, 0);

    g_guardMayQuit = false;
    host->request();
    EXPECT_TRUE(QovmarkMac::replyTermination(false));
    EXPECT_EQ(host->terminations, 1);
    EXPECT_FALSE(host->holding);

    // A later registration replaces the callback.
    ASSERT_TRUE(QovmarkMac::guardTermination(nullptr));
    host->request();
    EXPECT_EQ(host->terminations, 2);
}

}  // namespace
