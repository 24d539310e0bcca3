#include "google/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/thread.h"
#include "google/oauth.h"
#include "testing/loopback_http.h"
#include "testing/memory_token_store.h"
#include "testing/thread_state.h"
#include "testing/wait.h"

namespace qov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fake token endpoint on 127.0.0.1; `answer` decides each body, and `count` the requests.
class TokenServer {
  public:
    TokenServer() {
        server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<std::string(const httplib::Request&)> answer;
            {
                std::lock_guard lock(mutex_);
                ++count_;
                forms_.push_back(req.body);
                answer = answer_;
            }
            res.status = 200;
            res.set_content(answer ? answer(req) : std::string("{}"), "application/json");
        });
        port_ = qov::testing::listenOnLoopback(server_, thread_);
    }
    ~TokenServer() {
        server_.stop();
        thread_.join();
    }
    void answer(std::function<std::string(const httplib::Request&)> fn) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(fn);
    }
    void answer_always(std::string body) {
        answer([body](const httplib::Request&) { return body; });
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<std::string> forms() const {
        std::lock_guard lock(mutex_);
        return forms_;
    }
    google::Endpoints endpoints() const {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        return {base + "/auth", base + "/token", base + "/events"};
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> forms_;
    std::function<std::string(const httplib::Request&)> answer_;
};

std::string b64(std::string_view text) {
    return base64::encode_url(text);
}

std::string id_token(std::optional<std::string> hd, std::int64_t exp) {
    std::string claims = "{\"exp\":" + std::to_string(exp);
    if (hd) claims += ",\"hd\":\"" + *hd + "\"";
    claims += "}";
    return b64("{\"alg\":\"RS256\"}") + "." + b64(claims) + ".c2ln";
}

const std::string kScope = std::string(google::kCalendarScope);

std::string tokens_json(const std::string& access, int expires_in,
                        std::optional<std::string> id = std::nullopt,
                        std::optional<std::string> scope = std::nullopt) {
    std::string body = "{\"access_token\":\"" + access +
                       "\",\"expires_in\":" + std::to_string(expires_in) + ",\"scope\":\"openid " +
                       scope.value_or(kScope) + "\"";
    if (id) body += ",\"id_token\":\"" + *id + "\"";
    return body + "}";
}

using FlakyStore = qov::testing::MemoryTokenStore;

const Instant kT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 9h;

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = std::make_shared<FlakyStore>();
        store_->token = "1//stored-refresh";
    }

    AuthConfig config(bool with_client = true) {
        AuthConfig c;
        if (with_client) c.client = google::OAuthClient{"client-id", "client-secret"};
        c.organisation_domain = "example.com";
        c.now = [this] { return Instant(std::chrono::nanoseconds(now_.load())); };
        return c;
    }
    AuthHandle load(bool with_client = true) {
        return AuthHandle::load(config(with_client), google::http_client(server_.endpoints()),
                                store_);
    }
    void set_now(Instant t) { now_ = t.time_since_epoch().count(); }

    TokenServer server_;
    std::shared_ptr<FlakyStore> store_;
    std::atomic<std::int64_t> now_{kT0.time_since_epoch().count()};
};

TEST_F(AuthTest, WithoutAClientTheAccountIsNotConfiguredAndTheStoreIsNotRead) {
    log::Capture capture;
    store_->fail_store = true;
    auto handle = load(false);
    EXPECT_EQ(handle.account(), Account::NotConfigured);
    EXPECT_EQ(handle.work_account(), std::nullopt);
    EXPECT_EQ(handle.generation(), 0u);
    auto grant = handle.grant();
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().display(), "not signed in to Google");
    bool called = false;
    handle.sign_in([&](std::optional<std::string>) { called = true; });
    EXPECT_EQ(handle.account(), Account::NotConfigured);
    EXPECT_FALSE(called);
    EXPECT_EQ(server_.count(), 0);
    EXPECT_TRUE(capture.contains("Google sign-in not configured at build time"));
}

TEST_F(AuthTest, AStoredTokenSignsInAndAnUnreadableStoreSignsOutSayingWhy) {
    EXPECT_EQ(load().account(), Account::SignedIn);
    EXPECT_EQ(load().unreadable_token(), std::nullopt);
    store_->token.reset();
    EXPECT_EQ(load().account(), Account::SignedOut);
    EXPECT_EQ(load().unreadable_token(), std::nullopt);

    const google::TokenStoreError locked = google::token_store_error::Keychain{"it is locked"};
    store_->token = "1//stored-refresh";
    store_->load_error = locked;
    log::Capture capture;
    AuthConfig held = config();
    held.sign_in.start_thread = [](std::function<void()>) { return true; };
    auto handle = AuthHandle::load(held, google::http_client(server_.endpoints()), store_);
    EXPECT_EQ(handle.account(), Account::SignedOut);
    EXPECT_TRUE(capture.contains("could not read the Google refresh token"));
    EXPECT_TRUE(capture.contains("keyring: it is locked"));
    // The item itself is left in place.
    EXPECT_EQ(store_->current(), "1//stored-refresh");

    // Why stays while the account cannot have been read: through a sign-in whose token could
    // not be stored, until one is.
    google::Tokens tokens{"ya29.a", "1//new", std::nullopt, 3600s};
    handle.sign_in([](std::optional<std::string>) {});
    EXPECT_EQ(handle.unreadable_token(), locked);
    store_->fail_store = true;
    EXPECT_FALSE(handle.commit(1, tokens));
    EXPECT_EQ(handle.unreadable_token(), locked);
    store_->fail_store = false;
    ASSERT_TRUE(handle.commit(1, tokens));
    EXPECT_EQ(handle.account(), Account::SignInAgain);
    EXPECT_EQ(handle.unreadable_token(), std::nullopt);
}

TEST_F(AuthTest, AKeptTokenReadableAgainSignsInOnceAndOnlyFromSignedOut) {
    const google::TokenStoreError locked = google::token_store_error::Keychain{"it is locked"};
    store_->load_error = locked;
    AuthConfig held = config();
    held.sign_in.start_thread = [](std::function<void()>) { return true; };
    auto handle = AuthHandle::load(held, google::http_client(server_.endpoints()), store_);
    int changes = 0;
    handle.on_change([&] { ++changes; });
    log::Capture capture;

    // Still unreadable: nothing changes, and the same reason is not logged again.
    handle.read_unreadable_token();
    EXPECT_EQ(handle.account(), Account::SignedOut);
    EXPECT_EQ(handle.unreadable_token(), locked);
    EXPECT_FALSE(capture.contains("could not read the Google refresh token"));
    // Another reason replaces it, said once.
    const google::TokenStoreError gone = google::token_store_error::Keychain{"no service"};
    store_->load_error = gone;
    handle.read_unreadable_token();
    EXPECT_EQ(handle.unreadable_token(), gone);
    EXPECT_TRUE(capture.contains("keyring: no service"));

    // Readable again: signed in with the kept token, a new generation, the listeners told once.
    store_->load_error.reset();
    const auto generation = handle.generation();
    handle.read_unreadable_token();
    EXPECT_EQ(handle.account(), Account::SignedIn);
    EXPECT_EQ(handle.unreadable_token(), std::nullopt);
    EXPECT_EQ(handle.generation(), generation + 1);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(capture.contains("the Google refresh token can be read again; signed in"));
    server_.answer_always(tokens_json("access-1", 3600, id_token("example.com", 4'000'000'000)));
    auto grant = handle.grant();
    ASSERT_TRUE(grant) << grant.error().display();
    EXPECT_NE(server_.forms().back().find("refresh_token=1%2F%2Fstored-refresh"),
              std::string::npos);
    // Once read, it is not read again.
    store_->load_error = locked;
    handle.read_unreadable_token();
    EXPECT_EQ(handle.account(), Account::SignedIn);
    EXPECT_EQ(handle.unreadable_token(), std::nullopt);

    // A sign-in running decides the account, and a sign-out is the user's word: neither is undone
    // by the kept token becoming readable.
    auto other = AuthHandle::load(held, google::http_client(server_.endpoints()), store_);
    other.sign_in([](std::optional<std::string>) {});
    store_->load_error.reset();
    other.read_unreadable_token();
    EXPECT_EQ(other.account(), Account::SigningIn);
    EXPECT_EQ(other.unreadable_token(), locked);
    other.sign_out();
    store_->token = "1//stored-refresh";
    other.read_unreadable_token();
    EXPECT_EQ(other.account(), Account::SignedOut);
    EXPECT_EQ(other.unreadable_token(), std::nullopt);
}

TEST(TokenStoreErrors, GiveTheKeyringsOwnWordsAsTheReason) {
    EXPECT_EQ(google::TokenStoreError(google::token_store_error::Keychain{"the keyring is locked"})
                  .reason(),
              "the keyring is locked");
    EXPECT_EQ(
        google::TokenStoreError(google::token_store_error::File{"Permission denied"}).reason(),
        "token file: Permission denied");
}

TEST_F(AuthTest, TheFirstGrantRefreshesAndIsHandedOutUntilSixtySecondsAreLeft) {
    server_.answer_always(tokens_json("access-1", 3600, id_token("example.com", 4'000'000'000)));
    auto handle = load();
    int changes = 0;
    handle.on_change([&] { ++changes; });

    auto first = handle.grant();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->access_token, "access-1");
    EXPECT_EQ(first->expires_at, kT0 + 3600s);
    EXPECT_EQ(server_.count(), 1);
    // The refresh sends the stored token with the client.
    EXPECT_EQ(server_.forms().at(0),
              "grant_type=refresh_token&refresh_token=1%2F%2Fstored-refresh&client_id=client-id&"
              "client_secret=client-secret");
    // The work-account answer became known: a visible change.
    EXPECT_EQ(handle.work_account(), true);
    EXPECT_EQ(changes, 1);

    set_now(kT0 + 3600s - 61s);
    ASSERT_TRUE(handle.grant());
    EXPECT_EQ(server_.count(), 1);

    server_.answer_always(tokens_json("access-2", 3600, id_token("example.com", 4'000'000'000)));
    set_now(kT0 + 3600s - 60s);
    auto renewed = handle.grant();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->access_token, "access-2");
    EXPECT_EQ(server_.count(), 2);
    EXPECT_EQ(changes, 1);  // same visible state: no call
}

TEST_F(AuthTest, TwoThreadsAskingAtOnceCauseOneRefresh) {
    // The first refresh is answered once the second asker waits for it.
    std::promise<void> arrived;
    std::atomic<bool> first{true};
    std::atomic<pid_t> second{0};
    server_.answer([&](const httplib::Request&) {
        if (first.exchange(false)) arrived.set_value();
        qov::testing::waitFor([&] { return second != 0 && qov::testing::asleep(second); });
        return tokens_json("shared", 3600, id_token("example.com", 4'000'000'000));
    });
    auto handle = load();
    std::expected<google::TokenGrant, AuthError> a = std::unexpected(auth_error::SignedOut{});
    std::expected<google::TokenGrant, AuthError> b = a;
    std::thread one = qov::start_thread_or_throw("qov-one", [&] { a = handle.grant(); });
    arrived.get_future().wait();
    std::thread two = qov::start_thread_or_throw("qov-two", [&] {
        second = qov::testing::threadId();
        b = handle.grant();
    });
    one.join();
    two.join();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->access_token, "shared");
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(server_.count(), 1);
}

TEST_F(AuthTest, ASignOutDuringARefreshDropsItsResult) {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, release = false;
    server_.answer([&](const httplib::Request&) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return tokens_json("late", 3600, id_token("example.com", 4'000'000'000));
    });
    auto handle = load();
    std::expected<google::TokenGrant, AuthError> result = google::TokenGrant{};
    std::thread asker = qov::start_thread_or_throw("qov-asker", [&] { result = handle.grant(); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return arrived; });
    }
    handle.sign_out();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    asker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "not signed in to Google");
    EXPECT_EQ(handle.account(), Account::SignedOut);
    EXPECT_EQ(store_->token, std::nullopt);
    EXPECT_EQ(server_.count(), 1);
}

TEST_F(AuthTest, RefreshAnswersDecideBetweenRevocationAndARetryableFailure) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // the grant's error text
        Account after;
    };
    const std::vector<Case> cases = {
        {"invalid_grant", R"({"error":"invalid_grant","error_description":"Token expired"})",
         "Google access was revoked", Account::SignedOut},
        {"scope missing", tokens_json("a", 3600, std::nullopt, "https://example.com/other"),
         "Google access was revoked", Account::SignedOut},
        {"other refusal", R"({"error":"invalid_client"})",
         "Google refused the token request: invalid_client", Account::SignedIn},
        {"not JSON", "<html>proxy</html>", "", Account::SignedIn},
        {"fraction", R"({"access_token":"a","expires_in":1.5})",
         "token response is not valid: data did not match any variant of untagged enum "
         "RawTokenResponse",
         Account::SignedIn},
        {"ID token of two segments", tokens_json("a", 3600, "abc.def"), "ID token is not valid",
         Account::SignedIn},
        {"ID token without exp",
         tokens_json("a", 3600, b64("{}") + "." + b64("{\"hd\":\"x\"}") + ".s"),
         "ID token is not valid", Account::SignedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_->token = "1//stored-refresh";
        server_.answer_always(c.body);
        auto handle = load();
        int changes = 0;
        handle.on_change([&] { ++changes; });
        log::Capture capture;
        auto grant = handle.grant();
        ASSERT_FALSE(grant);
        if (c.error.empty()) {
            EXPECT_TRUE(grant.error().display().starts_with("token response is not valid: "));
        } else {
            EXPECT_EQ(grant.error().display(), c.error);
        }
        EXPECT_EQ(handle.account(), c.after);
        const bool revoked = c.after == Account::SignedOut;
        EXPECT_EQ(store_->token.has_value(), !revoked);
        EXPECT_EQ(changes, revoked ? 1 : 0);
        EXPECT_EQ(capture.contains("Google access was revoked; signing out"), revoked);
        // Neither the refresh token nor the access token ever reaches the log.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.find("stored-refresh"), std::string::npos) << line;
            EXPECT_EQ(line.find("client-secret"), std::string::npos) << line;
        }
    }
}

TEST_F(AuthTest, AnAnswerWithoutAnIdTokenAsksToSignInAgainUntilOneComes) {
    auto handle = load();
    std::vector<AccountState> seen;
    handle.on_change([&] { seen.push_back(handle.state()); });  // calls back into the handle

    server_.answer_always(tokens_json("a1", 100));
    ASSERT_TRUE(handle.grant());
    EXPECT_EQ(handle.account(), Account::SignInAgain);

    server_.answer_always(tokens_json("a2", 3600, id_token("Example.com", 4'000'000'000)));
    set_now(kT0 + 50s);
    ASSERT_TRUE(handle.grant());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (AccountState{Account::SignInAgain, std::nullopt}));
    // A domain differing only in case is another domain.
    EXPECT_EQ(seen[1], (AccountState{Account::SignedIn, false}));
}

TEST_F(AuthTest, TheIdTokensExpiryBoundsTheGrant) {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>((kT0 + 600s).time_since_epoch()).count();
    server_.answer_always(tokens_json("a", 3600, id_token(std::nullopt, exp)));
    auto handle = load();
    auto grant = handle.grant();
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->expires_at, kT0 + 600s);
    EXPECT_EQ(handle.work_account(), false);  // no hosted domain
}

TEST_F(AuthTest, ARejectedTokenIsRefreshedNextTimeAndAStaleOneIsIgnored) {
    server_.answer_always(tokens_json("a1", 3600, id_token("example.com", 4'000'000'000)));
    auto handle = load();
    int changes = 0;
    ASSERT_TRUE(handle.grant());
    handle.on_change([&] { ++changes; });

    handle.reject("not-the-current-token");
    ASSERT_TRUE(handle.grant());
    EXPECT_EQ(server_.count(), 1);

    handle.reject("a1");
    server_.answer_always(tokens_json("a2", 3600, id_token("example.com", 4'000'000'000)));
    auto renewed = handle.grant();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->access_token, "a2");
    EXPECT_EQ(server_.count(), 2);
    EXPECT_EQ(changes, 0);
}

TEST_F(AuthTest, SignOutCallsListenersOnlyOnAChangeAndDeletesTheToken) {
    auto handle = load();
    std::vector<Account> seen;
    handle.on_change([&] { seen.push_back(handle.account()); });
    const auto generation = handle.generation();
    handle.sign_out();
    handle.sign_out();
    EXPECT_EQ(seen, std::vector<Account>{Account::SignedOut});
    EXPECT_EQ(handle.generation(), generation + 2);
    EXPECT_EQ(store_->token, std::nullopt);
}

TEST_F(AuthTest, ATokenThatCannotBeDeletedDoesNotSignTheAccountBackInAtTheNextStart) {
    store_->fail_forget = true;
    {
        log::Capture capture;
        auto handle = load();
        handle.sign_out();
        EXPECT_EQ(handle.account(), Account::SignedOut);
        EXPECT_TRUE(capture.contains("could not delete the Google refresh token"));
    }
    auto next_start = load();
    EXPECT_EQ(next_start.account(), Account::SignedOut);
    auto grant = next_start.grant();
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().display(), "not signed in to Google");
    EXPECT_EQ(server_.count(), 0);

    // Once the store works again the leftover item goes away.
    store_->fail_forget = false;
    (void)load();
    EXPECT_EQ(store_->token, std::nullopt);
}

TEST_F(AuthTest, ARevocationWhoseTokenCannotBeDeletedAlsoStaysSignedOut) {
    store_->fail_forget = true;
    server_.answer_always(R"({"error":"invalid_grant"})");
    auto handle = load();
    auto grant = handle.grant();
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().display(), "Google access was revoked");
    EXPECT_EQ(load().account(), Account::SignedOut);
}

}  // namespace
}  // namespace qov
