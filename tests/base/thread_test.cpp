// A started thread carries its name, and whatever its body lets escape is logged with that name
// instead of ending the process.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>

#include "base/log.h"

namespace {

std::string own_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Thread, RunsTheBodyOnAThreadNamedAsAsked) {
    struct Case {
        std::string asked;
        std::string seen;  // the kernel keeps 15 bytes
    } cases[] = {{"qov-pipeline", "qov-pipeline"},
                 {"qov-fifteen-chr", "qov-fifteen-chr"},
                 {"qov-a-much-longer-name", "qov-a-much-long"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        std::string seen;
        auto thread = qov::start_thread(c.asked, [&] { seen = own_name(); });
        ASSERT_TRUE(thread) << thread.error().display();
        thread->join();
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(Thread, WhatTheBodyThrowsIsLoggedWithTheThreadsNameAndEndsOnlyThatThread) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string error;
    } cases[] = {
        {"qov-library", [] { throw std::runtime_error("the library gave up"); },
         "error=\"the library gave up\""},
        {"qov-odd", [] { throw 42; }, "error=\"unknown exception\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qov::log::Capture log;
        auto thread = qov::start_thread(c.name, c.body);
        ASSERT_TRUE(thread);
        thread->join();
        EXPECT_TRUE(log.contains("a thread ended on an exception"))
            << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("thread=\"" + std::string(c.name) + "\""));
        EXPECT_TRUE(log.contains(c.error));
    }
}

// A stack larger than any default, so that the thread cannot have it by chance.
TEST(Thread, AThreadWithItsOwnStackRunsBeforeTheCallReturns) {
    constexpr std::size_t kStack = 24 * 1024 * 1024;
    std::size_t stack = 0;
    std::string name;
    ASSERT_TRUE(qov::run_with_stack("qov-stacked", kStack, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        name = own_name();
    }));
    EXPECT_GE(stack, kStack);
    EXPECT_EQ(name, "qov-stacked");

    qov::log::Capture log;
    EXPECT_TRUE(qov::run_with_stack("qov-throws", kStack, [] { throw std::runtime_error("x"); }));
    EXPECT_TRUE(log.contains("a thread ended on an exception")) << log.lines().size();
    const auto refused = qov::run_with_stack("qov-tiny", 1, [] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "qov-tiny");
}

TEST(Thread, ADetachedThreadRunsItsBody) {
    std::promise<std::string> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(qov::start_detached("qov-detached", [&ran] { ran.set_value(own_name()); }));
    EXPECT_EQ(done.get(), "qov-detached");
}

TEST(Thread, AFailedStartNamesTheThreadAndTheReason) {
    const qov::ThreadStartError error{
        "pipeline", std::make_error_code(std::errc::resource_unavailable_try_again)};
    EXPECT_EQ(error.display(),
              "could not start the pipeline thread: Resource temporarily unavailable");
}

}  // namespace
