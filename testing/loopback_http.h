#pragma once
// Starts a test's fake HTTP server (cpp-httplib) on 127.0.0.1: the one way fixtures bring theirs
// up, waiting until it listens rather than spinning.
#include <thread>

namespace httplib {
class Server;
}

namespace qov::testing {

// Binds `server`, its routes set, to a free port on 127.0.0.1 and listens on `thread` until the
// server is stopped. Answers the port once it listens; 0, with the test failed, when it does not.
int listenOnLoopback(httplib::Server& server, std::thread& thread);

}  // namespace qov::testing
