/*
 * These tests drive the Google sign-in flow of AuthHandle end to end against local fakes, and
 * check the result pages it serves. Each SignInTest runs an httplib server on loopback as the
 * token endpoint and records every form posted to it. A Browser object stands in for the opener
 * and records each URL it is sent. The tests read the redirect_uri port and the state from that
 * URL, then act as the browser by writing raw HTTP to the sign-in listener with talk or
 * queue_request. They then check the completion future, the account states reported through
 * on_change, the stored refresh token and the captured log lines.
 */
#include "google/signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "core/url.h"
#include "google/auth.h"
#include "google/oauth.h"
#include "testing/loopback_http.h"
#include "testing/memory_token_store.h"
#include "testing/raw_http.h"

namespace qov {
namespace {

using namespace std::chrono_literals;

// A query's name or value: "+" is a space, "%XX" a byte.
std::string percent_decode(std::string_view text) {
    // Plus signs become spaces before percent-decoding, so an encoded "%2B" still decodes to '+':
    // "a+b%2B" gives "a b+".
    std::string plus_as_space(text);
    std::ranges::replace(plus_as_space, '+', ' ');
    return url::percent_decode(plus_as_space);
}

// Splits "name=value&..." into a map of decoded pairs, skipping everything up to the first '?'.
// Text with no '?' is parsed whole, which is how the posted token forms are read.
std::map<std::string, std::string> query_of(std::string_view text) {
    if (auto q = text.find('?'); q != std::string_view::npos) text.remove_prefix(q + 1);
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        auto eq = pair.find('=');
        // A pair with no '=' maps to an empty value, and emplace keeps the first value when a name
        // repeats.
        out.emplace(percent_decode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
        // When there is no '&' left, the pair just stored was the last one.
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// Sends raw bytes on a new connection to the loopback listener and reads until it closes.
std::string talk(std::uint16_t port, const std::string& raw) {
    // Callers tell the outcomes apart by the returned text: "<no connection>" means the connect
    // failed, and "" means the listener closed without answering.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection failing is reported in the returned text rather than as a test failure, so
    // callers decide whether it matters.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. Sending stops on
        // the first error and the reply is still read.
        ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[4096];
    // recv returns 0 when the listener closes and -1 on a reset or error, and either ends the
    // read.
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

// A minimal browser request: request line, Host and Accept headers, and the blank line that ends
// the head.
std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// The fake browser: remembers each URL it is asked to open.
class Browser {
  public:
    // The URL is recorded and counted before the failure check, so an opener set to fail still
    // counts as opened and still wakes wait_for_url.
    std::expected<void, Message> open(const std::string& url) {
        std::lock_guard lock(mutex_);
        ++opened_;
        urls_.push_back(url);
        ready_.notify_all();
        // After fail() has been called, every open reports the error "no browser".
        if (fail_) return std::unexpected(Message{"no browser"});
        return {};
    }
    // The query of the n-th URL opened, waiting for it.
    std::map<std::string, std::string> wait_for_url(std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        // n is 1-based and counts URLs across every attempt on this Browser, so the second sign-in
        // waits for n = 2.
        ready_.wait_for(lock, 10s, [&] { return urls_.size() >= n; });
        // A wait that times out after 10s yields an empty map, which the tests catch with
        // ASSERT_FALSE(query.empty()) before calling at().
        return urls_.size() >= n ? query_of(urls_[n - 1]) : std::map<std::string, std::string>{};
    }
    int opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // This is set before load() in the tests, so the flag is already set before any open call
    // reads it.
    void fail() { fail_ = true; }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> urls_;
    int opened_ = 0;
    bool fail_ = false;
};

// Reads the listener's port from redirect_uri, which must be present because at() throws
// otherwise.
std::uint16_t port_of(const std::map<std::string, std::string>& query) {
    const std::string& uri = query.at("redirect_uri");
    return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
}

using FakeStore = qov::testing::MemoryTokenStore;

// A successful token answer carrying access and refresh tokens, a scope that includes the calendar
// scope, and an id_token made of three dot-separated parts. The payload part is base64url JSON
// whose hd claim matches the organisation_domain set in load(), and the first test expects
// work_account() to be true with it.
std::string good_tokens() {
    return std::string(R"({"access_token":"ya29.access","refresh_token":"1//new-refresh",)") +
           R"("expires_in":3599,"scope":"openid email )" + std::string(google::kCalendarScope) +
           R"(","id_token":")" + base64::encode_url("{}") + "." +
           base64::encode_url(R"({"exp":4000000000,"hd":"example.com"})") + R"(.sig"})";
}

// Each test gets a fresh token server, token store and Browser. forms_, token_answer_ and seen_
// are written on server or sign-in threads, so they are read only under mutex_.
class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every token request is recorded and answered with whatever token_answer_ holds at that
        // moment, so answer_tokens can change the reply between attempts.
        server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            forms_.push_back(req.body);
            res.set_content(token_answer_, "application/json");
        });
        // The listener thread goes into thread_, which TearDown joins.
        port_ = qov::testing::listenOnLoopback(server_, thread_);
        store_ = std::make_shared<FakeStore>();
    }
    void TearDown() override {
        // stop must come before join, because the server thread does not return while the server
        // is still listening.
        server_.stop();
        thread_.join();
    }

    // Builds an AuthHandle whose auth, token and events URLs all point at the fixture server. The
    // test settings for wait_ and start_thread_ are read at this call, so a test must set them
    // before calling load().
    AuthHandle load() {
        AuthConfig config;
        config.client = google::OAuthClient{"client-id", "client-secret"};
        config.organisation_domain = "example.com";
        config.sign_in.open_browser = [this](const std::string& url) { return browser_.open(url); };
        // The whole sign-in deadline; the time-out test shortens it to 700ms.
        config.sign_in.wait = wait_;
        // Per-connection read limit; the stray-request test's silent connection is expected to be
        // closed unanswered after it.
        config.sign_in.read_timeout = 300ms;
        // Empty unless a test replaces it; one test makes it return false to simulate a thread
        // that cannot start.
        config.sign_in.start_thread = start_thread_;
        // The "/events" path is passed to http_client but no handler for it is registered on the
        // server.
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        auto handle = AuthHandle::load(
            config, google::http_client({base + "/auth", base + "/token", base + "/events"}),
            store_);
        // The fixture keeps the copy the listener reads: a listener holding the handle itself
        // would keep the handle alive for ever.
        current_ = handle;
        // Records every account state in order, so a test can compare the whole sequence, for
        // example {SigningIn, SignedIn}.
        handle.on_change([this] {
            const Account account = current_->account();
            std::lock_guard lock(mutex_);
            seen_.push_back(account);
        });
        return handle;
    }

    // Starts a sign-in whose completion fulfils the returned future.
    std::future<bool> begin(AuthHandle& handle) {
        // The promise is shared because the completion callback may run on another thread after
        // begin returns. The callback holds its own reference to keep the promise alive.
        auto done = std::make_shared<std::promise<bool>>();
        auto future = done->get_future();
        // Success is a failure reason that is absent, so the future holds true on success and
        // false on any failure.
        handle.sign_in([done](std::optional<std::string> failure) { done->set_value(!failure); });
        return future;
    }
    // A 10s bound keeps a hung sign-in from hanging the test run.
    static bool finished(std::future<bool>& f) {
        return f.wait_for(10s) == std::future_status::ready;
    }

    std::vector<Account> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> forms() {
        std::lock_guard lock(mutex_);
        return forms_;
    }
    void answer_tokens(std::string body) {
        std::lock_guard lock(mutex_);
        token_answer_ = std::move(body);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> forms_;
    // Every test starts with the successful answer; answer_tokens replaces it.
    std::string token_answer_ = good_tokens();
    std::vector<Account> seen_;
    std::optional<AuthHandle> current_;
    Browser browser_;
    std::shared_ptr<FakeStore> store_;
    // The sign-in deadline passed to load(), long enough that only the time-out test reaches it.
    std::chrono::milliseconds wait_ = 10s;
    std::function<bool(std::function<void()>)> start_thread_;
};

// Covers the success path: a stray favicon request is answered 404 and the attempt keeps waiting.
// The redirect with the right state then gets the exact signed-in response, and the code is
// redeemed with the PKCE verifier. The account states, the stored refresh token and a log free of
// secrets are all checked.
TEST_F(SignInTest, AFullSignInProvesPossessionWithPkceAndShowsTheSignedInPage) {
    log::Capture capture;
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(handle.account(), Account::SigningIn);
    const auto port = port_of(query);

    // The browser's request for its page icon is a stray request.
    const std::string icon = talk(port, get("/favicon.ico"));
    // A 404 here shows the attempt kept waiting; the valid redirect sent next still finishes it.
    EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n")) << icon.substr(0, 40);

    // The code arrives as "4%2Fsecret-code", and the form check below expects it posted decoded as
    // "4/secret-code".
    const std::string page =
        talk(port, get("/?state=" + query.at("state") + "&code=4%2Fsecret-code&scope=x"));
    // The header block must match byte for byte, with Content-Length taken from page 0, the
    // signed-in page.
    EXPECT_TRUE(
        page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         "Content-Length: " +
                         std::to_string(google::page_response(0).body.size()) +
                         "\r\nConnection: close\r\n\r\n<!DOCTYPE html>"))
        << page.substr(0, 40);
    EXPECT_NE(page.find("Signed in."), std::string::npos);
    ASSERT_TRUE(finished(done));
    EXPECT_TRUE(done.get());

    ASSERT_EQ(forms().size(), 1u);
    // The posted body is a URL-encoded form with no '?', so query_of parses it whole.
    auto form = query_of(forms()[0]);
    EXPECT_EQ(form.at("grant_type"), "authorization_code");
    EXPECT_EQ(form.at("code"), "4/secret-code");
    EXPECT_EQ(form.at("redirect_uri"), query.at("redirect_uri"));
    EXPECT_EQ(form.at("client_secret"), "client-secret");
    // The challenge in the opened URL is the S256 digest of the verifier sent with the code.
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    // Ties the posted verifier to the challenge that was opened in the browser before the code
    // existed.
    EXPECT_EQ(google::code_challenge(form.at("code_verifier")), query.at("code_challenge"));

    EXPECT_EQ(handle.account(), Account::SignedIn);
    EXPECT_EQ(handle.work_account(), true);
    EXPECT_EQ(store_->current(), "1//new-refresh");
    EXPECT_EQ(seen(), (std::vector<Account>{Account::SigningIn, Account::SignedIn}));
    // No captured log line may hold the authorization code, the refresh token or the access token.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("secret-code"), std::string::npos) << line;
        EXPECT_EQ(line.find("new-refresh"), std::string::npos) << line;
        EXPECT_EQ(line.find("ya29"), std::string::npos) << line;
    }
}

// Requests that lack the right state, or cannot be parsed as a request line, must leave the
// attempt running. The valid redirect sent afterwards, with its words split by tabs, still signs
// in.
TEST_F(SignInTest, StraySilentAndMalformedRequestsDoNotEndTheWait) {
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    const auto port = port_of(query);

    // A state the attempt did not issue gets the "Nothing here." 404 page, and no code is redeemed
    // for it.
    const std::string wrong_state = talk(port, get("/?state=forged&code=abc"));
    EXPECT_TRUE(wrong_state.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_NE(wrong_state.find("Nothing here."), std::string::npos);
    // A wrong state with an error is stray too: the state is checked first.
    EXPECT_TRUE(talk(port, get("/?state=forged&error=access_denied"))
                    .starts_with("HTTP/1.1 404 Not Found\r\n"));
    // Only the request line is read, split at runs of white space; what cannot be read so is
    // closed without an answer (an empty answer), what can is a stray request here.
    const std::string line_of_8192 = "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1";
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, so 8192 - 14 filler bytes make the line exactly
    // 8192 bytes. With a bare LF this line is answered, while with CR LF the CR makes it 8193
    // bytes and it is dropped.
    ASSERT_EQ(line_of_8192.size(), 8192u);
    const struct {
        std::string sent;
        bool answered;
    } requests[] = {
        {"", false},                           // nothing, until the time-out
        {"GET /favicon.ico HTTP/1.1", false},  // no line feed yet
        {"GET\r\n\r\n", false},                // no target
        {"POST /?state=" + query.at("state") + "&code=abc HTTP/1.1\r\n\r\n", false},
        {"GET /caf\xe9 HTTP/1.1\r\n\r\n", false},  // not UTF-8
        {line_of_8192 + "\r\n\r\n", false},  // 8,193 bytes before the line feed, the CR with them
        {line_of_8192 + "\n\r\n", true},
        {"GET\t\t/favicon.ico\tHTTP/1.1\r\n\r\n", true},
        {"  GET /favicon.ico\n", true},  // no version, no headers
    };
    // Each row uses a fresh connection. Rows that are not answered must come back empty, meaning
    // closed, not answered with an error status.
    for (const auto& r : requests) {
        const std::string answer = talk(port, r.sent);
        if (r.answered)
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.sent.substr(0, 40);
        else
            EXPECT_EQ(answer, "") << r.sent.substr(0, 40);
    }
    // After all these rows the attempt must still be pending; a wait of 0s only checks for
    // readiness.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    // A line ended by CR LF, its words apart by tabs, is read as usual.
    const std::string page =
        talk(port, "GET\t/?code=abc&state=" + query.at("state") + "\tHTTP/1.1\r\n\r\n");
    // A valid redirect after all those connections must still get the success page.
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 40);
    ASSERT_TRUE(finished(done));
    EXPECT_TRUE(done.get());
}

// More connections than the listener serves at once, each sending part of a request line and
// stalling: the listener closes each one it will not serve without an answer (it tells none of
// them that it is busy), and the browser's redirect that comes among them still gets its page.
TEST_F(SignInTest, AFloodOfSlowConnectionsIsClosedUnansweredAndTheRedirectStillServed) {
    // The 200 connections are opened and left stalled before the redirect, so the redirect has to
    // get through while they are still held.
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    const auto port = port_of(query);
    // The connections are kept in the vector so that none closes from the client side while the
    // redirect is sent.
    std::vector<Fd> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(qov::testing::connect_to(port));
        // A refused one may already be closed: what it was sent does not matter then.
        (void)::send(flood.back().get(), "GET /?sta", 9, MSG_NOSIGNAL);
    }
    // The redirect must succeed even though it arrives on a new connection after the flood.
    const std::string page =
        talk(port, get("/?state=" + query.at("state") + "&code=4%2Fsecret-code"));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 40);
    EXPECT_NE(page.find("Signed in."), std::string::npos);
    ASSERT_TRUE(finished(done));
    EXPECT_TRUE(done.get());
    // Each flood connection gets one more byte and is read until it closes; any bytes received
    // would mean the listener answered it.
    for (const auto& fd : flood) {
        (void)::send(fd.get(), "t", 1, MSG_NOSIGNAL);
        std::string answer;
        char chunk[4096];
        for (ssize_t got; (got = ::recv(fd.get(), chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<std::size_t>(got));
        EXPECT_EQ(answer, "");
    }
}

TEST_F(SignInTest, NoValidRedirectBeforeTheDeadlineTimesOut) {
    // The deadline is short enough for the test to reach it, yet long enough for the stray request
    // to be answered before it.
    wait_ = 700ms;
    log::Capture capture;
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    // A request with the wrong state is answered 404 and does not end the attempt, which then ends
    // at the deadline.
    EXPECT_TRUE(talk(port_of(query), get("/?state=wrong&code=1"))
                    .starts_with("HTTP/1.1 404 Not Found\r\n"));
    ASSERT_TRUE(finished(done));
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(capture.contains("Google sign-in failed error=\"sign-in timed out\""));
    EXPECT_EQ(handle.account(), Account::SignedOut);
    EXPECT_EQ(seen(), (std::vector<Account>{Account::SigningIn, Account::SignedOut}));
    // Only the stray request reached the listener, and no code was exchanged.
    EXPECT_TRUE(forms().empty());
}

TEST_F(SignInTest, RefusedRedirectsEndTheAttemptWithTheirPages) {
    struct Case {
        std::string query;  // after the state
        std::string heading;
        std::string error;
    };
    // Each row is a redirect with the right state followed by the listed suffix. An error
    // parameter ends the attempt even when a code is present, and an empty or missing code counts
    // as having none. None of these rows reaches the token endpoint.
    const std::vector<Case> cases = {
        {"&error=access_denied", "Sign-in cancelled.", "Google sign-in was refused: access_denied"},
        {"&error=server_error&code=abc", "Sign-in did not finish.",
         "Google sign-in was refused: server_error"},
        {"&error=", "Sign-in did not finish.", "Google sign-in was refused: "},
        {"&code=", "Sign-in did not finish.", "redirect has no authorization code"},
        {"", "Sign-in did not finish.", "redirect has no authorization code"},
    };
    auto handle = load();
    // One handle is reused for all rows, so each row waits for the next URL the browser received.
    std::size_t attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        log::Capture capture;
        auto done = begin(handle);
        // The pre-increment makes the first row wait for URL 1 and the fifth for URL 5.
        auto query = browser_.wait_for_url(++attempt);
        ASSERT_FALSE(query.empty());
        const std::string page =
            talk(port_of(query), get("/?state=" + query.at("state") + c.query));
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_NE(page.find(c.heading), std::string::npos);
        ASSERT_TRUE(finished(done));
        EXPECT_FALSE(done.get());
        EXPECT_TRUE(capture.contains("Google sign-in failed error=\"" + c.error + "\""));
        EXPECT_EQ(handle.account(), Account::SignedOut);
    }
    EXPECT_TRUE(forms().empty());
}

TEST_F(SignInTest, ExchangeAndStoreFailuresShowDidNotFinish) {
    struct Case {
        std::string answer;
        bool store_fails;
        std::string error;
    };
    // The token answer is refused for an error field, a scope without calendar access or a missing
    // refresh token. The last two rows make the store fail, or pad the answer to just over
    // kMaxTokenAnswer, so the body is cut off before its end.
    const std::vector<Case> cases = {
        {R"({"error":"invalid_grant"})", false, "Google refused the token request: invalid_grant"},
        {R"({"access_token":"a","expires_in":10,"scope":"openid"})", false,
         "calendar access was not granted"},
        {R"({"access_token":"a","expires_in":10})", false, "Google sent no refresh token"},
        {good_tokens(), true, "keyring: locked"},
        // A token answer is a few KiB; one past its cap is not read to the end.
        {R"({"pad":")" + std::string(google::kMaxTokenAnswer, ' ') + R"("})", false,
         "the answer is larger than the 1048576 bytes this request accepts"},
    };
    // With a stored token the handle loads signed in, so each attempt starts as SigningInAgain and
    // must fall back to SignedIn.
    store_->token = "1//old";
    auto handle = load();
    std::size_t attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The token server sends this answer to the next exchange, and fail_store makes the fake
        // store refuse to save.
        answer_tokens(c.answer);
        store_->fail_store = c.store_fails;
        log::Capture capture;
        auto done = begin(handle);
        // The state is already SigningInAgain when sign_in returns, before the browser has opened.
        EXPECT_EQ(handle.account(), Account::SigningInAgain);
        auto query = browser_.wait_for_url(++attempt);
        ASSERT_FALSE(query.empty());
        const std::string page =
            talk(port_of(query), get("/?state=" + query.at("state") + "&code=c"));
        EXPECT_NE(page.find("Sign-in did not finish."), std::string::npos);
        ASSERT_TRUE(finished(done));
        EXPECT_FALSE(done.get());
        EXPECT_TRUE(capture.contains("Google sign-in failed error=\"" + c.error + "\""));
        // The earlier session is back, its stored token untouched.
        EXPECT_EQ(handle.account(), Account::SignedIn);
        EXPECT_EQ(store_->current(), "1//old");
    }
}

// A second sign_in while one is running opens no second browser and leaves the state alone. Its
// callback is not called even after the first attempt ends.
TEST_F(SignInTest, ASecondSignInWhileOneRunsIsRefusedWithoutEffect) {
    auto handle = load();
    auto first = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    // A local flag is enough because the test checks that this callback never runs.
    bool second_called = false;
    handle.sign_in([&](std::optional<std::string>) { second_called = true; });
    // A count of 1 shows the second call never reached the opener.
    EXPECT_EQ(browser_.opened(), 1);
    EXPECT_EQ(handle.account(), Account::SigningIn);

    talk(port_of(query), get("/?state=" + query.at("state") + "&code=c"));
    ASSERT_TRUE(finished(first));
    EXPECT_TRUE(first.get());
    // This is checked after the first attempt has finished, so a late call to the second callback
    // would also be caught.
    EXPECT_FALSE(second_called);
    EXPECT_EQ(seen(), (std::vector<Account>{Account::SigningIn, Account::SignedIn}));
}

TEST_F(SignInTest, ASignOutWhileTheBrowserIsOpenShowsTheReplacedPage) {
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    // Signing out while the browser is open makes the attempt be reported as replaced, even though
    // its redirect still arrives afterwards.
    handle.sign_out();
    const std::string page = talk(port_of(query), get("/?state=" + query.at("state") + "&code=c"));
    EXPECT_NE(page.find("This sign-in was replaced."), std::string::npos);
    ASSERT_TRUE(finished(done));
    EXPECT_FALSE(done.get());
    EXPECT_EQ(forms().size(), 1u);  // the code was still redeemed
    EXPECT_EQ(handle.account(), Account::SignedOut);
    // After the sign-out the store holds no token, even though the code was exchanged.
    EXPECT_EQ(store_->current(), std::nullopt);
}

TEST_F(SignInTest, CancellingASignInWhileSignedInKeepsTheOldSession) {
    // A stored token makes the cancelled attempt return to the old session rather than to
    // SignedOut.
    store_->token = "1//old";
    auto handle = load();
    auto done = begin(handle);
    EXPECT_EQ(handle.account(), Account::SigningInAgain);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    const std::string page =
        talk(port_of(query), get("/?state=" + query.at("state") + "&error=access_denied"));
    EXPECT_NE(page.find("Sign-in cancelled."), std::string::npos);
    ASSERT_TRUE(finished(done));
    EXPECT_FALSE(done.get());
    EXPECT_EQ(handle.account(), Account::SignedIn);
    EXPECT_EQ(store_->current(), "1//old");
    EXPECT_EQ(seen(), (std::vector<Account>{Account::SigningInAgain, Account::SignedIn}));
}

TEST_F(SignInTest, ABrowserThatDoesNotOpenFailsTheAttempt) {
    // Every open now fails, so the attempt ends without any redirect.
    browser_.fail();
    log::Capture capture;
    auto handle = load();
    // The completion hands on the reason, which the setup page shows.
    auto reason = std::make_shared<std::promise<std::optional<std::string>>>();
    // This future holds the reason itself, so the test can compare the exact text the completion
    // passes on.
    auto done = reason->get_future();
    handle.sign_in([reason](std::optional<std::string> failure) { reason->set_value(failure); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), "the browser did not open");
    EXPECT_TRUE(capture.contains("Google sign-in failed error=\"the browser did not open\""));
    EXPECT_EQ(handle.account(), Account::SignedOut);
}

TEST_F(SignInTest, AnUnexpectedFailureOnTheSignInThreadEndsTheAttempt) {
    log::Capture capture;
    AuthConfig config;
    // The URL is recorded before the throw, so the exception comes from inside the opener call.
    auto throwing = [this](const std::string& url) -> std::expected<void, Message> {
        (void)browser_.open(url);
        throw std::runtime_error("opener broke");
    };
    config.client = google::OAuthClient{"client-id", "client-secret"};
    config.sign_in.open_browser = throwing;
    config.sign_in.start_thread = start_thread_;
    // An empty endpoint list is enough, because the attempt ends at the opener before any request
    // is made.
    auto broken = AuthHandle::load(config, google::http_client({}), store_);
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    broken.sign_in([done](std::optional<std::string> failure) { done->set_value(!failure); });
    ASSERT_TRUE(finished(result));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(broken.account(), Account::SignedOut);
    EXPECT_TRUE(capture.contains("Google sign-in failed error=\"opener broke\""));
}

TEST_F(SignInTest, AnAttemptWhoseThreadCannotStartEndsTheSigningInState) {
    // Refusing to start the thread must end the attempt at once: it fails, returns to SignedOut,
    // and never opens the browser.
    start_thread_ = [](std::function<void()>) { return false; };
    auto handle = load();
    auto done = begin(handle);
    ASSERT_TRUE(finished(done));
    EXPECT_FALSE(done.get());
    EXPECT_EQ(handle.account(), Account::SignedOut);
    EXPECT_EQ(seen(), (std::vector<Account>{Account::SigningIn, Account::SignedOut}));
    EXPECT_EQ(browser_.opened(), 0);

    // Nothing is left running: the next sign-in may begin.
    start_thread_ = {};
    // A second handle loaded with the default start_thread must be able to begin, showing nothing
    // from the failed attempt still blocks sign-in.
    auto next = load();
    auto second = begin(next);
    EXPECT_EQ(next.account(), Account::SigningIn);
    // The sign-out comes before the redirect, and the redirect carrying an error still ends the
    // attempt so that finished(second) holds.
    next.sign_out();
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    talk(port_of(query), get("/?state=" + query.at("state") + "&error=access_denied"));
    ASSERT_TRUE(finished(second));
}

// Connects to the listener and sends the raw bytes, leaving the connection open.
int queue_request(std::uint16_t port, const std::string& raw) {
    // Unlike talk, this returns the open descriptor without reading, and the caller must close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect and send results are checked as non-fatal expectations, so the descriptor is
    // returned even when one of them fails.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    return fd;
}

TEST_F(SignInTest, StrayConnectionsThatResetDoNotEndTheWait) {
    auto handle = load();
    auto done = begin(handle);
    auto query = browser_.wait_for_url();
    ASSERT_FALSE(query.empty());
    const auto port = port_of(query);
    // Twelve stray connections that are aborted, not closed, must not end the wait.
    for (int i = 0; i < 12; ++i) {
        const int fd = queue_request(port, get("/favicon.ico"));
        // SO_LINGER on with a zero timeout makes close send a reset instead of a normal close.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    // The attempt must still be pending after all the resets.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    const std::string page = talk(port, get("/?state=" + query.at("state") + "&code=c"));
    EXPECT_NE(page.find("Signed in."), std::string::npos);
    ASSERT_TRUE(finished(done));
    EXPECT_TRUE(done.get());
}

// Each of the five pages must be a complete response: its status and three headers in a fixed
// order, with Content-Length equal to the body size, and no external resource.
TEST(ResultPages, EachPageIsAWholeResponseWithItsStatusAndExactLength) {
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {200, "Signed in \u00b7 Qovmark"},         {200, "Sign-in did not finish \u00b7 Qovmark"},
        {200, "Sign-in cancelled \u00b7 Qovmark"}, {200, "Sign-in replaced \u00b7 Qovmark"},
        {404, "Nothing here \u00b7 Qovmark"},
    };
    // Pages 0 to 4 map in order to the titles in expected; pages 0 to 3 are answered 200 and page
    // 4 is the 404 page.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The page is built in memory, so response.file is expected to be empty.
        const loopback::Response response = google::page_response(i);
        const std::string& body = response.body;
        EXPECT_EQ(response.status, expected[i].first);
        EXPECT_EQ(response.headers,
                  (std::vector<loopback::Header>{{"Content-Type", "text/html; charset=utf-8"},
                                                 {"Content-Length", std::to_string(body.size())},
                                                 {"Connection", "close"}}));
        EXPECT_FALSE(response.file);
        EXPECT_NE(body.find("<title>" + expected[i].second + "</title>"), std::string::npos);
        EXPECT_NE(body.find("Sign-in page from Qovmark on this computer."), std::string::npos);
        // No external resources: the only URL is the embedded font's data URL.
        EXPECT_EQ(body.find("http:"), std::string::npos);
        EXPECT_EQ(body.find("https:"), std::string::npos);
        // "url(" appears at most once, since the first and last matches are equal; that one use is
        // the embedded font.
        EXPECT_EQ(body.find("url("), body.rfind("url("));
        EXPECT_EQ(body.find("src="), std::string::npos);
        EXPECT_EQ(body.find("href="), std::string::npos);
    }
}

std::string body_of(int page) {
    return google::page_response(page).body;
}

// The text between the first `open` after `from` and the next `close`; empty when absent.
std::string between(const std::string& text, std::string_view open, std::string_view close,
                    std::size_t from = 0) {
    // between("a[b]c", "[", "]") gives "b". The search for close starts after open, so an opening
    // marker that also matches close is not taken as the end.
    const auto start = text.find(open, from);
    if (start == std::string::npos) return {};
    const auto end = text.find(close, start + open.size());
    if (end == std::string::npos) return {};
    // The length runs from the end of open to the start of close.
    return text.substr(start + open.size(), end - start - open.size());
}

// Reads four bytes at at as a big-endian number: 00 00 12 34 gives 0x1234. at() throws if fewer
// than four bytes remain.
std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
    return value;
}

TEST(ResultPages, EmbedTheDisplayFontAsOneWoff2DataUrl) {
    // Filled from page 0, so that every later page is compared against the same font bytes.
    std::string first_font;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string body = body_of(i);
        const auto at = body.find("@font-face{");
        ASSERT_NE(at, std::string::npos);
        // The first and last "@font-face" match, so each page has exactly one such rule.
        EXPECT_EQ(at, body.rfind("@font-face"));
        const std::string rule = between(body, "@font-face{", "}", at);
        EXPECT_NE(rule.find("font-family:\"Barlow Semi Condensed\";"), std::string::npos);
        EXPECT_NE(rule.find("font-weight:600;"), std::string::npos);
        EXPECT_NE(rule.find(")format(\"woff2\")"), std::string::npos);

        // The rule holds no ')' before the end of the data URL, because base64 text uses no
        // parentheses.
        const std::string data = between(rule, "src:url(data:font/woff2;base64,", ")");
        const auto decoded = qov::base64::decode(data);
        ASSERT_TRUE(decoded.has_value()) << "not base64: " << data.substr(0, 40);
        const std::string font(decoded->begin(), decoded->end());
        // At least 48 bytes are required before the signature and length fields are read.
        ASSERT_GE(font.size(), 48u);  // a WOFF2 header
        EXPECT_EQ(font.substr(0, 4), "wOF2");
        // The header's own length field: a truncated or padded file would not match it.
        EXPECT_EQ(big_endian32(font, 8), font.size());
        // Every page embeds the same font.
        if (i == 0) first_font = font;
        EXPECT_EQ(font, first_font);
    }
}

// Code points of UTF-8 text; the pages' texts are valid UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
    // Decodes by the lead byte alone and does not check continuation bytes, which is enough
    // because it is only given valid UTF-8.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // Lead bytes below 0x80 start one byte, below 0xE0 two, below 0xF0 three, and the rest
        // four.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // 0x7F >> length keeps the lead's payload bits. For U+00B7, encoded C2 B7, this gives 0xC2
        // & 0x1F = 0x02, then (0x02 << 6) | 0x37 = 0xB7.
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        // The i + k bound keeps a sequence cut off at the end of the text from reading past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            value = (value << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

// Whether a CSS unicode-range value ("U+0020-007E,U+00B7") holds the code point.
bool in_range(std::string_view range, char32_t c) {
    // Each comma-separated item is either a single code point or a low-high span; items without
    // "U+" are skipped.
    while (!range.empty()) {
        const auto comma = range.find(',');
        std::string item(range.substr(0, comma));
        range.remove_prefix(comma == std::string_view::npos ? range.size() : comma + 1);
        if (!item.starts_with("U+")) continue;
        const auto dash = item.find('-');
        // For "U+0020-007E" this gives low 0x20 and high 0x7E. For "U+00B7" there is no dash, so
        // the substring runs to the end and low equals high.
        const auto low = std::stoul(item.substr(2, dash - 2), nullptr, 16);
        const auto high =
            dash == std::string::npos ? low : std::stoul(item.substr(dash + 1), nullptr, 16);
        if (c >= low && c <= high) return true;
    }
    return false;
}

// The headings and the brand are set in the embedded face; a character outside its subset would
// fall back to another font in the middle of a word.
TEST(ResultPages, DisplayTextsLieInTheEmbeddedFontsRange) {
    // Checks in_range itself: U+00B7 lies in the single-point item, and U+2019 lies outside both
    // items.
    ASSERT_TRUE(in_range("U+0020-007E,U+00B7", U'\u00b7'));
    ASSERT_FALSE(in_range("U+0020-007E,U+00B7", U'\u2019'));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string body = body_of(i);
        const std::string range = between(body, "unicode-range:", "}");
        ASSERT_FALSE(range.empty());
        const std::string heading = between(body, "<h1 class=\"display\">", "</h1>");
        // The brand is the first <span> after the "brand" class, which the test expects to hold
        // the product name.
        const std::string brand = between(body, "<span>", "</span>", body.find("class=\"brand"));
        ASSERT_FALSE(heading.empty());
        EXPECT_EQ(brand, "Qovmark");
        // The heading and the brand are checked together, one code point at a time, against the
        // face's unicode-range.
        for (char32_t c : code_points(heading + brand))
            EXPECT_TRUE(in_range(range, c)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace qov
