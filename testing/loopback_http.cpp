#include "testing/loopback_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/wait.h"

namespace qov::testing {

int listenOnLoopback(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        ADD_FAILURE() << "the fake server cannot bind to 127.0.0.1";
        return 0;
    }
    thread = std::thread([&server] { server.listen_after_bind(); });
    if (!waitFor([&server] { return server.is_running(); })) {
        ADD_FAILURE() << "the fake server on 127.0.0.1 did not start";
        return 0;
    }
    return port;
}

}  // namespace qov::testing
