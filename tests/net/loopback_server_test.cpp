// The loopback HTTP server: framing, refusals, the connection cap, and stopping.
#include "net/loopback_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

using qov::testing::connect_to;
using qov::testing::read_reply;
using qov::testing::send_text;
using qov::testing::waitFor;

// Fixture with one handler whose behaviour depends on the path. /throw throws, /hold blocks until
// released_, /last asks to close and records its sent callback, and /head-length declares a length
// with no body. Every answer echoes the path, the Host header and the authority in X- headers,
// with "body of <method>" as its body.
class LoopbackServer : public ::testing::Test {
  protected:
    void start(qov::loopback::Options options = {}) {
        auto server = qov::loopback::Server::start(
            [this](const qov::loopback::Request& request) {
                // Counted before any path check, so a /throw request is counted too.
                ++requests_;
                if (request.path() == "/throw") throw std::runtime_error("handler failed");
                if (request.path() == "/hold") {
                    // held_ lets a test see that a handler is inside /hold. It stays there until
                    // the test sets released_, keeping its connection busy.
                    ++held_;
                    waitFor([this] { return released_.load(); });
                }
                qov::loopback::Response response;
                response.headers = {{"X-Path", std::string(request.path())},
                                    {"X-Host", std::string(request.header("HOST").value_or("-"))},
                                    {"X-Authority", request.authority}};
                response.body = "body of " + request.method;
                if (request.path() == "/last") {
                    response.headers.emplace_back("Connection", "close");
                    // The callback receives nullopt once the answer has gone out, recorded as
                    // "sent", or an error message otherwise.
                    response.sent = [this](const std::optional<std::string>& error) {
                        sent_.push_back(error.value_or("sent"));
                    };
                }
                if (request.path() == "/head-length") {
                    // A length with no body, meant for the HEAD test, where the server must send
                    // the header but no body bytes.
                    response.headers.emplace_back("Content-Length", "1234");
                    response.body.clear();
                }
                return response;
            },
            options);
        ASSERT_TRUE(server) << server.error().display();
        server_ = std::move(*server);
    }
    qov::testing::RawReply ask(const std::string& text) {
        return qov::testing::ask(server_->port(), text);
    }

    // Read by tests only after connections() reaches 0, once the callback has run.
    std::vector<std::string> sent_;  // what /last's answers were told, on the server's thread
    std::atomic<int> requests_{0};
    std::atomic<int> held_{0};
    std::atomic<bool> released_{false};
    std::unique_ptr<qov::loopback::Server> server_;
};

TEST_F(LoopbackServer, AnswersWithItsBodyAndLength) {
    start();
    EXPECT_EQ(server_->authority(), "127.0.0.1:" + std::to_string(server_->port()));
    // The target "/a/b?x=1#f" reaches the handler as path "/a/b": query and fragment are left out
    // of path(). Content-Length 11 is the length of "body of GET".
    auto reply = ask("GET /a/b?x=1#f HTTP/1.1\r\nhost: here\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(reply.head.find("X-Path: /a/b\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("X-Host: here\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("X-Authority: " + server_->authority() + "\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(reply.body, "body of GET");
}

TEST_F(LoopbackServer, HeadAnswersCarryNoBody) {
    start();
    auto fd = connect_to(server_->port());
    // Two requests in one write. The HEAD answer must carry the declared 1234 but no body bytes,
    // otherwise the GET answer read next would start with those bytes.
    send_text(fd, "HEAD /head-length HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    std::string leftover;
    auto head = read_reply(fd, true, &leftover);
    EXPECT_NE(head.head.find("Content-Length: 1234\r\n"), std::string::npos);
    // The next answer follows at once: nothing of a body came between.
    auto next = read_reply(fd, false, &leftover);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "body of GET");
}

TEST_F(LoopbackServer, MalformedRequestsAreRefusedAndClosed) {
    start();
    // Each text breaks one rule in turn. A missing or unknown version, a target without "/", a
    // header line without a colon or with a space before it, a folded line, an extra request-line
    // word, a bad method character, a control byte and a Host header repeated in another case.
    // requests_ staying 0 shows that none reaches the handler.
    for (const std::string& text :
         {std::string("GET /x\r\n\r\n"), std::string("GET x HTTP/1.1\r\n\r\n"),
          std::string("GET /x HTTP/2\r\n\r\n"), std::string("GET /x HTTP/1.1\r\nNo colon\r\n\r\n"),
          std::string("GET /x HTTP/1.1\r\nName : v\r\n\r\n"),
          std::string("GET /x HTTP/1.1\r\nA: b\r\n folded\r\n\r\n"),
          std::string("GET /x y HTTP/1.1\r\n\r\n"), std::string("G(T /x HTTP/1.1\r\n\r\n"),
          std::string("GET /x HTTP/1.1\r\nA: b\x01\r\n\r\n"),
          std::string("GET /x HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n")}) {
        auto reply = ask(text);
        EXPECT_EQ(reply.status, 400) << text;
        EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
    }
    EXPECT_EQ(requests_, 0);
}

TEST(RequestLine, SplitsAtRunsOfWhiteSpaceAndTakesTheFirstTwoWords) {
    const struct {
        std::string_view line;
        std::optional<std::pair<std::string, std::string>> words;
    } cases[] = {
        {"GET /x HTTP/1.1\r", std::pair<std::string, std::string>{"GET", "/x"}},
        {"\tGET \t /x", std::pair<std::string, std::string>{"GET", "/x"}},
        {"POST x y z", std::pair<std::string, std::string>{"POST", "x"}},
        {"GET", std::nullopt},
        {" \t\r", std::nullopt},
        {"", std::nullopt},
        {"GET /caf\xe9", std::nullopt},
    };
    for (const auto& c : cases) {
        // parse_request_line only splits words: "POST x y z" gives POST and x, although the server
        // itself refuses a four-word request line. Fewer than two words, or a byte above 0x7F,
        // gives nullopt.
        auto request = qov::loopback::parse_request_line(c.line);
        ASSERT_EQ(request.has_value(), c.words.has_value()) << c.line;
        if (request) {
            EXPECT_EQ(request->method, c.words->first);
            EXPECT_EQ(request->target, c.words->second);
        }
    }
}

TEST_F(LoopbackServer, AnOverlongHeadIsRefused) {
    qov::loopback::Options options;
    options.max_head_bytes = 1024;
    start(options);
    // A head of about 4000 bytes against a 1024-byte cap is answered 431 without calling the
    // handler.
    auto reply = ask("GET /x HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n\r\n");
    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(requests_, 0);
}

TEST_F(LoopbackServer, AHandlerThatThrowsIsAServerError) {
    start();
    EXPECT_EQ(ask("GET /throw HTTP/1.1\r\n\r\n").status, 500);
    // A throwing handler costs only that request: the server keeps answering the next one.
    EXPECT_EQ(ask("GET /fine HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(LoopbackServer, ARequestWithABodyIsAnsweredThenClosed) {
    start();
    auto fd = connect_to(server_->port());
    send_text(fd, "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    auto reply = read_reply(fd);
    EXPECT_EQ(reply.body, "body of POST");
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
    char byte;
    // recv returning 0 is an orderly close, so no second request can be sent on this connection.
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);

    // HTTP/1.0 closes too.
    fd = connect_to(server_->port());
    send_text(fd, "GET /x HTTP/1.0\r\n\r\n");
    read_reply(fd);
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);
}

TEST_F(LoopbackServer, AHandlerCanEndTheConnectionAndLearnsItsAnswerWentOut) {
    start();
    auto fd = connect_to(server_->port());
    send_text(fd, "GET /last HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    auto reply = read_reply(fd);
    EXPECT_EQ(reply.body, "body of GET");
    // The handler's own header, once: the server adds no second one.
    const auto first = reply.head.find("Connection: close\r\n");
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first match finds no other "Connection" header.
    EXPECT_EQ(reply.head.find("Connection", first + 1), std::string::npos);
    // Closed after it: the second request is never read.
    char byte;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);
    // Only /last was handled; the pipelined /next was never read.
    EXPECT_EQ(requests_, 1);
    EXPECT_TRUE(waitFor([this] { return server_->connections() == 0; }));
    EXPECT_EQ(sent_, std::vector<std::string>{"sent"});
}

TEST_F(LoopbackServer, ConnectionsBeyondTheCapAreTurnedAwayWhenAllAreBusy) {
    qov::loopback::Options options;
    options.max_connections = 2;
    start(options);
    auto a = connect_to(server_->port());
    auto b = connect_to(server_->port());
    send_text(a, "GET /hold HTTP/1.1\r\n\r\n");
    send_text(b, "GET /hold HTTP/1.1\r\n\r\n");
    // Both slots of the cap of 2 are now held inside the handler, so the third connection is
    // turned away with 503.
    ASSERT_TRUE(waitFor([&] { return held_ == 2; }));
    EXPECT_EQ(ask("GET /x HTTP/1.1\r\n\r\n").status, 503);
    released_ = true;
    EXPECT_EQ(read_reply(a).status, 200);
    // The server takes the answered connection back just after its last byte leaves, so the
    // client may be a moment ahead of it.
    EXPECT_TRUE(waitFor([&] { return ask("GET /x HTTP/1.1\r\n\r\n").status == 200; }));
}

TEST_F(LoopbackServer, ClientsWithoutAHeadMakeRoomOldestFirst) {
    qov::loopback::Options options;
    options.max_connections = 4;
    options.max_waiting = 2;
    // With no quiet time required, any connection still without a full head may be cut for a
    // newcomer.
    options.quiet_before_cut = std::chrono::milliseconds(0);
    start(options);
    auto first = connect_to(server_->port());
    ASSERT_TRUE(waitFor([&] { return server_->connections() == 1; }));
    auto second = connect_to(server_->port());
    send_text(second, "GET /x HTTP/1.1\r\n");
    // Both first (silent) and second (half a head) are waiting, filling max_waiting of 2. The
    // newcomer from ask therefore cuts first, the oldest. second survives, completes its head and
    // is answered.
    ASSERT_TRUE(waitFor([&] { return server_->connections() == 2; }));
    auto reply = ask("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    char byte;
    EXPECT_EQ(::recv(first.get(), &byte, 1, 0), 0);
    send_text(second, "\r\n");
    EXPECT_EQ(read_reply(second).status, 200);
}

// A client sends its request right after it connects: until it has been silent for a while, a
// connection keeps its place, and a newcomer that finds no room is told so.
TEST_F(LoopbackServer, AConnectionJustMadeIsNotCutForANewcomer) {
    qov::loopback::Options options;
    options.max_connections = 2;
    options.max_waiting = 1;
    // Neither idle connection has been quiet for a minute, so neither may be cut. The newcomer
    // gets 503 and both originals are later served.
    options.quiet_before_cut = std::chrono::minutes(1);
    start(options);
    auto first = connect_to(server_->port());
    auto second = connect_to(server_->port());
    ASSERT_TRUE(waitFor([&] { return server_->connections() == 2; }));
    EXPECT_EQ(ask("GET /x HTTP/1.1\r\n\r\n").status, 503);
    send_text(first, "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(first).status, 200);
    send_text(second, "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(second).status, 200);
}

TEST_F(LoopbackServer, AHeadHasOneDeadlineHoweverSlowlyItComes) {
    qov::loopback::Options options;
    options.head_timeout = std::chrono::milliseconds(300);
    start(options);
    auto slow = connect_to(server_->port());
    // Each byte comes well within the time-out, the whole head well after it.
    const std::string head = "GET /x HTTP/1.1\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
    bool cut = false;
    for (char c : head) {
        // MSG_NOSIGNAL turns a send on a closed socket into a failure instead of SIGPIPE.
        if (::send(slow.get(), &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char byte;
        // With MSG_DONTWAIT, nothing to read gives -1, so only 0, a close by the server, counts as
        // cut.
        if (::recv(slow.get(), &byte, 1, MSG_DONTWAIT) == 0) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(requests_, 0);
    EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }));
}

TEST_F(LoopbackServer, FilesAreSentFromTheirSlice) {
    qov::testing::TempDir temp{"qov-loopback"};
    const auto path = temp.path / "data";
    std::ofstream(path) << "0123456789";
    auto server = qov::loopback::Server::start([&](const qov::loopback::Request&) {
        qov::loopback::Response response;
        // Offset 3, length 4 of "0123456789" gives the body "3456" and Content-Length 4. This test
        // runs its own server rather than the fixture's.
        response.file = qov::loopback::FileSlice{qov::Fd(::open(path.c_str(), O_RDONLY)), 3, 4, {}};
        return response;
    });
    ASSERT_TRUE(server);
    auto reply = qov::testing::ask((*server)->port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(reply.head.find("Content-Length: 4\r\n"), std::string::npos);
    EXPECT_EQ(reply.body, "3456");
}

TEST_F(LoopbackServer, StoppingCutsOpenConnectionsAndRefusesNewOnes) {
    start();
    auto idle = connect_to(server_->port());
    send_text(idle, "GET /x HTTP/1.1\r\n\r\n");
    read_reply(idle);  // kept alive, waiting for the next request
    ASSERT_TRUE(waitFor([&] { return server_->connections() == 1; }));
    const auto port = server_->port();
    server_->stop();
    // Checked straight after stop returns, with no waiting: the idle kept-alive connection must
    // already be gone.
    EXPECT_EQ(server_->connections(), 0u);
    char byte;
    EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
    // The listening port is closed too, so new connections are refused.
    EXPECT_FALSE(qov::testing::try_connect(port));
}

}  // namespace
