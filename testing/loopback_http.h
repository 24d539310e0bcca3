#pragma once
// Starts a test's fake HTTP server (cpp-httplib) on 127.0.0.1: the one way fixtures bring theirs
// up, waiting until it listens rather than spinning.
// In a header, like the other helpers that report to GoogleTest: a shared qov_testing holding
// GoogleTest's objects would give each test two copies of its globals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/thread.h"
#include "testing/wait.h"

namespace qov::testing {

// Binds `server`, its routes set, to a free port on 127.0.0.1 and listens on `thread` until the
// server is stopped. Answers the port once it listens; 0, with the test failed, when it does not.
inline int listenOnLoopback(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        ADD_FAILURE() << "the fake server cannot bind to 127.0.0.1";
        return 0;
    }
    thread = qov::start_thread_or_throw("qov-test-http", [&server] { server.listen_after_bind(); });
    if (!waitFor([&server] { return server.is_running(); })) {
        ADD_FAILURE() << "the fake server on 127.0.0.1 did not start";
        return 0;
    }
    return port;
}

}  // namespace qov::testing
