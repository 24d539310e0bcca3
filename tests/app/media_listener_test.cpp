// The media server on 127.0.0.1: the token, the Host check, and clients that stall or vanish.
#include "app/media_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "testing/app_context.h"
#include "testing/raw_http.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::at;
using qov::testing::connect_to;
using qov::testing::read_reply;
using qov::testing::send_text;
using qov::testing::waitFor;

class Listener : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = qov::meeting_page::MediaListener::start(app_.context->media_folders());
        ASSERT_TRUE(started) << started.error().display();
        listener_ = std::move(*started);
        origin_ = listener_->origin();
        port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
        host_ = origin_.substr(7);
        token_ = listener_->address_origin().substr(origin_.size() + 1);
    }

    std::string request(const std::string& path, const std::string& method = "GET",
                        const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
    }
    std::string video_path() const { return "/" + token_ + "/" + recording_.id.text() + "/video"; }

    qov::testing::RawReply ask(const std::string& text, bool head_only = false) {
        return qov::testing::ask(port_, text, head_only);
    }

    qov::testing::AppContext app_;
    qov::StoredRecording recording_ =
        app_.saved_recording("ev1", at("2025-03-02T09:00:00Z"), "0123456789");
    std::unique_ptr<qov::meeting_page::MediaListener> listener_;
    std::string origin_;
    std::string host_;
    std::string token_;
    std::uint16_t port_ = 0;
};

TEST_F(Listener, AddressesCarryTheListenersOriginAndAToken) {
    EXPECT_TRUE(origin_.starts_with("http://127.0.0.1:"));
    EXPECT_GT(port_, 0);
    // 256 random bits in base64url.
    EXPECT_EQ(token_.size(), 43u);
    auto other = qov::meeting_page::MediaListener::start(app_.context->media_folders());
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->address_origin().substr((*other)->origin().size()), "/" + token_);
}

TEST_F(Listener, ServesWithTheRightTokenAndHost) {
    auto reply = ask(request(video_path()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "0123456789");
    EXPECT_NE(reply.head.find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("Content-Length: 10\r\n"), std::string::npos);

    reply = ask(request(video_path(), "GET", "Range: bytes=-3\r\n"));
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "789");
    EXPECT_NE(reply.head.find("Content-Range: bytes 7-9/10\r\n"), std::string::npos);

    reply = ask(request(video_path(), "HEAD"), true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.head.find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_F(Listener, AWrongTokenOrHostLearnsNothing) {
    const std::string id = recording_.id.text();
    std::string flipped = token_;
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    for (const std::string& path : std::vector<std::string>{
             "/" + flipped + "/" + id + "/video", "/" + token_.substr(0, 42) + "/" + id + "/video",
             "/" + token_ + "x/" + id + "/video", "/" + id + "/video", "/" + token_,
             "/" + token_ + "/" + id + "/../../video", "/x/" + token_ + "/" + id + "/video"}) {
        auto reply = ask(request(path));
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.head.find("Content-Type"), std::string::npos) << path;
    }
    for (const std::string& host : std::vector<std::string>{
             "evil.example:" + std::to_string(port_), "localhost:" + std::to_string(port_),
             "127.0.0.1", "127.0.0.1:" + std::to_string(port_ + 1), ""}) {
        auto reply = ask("GET " + video_path() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(reply.status, 403) << host;
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(ask("GET " + video_path() + " HTTP/1.1\r\n\r\n").status, 403);
    // Whichever of two a check read, the other could be believed elsewhere.
    for (const std::string& hosts : {"Host: " + host_ + "\r\nHost: evil.example\r\n",
                                     "Host: evil.example\r\nHost: " + host_ + "\r\n"}) {
        EXPECT_EQ(ask("GET " + video_path() + " HTTP/1.1\r\n" + hosts + "\r\n").status, 400);
    }
}

TEST_F(Listener, KeepsTheConnectionForTheNextRange) {
    auto fd = connect_to(port_);
    send_text(fd, request(video_path(), "GET", "Range: bytes=0-3\r\n") +
                      request(video_path(), "GET", "Range: bytes=4-\r\n"));
    std::string leftover;
    auto first = read_reply(fd, false, &leftover);
    auto second = read_reply(fd, false, &leftover);
    EXPECT_EQ(first.body, "0123");
    EXPECT_EQ(second.body, "456789");
}

// The web engine's media source takes a partial answer's start plus its length for the size of
// the whole file: a capped answer would end a long recording there.
TEST_F(Listener, AnswersEveryRangeToItsEndAndALargeFileWhole) {
    const std::uint64_t size = (64 << 20) + (5 << 20);
    fs::resize_file(recording_.file, size);
    auto reply = ask(request(video_path(), "GET", "Range: bytes=1000-\r\n"), true);
    EXPECT_EQ(reply.status, 206);
    EXPECT_NE(reply.head.find("Content-Range: bytes 1000-" + std::to_string(size - 1) + "/" +
                              std::to_string(size) + "\r\n"),
              std::string::npos)
        << reply.head;
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(size - 1000) + "\r\n"),
              std::string::npos)
        << reply.head;

    reply = ask(request(video_path()), true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(size) + "\r\n"),
              std::string::npos)
        << reply.head;
}

TEST_F(Listener, AClientThatVanishesMidAnswerHoldsNothing) {
    fs::resize_file(recording_.file, 60 << 20);
    {
        auto fd = connect_to(port_);
        send_text(fd, request(video_path()));
        char some[1024];
        ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
        ::shutdown(fd.get(), SHUT_RDWR);
    }
    EXPECT_TRUE(waitFor([&] { return listener_->connections() == 0; }));
    EXPECT_EQ(ask(request(video_path(), "GET", "Range: bytes=0-3\r\n")).body, "0123");
}

TEST_F(Listener, ASlowClientBlocksNobody) {
    auto slow = connect_to(port_);
    send_text(slow, "GET " + video_path() + " HTTP/1.1\r\nHo");  // and nothing more
    fs::resize_file(recording_.file, 60 << 20);
    auto stalled = connect_to(port_);  // asks for a big answer and never reads it
    send_text(stalled, request(video_path()));
    EXPECT_TRUE(waitFor([&] { return listener_->connections() == 2; }));
    auto reply = ask(request(video_path(), "GET", "Range: bytes=0-3\r\n"));
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "0123");
}

TEST_F(Listener, HostileConnectionsWithoutTokenStarveNoRealRequest) {
    // Any local process can open these: each has sent a byte of a head and means to trickle on.
    std::vector<qov::Fd> hostile;
    for (int i = 0; i < 200; ++i) {
        hostile.push_back(connect_to(port_));
        send_text(hostile.back(), "G");
    }
    for (int i = 0; i < 10; ++i) {
        auto reply = ask(request(video_path(), "GET", "Range: bytes=0-3\r\n"));
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.body, "0123");
    }
}

// Local connections that pipeline requests without a token and never read the answers, beside
// real requests: none of these is cut for a newcomer, so each gets an answer, even if it is
// only that the server is busy.
TEST_F(Listener, APipelinedFloodLeavesNoRealRequestUnanswered) {
    std::string pipelined;
    while (pipelined.size() < 64 * 1024) pipelined += request("/no-token/x/video");
    std::atomic<bool> flooding = true;
    std::vector<std::thread> flood;
    for (int t = 0; t < 7; ++t) {
        flood.push_back(qov::start_thread_or_throw("qov-test-flood", [&] {
            // Ten connections each, kept open and fed more requests; one the listener closed is
            // made again.
            std::vector<qov::Fd> mine(10);
            while (flooding) {
                for (auto& fd : mine) {
                    if (!fd) fd = qov::testing::try_connect(port_);
                    if (fd &&
                        ::send(fd.get(), pipelined.data(), pipelined.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                        errno != EAGAIN && errno != EWOULDBLOCK)
                        fd.reset();
                }
                std::this_thread::sleep_for(5ms);
            }
        }));
    }
    std::mutex lock;
    std::vector<int> statuses;
    std::vector<std::thread> real;
    for (int t = 0; t < 5; ++t) {
        real.push_back(qov::start_thread_or_throw("qov-test-real", [&] {
            for (int i = 0; i < 7; ++i) {
                auto reply = ask(request(video_path(), "GET", "Range: bytes=0-3\r\n"));
                std::lock_guard held(lock);
                statuses.push_back(reply.status);
                if (reply.status == 206) {
                    EXPECT_EQ(reply.body, "0123");
                }
            }
        }));
    }
    for (auto& t : real) t.join();
    flooding = false;
    for (auto& t : flood) t.join();
    ASSERT_EQ(statuses.size(), 35u);
    for (const int status : statuses) EXPECT_TRUE(status == 206 || status == 503) << status;
    // Once the flood is gone, the listener serves as before.
    EXPECT_TRUE(waitFor(
        [&] { return ask(request(video_path(), "GET", "Range: bytes=0-3\r\n")).status == 206; }));
}

TEST_F(Listener, AFileThatShrinksMidAnswerEndsTheConnectionAndIsLogged) {
    qov::log::Capture log;
    const std::uint64_t size = 60 << 20;
    fs::resize_file(recording_.file, size);
    auto fd = connect_to(port_);
    send_text(fd, request(video_path()));
    char some[1024];
    ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
    fs::resize_file(recording_.file, 1 << 20);
    std::uint64_t total = 0;
    while (true) {
        char chunk[65536];
        const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        total += static_cast<std::uint64_t>(got);
    }
    EXPECT_LT(total, size);
    EXPECT_TRUE(waitFor([&] { return log.contains("could not read media"); }));
    EXPECT_TRUE(log.contains("recording=" + recording_.id.text()));
}

TEST(SameSecret, OnlyTheWholeSecretMatches) {
    using qov::meeting_page::same_secret;
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    EXPECT_FALSE(same_secret("", "abc"));
    EXPECT_FALSE(same_secret(std::string("ab\0", 3), "abc"));
}

}  // namespace
