/*
 * Tests qov::http::Client against a cpp-httplib server on 127.0.0.1. Each test builds its own
 * Server and registers handlers that copy what arrived into locals captured by reference. It then
 * drives get, get_bearer, post_form or send and checks the answer, or the error's text, timed_out
 * and answer_too_long fields. Handlers run on the server's thread, and the test reads their locals
 * only after the client call has returned. gzip_zeros builds the compressed bodies for the
 * size-cap test.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_http.h"
#include "testing/wait.h"

namespace qov::http {
namespace {

// A fake server on 127.0.0.1 at a free port, stopped when the test ends.
class Server {
  public:
    // The helper binds a port and runs server_ on thread_. Each test adds its handlers through
    // operator-> after construction and before its first client call.
    Server() { port_ = qov::testing::listenOnLoopback(server_, thread_); }
    ~Server() {
        // stop must come before join, because the server's thread only returns from listening once
        // the server is stopped; joining first would block forever.
        server_.stop();
        thread_.join();
    }
    httplib::Server& operator*() { return server_; }
    httplib::Server* operator->() { return &server_; }
    // path should start with "/" or be empty. AConnectionFailureIsAnErrorThatIsNotATimeOut passes
    // "" and strips the fixed prefix to recover the port.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, GetWithBearerSendsTheTokenAndReturnsStatusHeadersAndBody) {
    Server server;
    std::string authorization;
    server->Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
        authorization = req.get_header_value("Authorization");
        res.status = 203;
        res.set_header("Retry-After", "120");
        res.set_content("{\"items\":[]}", "application/json");
    });
    Client client;
    // A non-200 status such as 203 is still a successful answer. The header lookups below use
    // lower-case names against headers the server sent capitalised, so matching ignores case, and
    // an absent name gives nullopt.
    auto response = client.get_bearer(server.url("/events"), "tok-123");
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(authorization, "Bearer tok-123");
    EXPECT_EQ(response->status, 203);
    EXPECT_EQ(response->body, "{\"items\":[]}");
    EXPECT_EQ(response->header("retry-after"), "120");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("x-missing"), std::nullopt);
}

TEST(HttpClient, PostFormSendsTheBodyWithItsContentType) {
    Server server;
    std::string type, body;
    server->Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
        type = req.get_header_value("Content-Type");
        body = req.body;
        res.status = 400;
        res.set_content("{\"error\":\"invalid_grant\"}", "application/json");
    });
    Client client;
    // The form body must arrive byte for byte, with "%20" neither decoded nor encoded again.
    auto response = client.post_form(server.url("/token"), "grant_type=refresh_token&a=b%20c");
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(type, "application/x-www-form-urlencoded");
    EXPECT_EQ(body, "grant_type=refresh_token&a=b%20c");
    EXPECT_EQ(response->status, 400);  // any status is an answer
    EXPECT_EQ(response->body, "{\"error\":\"invalid_grant\"}");
}

TEST(HttpClient, RequestsWithABodyNeverFollowRedirectsButGetsDo) {
    Server server;
    int landed_posts = 0;
    server->Post("/upload", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/elsewhere");
    });
    server->Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        ++landed_posts;
        res.set_content("moved", "text/plain");
    });
    server->Get("/old", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/new");
    });
    server->Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("here", "text/plain");
    });
    Client client;
    auto posted = client.post_form(server.url("/upload"), "code=secret");
    ASSERT_TRUE(posted) << posted.error().text;
    // The 307 is returned as the answer itself: landed_posts staying 0 shows the POST was not
    // repeated at /elsewhere. The GET below, by contrast, follows its 302 to /new and ends with
    // that page's 200.
    EXPECT_EQ(posted->status, 307);
    EXPECT_EQ(landed_posts, 0);

    auto got = client.get(server.url("/old"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "here");
}

TEST(HttpClient, ARedirectToAnotherSchemeIsNotFollowed) {
    // Nothing may connect to where the redirect points; a listener that never accepts shows it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into address.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string elsewhere = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/pkg";
    Server server;
    server->Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://" + elsewhere);
    });
    server->Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "ftp://" + elsewhere);
    });
    for (const char* path : {"/to-https", "/to-ftp"}) {
        // A fresh Client for each path, so no state is carried from the first redirect to the
        // second. The request must fail, and the listener must have received no connection
        // attempt.
        EXPECT_FALSE(Client().get(server.url(path))) << path;
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << path;
    }
    ::close(listener);
}

TEST(HttpClient, TheTotalTimeOutBoundsTheBodyAndIsReportedAsATimeOut) {
    Server server;
    server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // The headers come at once; the body trickles for longer than the client waits.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            // offset counts the bytes sent so far, one per call. Every call after the first sleeps
            // 300 ms, and the provider stops once offset reaches 20, after 21 bytes. That is about
            // 20 × 300 ms = 6 s, well past the 500 ms limit, while the headers arrive at once.
            if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sink.write("x", 1);
            return offset < 20;
        });
    });
    Options options;
    options.total_timeout = std::chrono::milliseconds(500);
    Client client(options);
    auto response = client.get(server.url("/slow"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().timed_out);
    // A time-out must still carry a readable message, not just the flag.
    EXPECT_FALSE(response.error().text.empty());
}

TEST(HttpClient, AnAnswerThatStallsIsAbandonedLongBeforeTheTotalTimeOut) {
    Server server;
    std::atomic<bool> done{false};
    server->Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // One byte, then silence until the client has given up.
            if (offset > 0)
                qov::testing::waitFor([&] { return done.load(); }, std::chrono::seconds(10));
            sink.write("x", 1);
            // Returning true only at offset 0 means exactly one more call, which blocks until done
            // or 10 s.
            return offset == 0;
        });
    });
    Options options;
    options.total_timeout = std::chrono::seconds(60);
    options.stall_timeout = std::chrono::seconds(1);
    Client client(options);
    auto response = client.get(server.url("/stall"));
    // Releases the blocked provider so the server's thread can finish and ~Server's join does not
    // wait out the 10 s.
    done = true;
    ASSERT_FALSE(response);
    // The 1 s stall limit fires, not the 60 s total, and it is reported as a time-out.
    EXPECT_TRUE(response.error().timed_out);
}

TEST(HttpClient, AConnectionFailureIsAnErrorThatIsNotATimeOut) {
    int port = 0;
    {
        Server server;  // a port that was free a moment ago and is closed now
        port = std::stoi(server.url("").substr(std::string("http://127.0.0.1:").size()));
    }
    Client client;
    auto response = client.get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().timed_out);
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
    Server server;
    int requests = 0;
    server->Get("/", [&](const httplib::Request&, httplib::Response&) { ++requests; });
    Client client;
    // The token smuggles a second header. The client refuses it with this exact text, and requests
    // staying 0 shows nothing reached the handler.
    auto response = client.get_bearer(server.url("/"), "abc\r\nX-Injected: 1");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "a request header holds a line break");
    EXPECT_EQ(requests, 0);
}

TEST(HttpClient, AStreamedBodyIsSentWithItsLengthAndAReadErrorAbortsTheRequest) {
    Server server;
    std::string received, length;
    server->Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        length = req.get_header_value("Content-Length");
        res.set_content("ok", "text/plain");
    });
    const std::string payload(100'000, 'a');
    std::size_t offset = 0;
    Request request;
    request.method = "POST";
    request.url = server.url("/upload");
    request.headers = {{"Content-Type", "audio/ogg"}};
    // StreamedBody pairs a declared size with a reader. The reader fills the span it is given and
    // returns how many bytes it wrote. Here it copies from payload and advances offset, returning
    // 0 once all 100000 bytes are out. The declared size becomes the Content-Length the server
    // checks below.
    request.stream = StreamedBody{
        payload.size(), [&](std::span<char> out) -> std::expected<std::size_t, std::string> {
            std::size_t n = std::min(out.size(), payload.size() - offset);
            std::copy_n(payload.data() + offset, n, out.data());
            offset += n;
            return n;
        }};
    Client client;
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(received, payload);
    EXPECT_EQ(length, "100000");

    // request keeps its method, URL and headers; only the body is replaced, this time by a reader
    // that fails on its first call. Its message is wrapped in the prefix the test expects.
    request.stream =
        StreamedBody{10, [](std::span<char>) -> std::expected<std::size_t, std::string> {
                         return std::unexpected(std::string("disk gone"));
                     }};
    auto failed = client.send(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the request body could not be read: disk gone");
}

// `size` zero bytes in gzip framing, compressed a piece at a time so a large size costs little.
std::string gzip_zeros(std::size_t size) {
    z_stream z{};
    // windowBits 16 + 15 asks zlib for a gzip header and trailer with a 32 KiB window, which the
    // Content-Encoding: gzip header in the size-cap test needs.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    // One 1 MiB zero buffer is fed again for every piece. A 256 MiB body therefore takes 256
    // passes without 256 MiB of input memory.
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        // Only the last piece is deflated with Z_FINISH, which writes the gzip trailer and ends
        // the outer loop. A size of 0 makes one Z_FINISH pass over no input and yields an empty
        // gzip stream.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

TEST(HttpClient, AnAnswerPastItsCapIsAbortedAndReportedWhateverItsEncoding) {
    // kCap is 1 MiB (1048576 bytes). The client's own cap is set to it, and request_cap overrides
    // it per request.
    constexpr std::size_t kCap = 1 << 20;
    struct Case {
        const char* name;
        std::size_t decoded;  // bytes of body after decoding
        bool gzipped;
        std::optional<std::size_t> request_cap;  // none: the client's, kCap
        bool accepted;
    };
    // Worked cases: 1048576 bytes is accepted and 1048577 refused. A request cap of 1048577 lets
    // 1048577 through despite the client's cap. A cap of 999 refuses a 1000-byte body. For gzip
    // cases the cap applies to the decoded size, not the wire size.
    const std::vector<Case> cases = {
        {"exactly the cap", kCap, false, std::nullopt, true},
        {"one byte past the cap", kCap + 1, false, std::nullopt, false},
        {"the request's own cap wins", kCap + 1, false, kCap + 1, true},
        {"a smaller cap on the request", 1000, false, 999, false},
        {"compressed, decoding within the cap", kCap, true, std::nullopt, true},
        // About 250 KiB on the wire; read whole, it would take 256 MiB.
        {"compressed, inflating far past the cap", std::size_t{256} << 20, true, std::nullopt,
         false},
    };
    Server server;
    std::string served;
    bool gzipped = false;
    // served and gzipped are set by the loop before each send, and each send returns before the
    // loop changes them again.
    server->Get("/answer", [&](const httplib::Request&, httplib::Response& res) {
        // Not a type the server compresses itself: the encoding is exactly what the case says.
        if (gzipped) res.set_header("Content-Encoding", "gzip");
        res.set_content(served, "application/octet-stream");
    });
    Options options;
    options.max_body = kCap;
    Client client(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gzipped = c.gzipped;
        served = c.gzipped ? gzip_zeros(c.decoded) : std::string(c.decoded, '\0');
        Request request;
        request.url = server.url("/answer");
        request.max_body = c.request_cap;
        auto response = client.send(request);
        if (c.accepted) {
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->body.size(), c.decoded);
        } else {
            ASSERT_FALSE(response);
            // The message names the cap that applied: the request's own cap when set, otherwise
            // kCap.
            EXPECT_EQ(response.error().text, "the answer is larger than the " +
                                                 std::to_string(c.request_cap.value_or(kCap)) +
                                                 " bytes this request accepts");
            EXPECT_TRUE(response.error().answer_too_long);
            EXPECT_FALSE(response.error().timed_out);
        }
    }
    // The client above was built with an explicit cap, so this separately checks that default
    // Options use kDefaultMaxBody.
    EXPECT_EQ(Options{}.max_body, kDefaultMaxBody);
}

}  // namespace
}  // namespace qov::http
