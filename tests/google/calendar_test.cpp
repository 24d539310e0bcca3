/*
 * Tests the calendar sync worker against a loopback HTTP server that answers both the token
 * endpoint and the events endpoint. The CalendarTest fixture holds that server, an in-memory token
 * store, a temporary SQLite folder, a status handle and an atomic fake clock. Tests choose the
 * events answer with serve() and the token answer with serve_tokens(), then drive a
 * calendar::Worker through pass(), handle() and publish(). The route handlers run on the server
 * thread, so the answer function, the token body, the bearer list and the counters share one
 * mutex. Each test checks the stored meetings, captured log lines, the published Status and the
 * worker's next_due.
 */
#include "google/calendar.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "engine/status.h"
#include "google/oauth.h"
#include "testing/loopback_http.h"
#include "testing/memory_token_store.h"
#include "testing/temp_dir.h"

namespace qov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell whose every action does nothing and reports absence or refusal, so a status handle can
// be built without a window or a process.
class QuietShell : public shell::Shell {
  public:
    std::expected<void, Message> emit(std::string_view, const json::Value&) override { return {}; }
    bool window_exists(std::string_view) override { return false; }
    bool request_restart() override { return false; }
    void restart_process() override {}
};

using MemoryStore = qov::testing::MemoryTokenStore;

// 2025-03-10 09:00 UTC; the sync window is 9 March to the end of 11 March.
const Instant kCalendarT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 9h;

// Joins the pieces by plain concatenation with no escaping, so arguments must not contain quotes
// or backslashes; start and end become dateTime fields.
std::string event(const std::string& id, const std::string& title, const std::string& start,
                  const std::string& end) {
    return R"({"id":")" + id + R"(","summary":")" + title + R"(","start":{"dateTime":")" + start +
           R"("},"end":{"dateTime":")" + end +
           R"("},"hangoutLink":"https://meet.google.com/abc-defg-hij"})";
}

// For two items and next "2" the body is
// {"timeZone":"Europe/Berlin","items":[a,b],"nextPageToken":"2"}; with no next the field is left
// out, which marks the last page.
std::string page(const std::vector<std::string>& items, std::optional<std::string> next = {}) {
    std::string body = "{\"timeZone\":\"Europe/Berlin\",\"items\":[";
    // The separator goes before every item but the first, so the array never gets a trailing
    // comma.
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    body += "]";
    if (next) body += ",\"nextPageToken\":\"" + *next + "\"";
    return body + "}";
}

// Builds a successful token response with a one-hour lifetime and a three-part id_token whose
// middle part is the base64url of an exp claim.
std::string tokens(const std::string& access) {
    return R"({"access_token":")" + access + R"(","expires_in":3600,"id_token":"e30.)" +
           base64::encode_url(R"({"exp":4000000000})") + R"(.s"})";
}

// What the events route sends back; a default Answer is a 200 with an empty body.
struct Answer {
    int status = 200;
    std::string body;
};

class CalendarTest : public ::testing::Test {
  protected:
    // Routes are registered before the server starts listening, and the store is given a refresh
    // token so the auth handle starts from a kept sign-in.
    void SetUp() override {
        // Always answers with the current token_answer_, so serve_tokens only has to run before
        // the refresh it should affect.
        server_.Post("/token", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++token_requests_;
            res.set_content(token_answer_, "application/json");
        });
        server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<Answer(const std::string&)> pages;
            {
                std::lock_guard lock(mutex_);
                ++event_requests_;
                bearers_.push_back(req.get_header_value("Authorization"));
                // The answer function is copied under the lock and called outside it, so building
                // a page never holds the mutex the test thread needs for its counters.
                pages = pages_;
            }
            // With no function set, an empty last page is served; the first request has an empty
            // pageToken.
            Answer answer = pages ? pages(req.get_param_value("pageToken")) : Answer{200, page({})};
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
        });
        // thread_ is filled here and joined in TearDown.
        port_ = qov::testing::listenOnLoopback(server_, thread_);

        tokens_ = std::make_shared<MemoryStore>();
        tokens_->token = "1//refresh";
        // Only the sending end is passed on to the status handle; the receiving end is not kept.
        auto [wake, wakes] = channel<shell::MenuWake>();
        status_.emplace(std::make_shared<QuietShell>(), Status{}, wake);
    }
    void TearDown() override {
        // Stopping first ends the listen loop; joining before that would wait on it forever.
        server_.stop();
        thread_.join();
    }

    // Each call opens the same database file afresh, so the worker and the assertions see each
    // other's writes only through what was committed.
    Store open_store() {
        auto store = Store::open(folder_ / "qovmark.sqlite");
        EXPECT_TRUE(store) << store.error().display();
        return std::move(*store);
    }
    google::Endpoints endpoints() const {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        return {base + "/auth", base + "/token", base + "/events"};
    }
    // Every call reads now_, so set_now moves the time for the worker and the auth handle without
    // rebuilding them.
    std::function<Instant()> clock() {
        return [this] { return Instant(std::chrono::nanoseconds(now_.load())); };
    }
    // now_ holds the epoch count, which clock() and now() read back as nanoseconds.
    void set_now(Instant t) { now_ = t.time_since_epoch().count(); }
    Instant now() const { return Instant(std::chrono::nanoseconds(now_.load())); }

    // Built once and cached; the tests rely on each returned copy acting on the same account the
    // worker uses.
    AuthHandle auth() {
        if (!auth_) {
            AuthConfig config;
            config.client = google::OAuthClient{"id", "secret"};
            config.now = clock();
            // A sign-in that never gets a thread stays running until it is ended.
            config.sign_in.start_thread = [](std::function<void()>) { return true; };
            auth_ = AuthHandle::load(config, google::http_client(endpoints()), tokens_);
        }
        return *auth_;
    }
    calendar::Worker worker() {
        // Each worker gets a fresh channel whose receiver is kept in receivers_ for the fixture's
        // lifetime.
        auto [self, receiver] = channel<calendar::Message>();
        receivers_.push_back(std::move(receiver));
        // The status handle is captured by value, and each publish overwrites the four fields at
        // once.
        auto publish = [status = *status_](Account account, std::optional<Instant> last_synced,
                                           const std::optional<std::string>& sign_in_failure,
                                           const std::optional<std::string>& token_unreadable) {
            status.update([&](Status& document) {
                document.account = account;
                document.last_synced = last_synced;
                document.sign_in_failure = sign_in_failure;
                document.token_unreadable = token_unreadable;
            });
        };
        return calendar::Worker(publish, open_store(), auth(), self,
                                google::http_client(endpoints()), clock());
    }
    // Replaces the events answer; the next request to the events route uses it.
    void serve(std::function<Answer(const std::string&)> pages) {
        std::lock_guard lock(mutex_);
        pages_ = std::move(pages);
    }
    void serve_tokens(std::string body) {
        std::lock_guard lock(mutex_);
        token_answer_ = std::move(body);
    }
    int event_requests() {
        std::lock_guard lock(mutex_);
        return event_requests_;
    }
    int token_requests() {
        std::lock_guard lock(mutex_);
        return token_requests_;
    }
    // Lists the meetings of the window around now() as "id:title", for example "a:Standup".
    std::vector<std::string> stored_ids() {
        auto store = open_store();
        auto meetings = store.meetings(sync_range(now()));
        EXPECT_TRUE(meetings);
        std::vector<std::string> ids;
        for (const auto& m : *meetings) ids.push_back(m.id.text() + ":" + m.title);
        return ids;
    }
    // Stores one meeting of the window directly, as an earlier sync would have.
    void seed() {
        auto store = open_store();
        auto page_ = google::events::parse_events_page(
            page({event("old", "Earlier", "2025-03-10T12:00:00Z", "2025-03-10T13:00:00Z")}));
        ASSERT_TRUE(page_);
        // Writing over the whole window leaves "old" as its only meeting.
        ASSERT_TRUE(store.upsert_meetings(sync_range(now()), page_->meetings));
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards pages_, token_answer_, bearers_ and both counters, which the server thread and the
    // test thread both touch.
    std::mutex mutex_;
    std::function<Answer(const std::string&)> pages_;
    std::string token_answer_ = tokens("access-1");
    std::vector<std::string> bearers_;
    int event_requests_ = 0;
    int token_requests_ = 0;
    // Declared before folder_, so folder_ is initialised from an already created directory.
    qov::testing::TempDir temp_{"qov-calendar"};
    fs::path folder_ = temp_.path;
    std::shared_ptr<MemoryStore> tokens_;
    std::optional<StatusHandle> status_;
    std::optional<AuthHandle> auth_;
    std::vector<Receiver<calendar::Message>> receivers_;
    // Atomic because the clock lambdas run wherever the worker and the auth handle call them; it
    // starts at kCalendarT0.
    std::atomic<std::int64_t> now_{kCalendarT0.time_since_epoch().count()};
};

TEST_F(CalendarTest, AFirstPassSyncsOnePageAndPublishesTheSync) {
    serve([](const std::string&) {
        return Answer{200, page({event("a", "Standup", "2025-03-10T10:00:00+01:00",
                                       "2025-03-10T10:30:00+01:00")})};
    });
    log::Capture capture;
    auto w = worker();
    // Before any pass the published status has no last sync.
    w.publish();
    EXPECT_EQ(status_->snapshot().last_synced, std::nullopt);
    // One pass refreshes the token, then reads the single page; the log reports requests=2 for
    // that one page.
    w.pass();
    w.publish();
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"a:Standup"});
    EXPECT_TRUE(capture.contains(
        "calendar synced requests=2 meetings=1 inserted=1 updated=0 deleted=0 wall_ms="));
    EXPECT_EQ(bearers_.at(0), "Bearer access-1");
    const Status published = status_->snapshot();
    EXPECT_EQ(published.account, Account::SignedIn);
    EXPECT_EQ(published.last_synced, now());
    // A successful sync schedules the next one 900 s later.
    EXPECT_EQ(w.clock().next_due, now() + 900s);

    // Not due yet: nothing is fetched.
    set_now(kCalendarT0 + 100s);
    w.pass();
    EXPECT_EQ(event_requests(), 1);
}

TEST_F(CalendarTest, PagingUpToFortyPagesMergesDuplicatesAndStoresOnlyWhenAllPagesAreRead) {
    struct Case {
        std::string name;
        int pages;           // pages served
        bool last_has_next;  // the last served page still names a next one
        std::size_t stored;  // meetings in the store afterwards
        std::string log;
    };
    // In these cases the log's requests figure is one more than the pages read: 41 for 40 pages, 4
    // for 3.
    const std::vector<Case> cases = {
        {"forty pages", 40, false, 40,
         "calendar synced requests=41 meetings=40 inserted=40 updated=0 deleted=1"},
        // Nothing is written: the seeded meeting is still there.
        {"more than forty", 40, true, 1,
         "calendar sync failed error=\"events did not end within 40 pages\""},
        {"duplicates", 3, false, 1,
         "calendar synced requests=4 meetings=1 inserted=1 updated=0 deleted=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = open_store();
        // Writing an empty list over the window clears what the previous case left, so seed()
        // makes "old" the only meeting and each successful case reports deleted=1.
        ASSERT_TRUE(store.upsert_meetings(sync_range(now()), {}));
        seed();
        serve([c](const std::string& token) {
            // An empty token is page 1; page n names n+1 as next while n < pages, or always when
            // last_has_next is set, so "more than forty" still points on after page 40 and the
            // worker gives up with nothing written.
            const int n = token.empty() ? 1 : std::stoi(token);
            std::optional<std::string> next;
            if (n < c.pages || c.last_has_next) next = std::to_string(n + 1);
            if (c.name == "duplicates") {
                // The same event on pages 1 and 3; the later page's copy wins.
                std::vector<std::string> items;
                // Page 2 is empty; pages 1 and 3 both carry "dup", which is stored once with the
                // title from page 3.
                if (n != 2)
                    items.push_back(event("dup", n == 1 ? "First" : "Third", "2025-03-10T10:00:00Z",
                                          "2025-03-10T11:00:00Z"));
                return Answer{200, page(items, next)};
            }
            return Answer{200, page({event("e" + std::to_string(n), "P" + std::to_string(n),
                                           "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z")},
                                    next)};
        });
        log::Capture capture;
        auto w = worker();
        w.pass();
        const auto ids = stored_ids();
        EXPECT_EQ(ids.size(), c.stored);
        EXPECT_TRUE(capture.contains(c.log)) << c.log;
        if (c.name == "duplicates") {
            EXPECT_EQ(ids, std::vector<std::string>{"dup:Third"});
        }
        if (c.name == "more than forty") {
            EXPECT_EQ(ids, std::vector<std::string>{"old:Earlier"});
        }
    }
}

TEST_F(CalendarTest, A401OnPageTwoLeavesTheStoreAndRejectsTheTokenButA500DoesNot) {
    seed();
    // Atomic because the server thread reads it while the test changes it between passes.
    std::atomic<int> fail_status{401};
    serve([&](const std::string& token) {
        // Page 1 succeeds and names page 2, so every failure comes after one good page, and the
        // store must stay as seeded.
        if (token == "2") return Answer{fail_status.load(), "{\"error\":{}}"};
        return Answer{
            200, page({event("new", "New", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z")}, "2")};
    });
    log::Capture capture;
    auto w = worker();
    w.pass();
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"old:Earlier"});
    EXPECT_TRUE(
        capture.contains("calendar sync failed error=\"fetching events failed: Google returned 401 "
                         "Unauthorized\""));
    // A failed fetch is retried after 60 s rather than the usual 900 s.
    EXPECT_EQ(w.clock().next_due, now() + 60s);
    EXPECT_EQ(token_requests(), 1);

    // The next attempt starts with a refresh, since the refused token is not handed out again.
    fail_status = 500;
    set_now(kCalendarT0 + 60s);
    w.pass();
    // The refresh count goes from 1 to 2 because the token refused with 401 is not used again.
    EXPECT_EQ(token_requests(), 2);
    EXPECT_TRUE(capture.contains("Google returned 500 Internal Server Error"));

    // After a 500 the token stays valid.
    set_now(kCalendarT0 + 120s);
    w.pass();
    // A 500 does not refuse the token, so the pass at +120 s makes no new refresh; no sync has
    // succeeded yet, so last_synced stays empty.
    EXPECT_EQ(token_requests(), 2);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"old:Earlier"});
    EXPECT_EQ(status_->snapshot().last_synced, std::nullopt);
}

TEST_F(CalendarTest, MeetingsAtTheWindowsEdgesAreKeptOrDroppedByOverlap) {
    // An empty function: the worker is not used here, since sync::sync is called with its own
    // fetch lambda.
    serve({});
    auto store = open_store();
    // Two events only touch a window edge and are dropped; the zero-length one at the start and
    // the one crossing the start are kept, giving meetings=2.
    const std::string body = page({
        event("ends-at-start", "A", "2025-03-08T23:00:00Z", "2025-03-09T00:00:00Z"),
        event("starts-at-end", "B", "2025-03-12T00:00:00Z", "2025-03-12T01:00:00Z"),
        event("zero-at-start", "C", "2025-03-09T00:00:00Z", "2025-03-09T00:00:00Z"),
        event("across-start", "D", "2025-03-08T23:30:00Z", "2025-03-09T00:30:00Z"),
    });
    std::vector<std::string> urls;
    auto report = sync::sync(
        store, kCalendarT0,
        [&](const std::string& url) -> std::expected<std::string, Message> {
            urls.push_back(url);
            return body;
        },
        "https://calendar.test/events");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->pages, 1u);
    EXPECT_EQ(report->meetings, 2u);
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"across-start:D", "zero-at-start:C"}));
    ASSERT_EQ(urls.size(), 1u);
    // The window bounds go into timeMin and timeMax with their colons percent-encoded as %3A.
    EXPECT_TRUE(
        urls[0].starts_with("https://calendar.test/events?timeMin=2025-03-09T00%3A00%3A00Z"
                            "&timeMax=2025-03-12T00%3A00%3A00Z"));

    // A fetch error of the caller's own type, and a page that is not a page.
    auto failed = sync::sync(store, kCalendarT0,
                             [](const std::string&) -> std::expected<std::string, Message> {
                                 return std::unexpected(Message{"offline"});
                             });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "fetching events failed: offline");
    auto unreadable = sync::sync(store, kCalendarT0,
                                 [](const std::string&) -> std::expected<std::string, Message> {
                                     return std::string("{\"items\":null}");
                                 });
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with("events page is not valid: "));
    // Neither failed call changed the two stored meetings.
    EXPECT_EQ(stored_ids().size(), 2u);
}

TEST_F(CalendarTest, ARevokedTokenForgetsTheMeetingsWithoutASyncFailure) {
    seed();
    // An invalid_grant refresh is treated as a revoked sign-in, not as a sync failure.
    serve_tokens(R"({"error":"invalid_grant"})");
    log::Capture capture;
    auto w = worker();
    w.pass();
    w.publish();
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_FALSE(capture.contains("calendar sync failed"));
    EXPECT_EQ(event_requests(), 0);
    EXPECT_EQ(status_->snapshot().account, Account::SignedOut);
    // The worker stays due at once instead of backing off, no events request is made, and the kept
    // refresh token is cleared.
    EXPECT_EQ(w.clock().next_due, now());
    EXPECT_EQ(tokens_->token, std::nullopt);
}

TEST_F(CalendarTest, AnOtherRefreshFailureIsRetriedAfterAMinute) {
    // A body that is not JSON is a refresh failure of another kind, logged and retried after 60 s.
    serve_tokens("<html>bad gateway</html>");
    log::Capture capture;
    auto w = worker();
    w.pass();
    EXPECT_TRUE(
        capture.contains("Google token refresh failed error=\"token response is not valid"));
    EXPECT_EQ(w.clock().next_due, now() + 60s);
    EXPECT_EQ(event_requests(), 0);
}

TEST_F(CalendarTest, SigningOutForgetsTheMeetingsAndStopsRequests) {
    serve([](const std::string&) {
        return Answer{200, page({event("a", "A", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z")})};
    });
    log::Capture capture;
    auto w = worker();
    w.pass();
    ASSERT_EQ(stored_ids().size(), 1u);

    // A change that keeps the account signed in keeps the meetings.
    w.handle(calendar::message::AccountChanged{});
    EXPECT_EQ(stored_ids().size(), 1u);

    w.handle(calendar::message::SignOut{});
    w.publish();
    EXPECT_TRUE(capture.contains("signed out of Google"));
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_EQ(status_->snapshot().last_synced, std::nullopt);
    EXPECT_EQ(status_->snapshot().account, Account::SignedOut);

    // Signed out: every pass asks for a grant, which refuses without a request; still due.
    set_now(kCalendarT0 + 10s);
    w.pass();
    set_now(kCalendarT0 + 20s);
    w.pass();
    EXPECT_EQ(event_requests(), 1);
    // The single refresh and single events request are both from the first pass; the later passes
    // make no request.
    EXPECT_EQ(token_requests(), 1);
    EXPECT_LE(w.clock().next_due, now());
    EXPECT_FALSE(capture.contains("calendar sync failed"));
}

TEST_F(CalendarTest, AccountChangesForgetMeetingsOnlyBelowSignedIn) {
    serve([](const std::string&) {
        return Answer{200, page({event("a", "A", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z")})};
    });
    auto w = worker();
    w.pass();
    ASSERT_EQ(stored_ids().size(), 1u);

    // A sign-in started while signed in counts as a new attempt, and the account reads
    // SigningInAgain.
    w.handle(calendar::message::SignIn{});  // signed in: the new attempt is "signingInAgain"
    EXPECT_EQ(auth().account(), Account::SigningInAgain);
    w.handle(calendar::message::AccountChanged{});
    EXPECT_EQ(stored_ids().size(), 1u);

    // Signing out through the auth handle alone leaves the store untouched until an AccountChanged
    // arrives.
    auth().sign_out();
    w.pass();
    ASSERT_TRUE(stored_ids().size() == 1u);
    w.handle(calendar::message::SignIn{});
    EXPECT_EQ(auth().account(), Account::SigningIn);
    // From SigningIn, below signed in, the change forgets the meetings.
    w.handle(calendar::message::AccountChanged{});
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(CalendarTest, AnUnreadableStoredSignInIsPublishedInTheKeyringsWordsUntilASignIn) {
    const std::string locked =
        "the keyring is locked: unlock it in your desktop's keyring or password manager, or log "
        "out and in again";
    // The store's load fails, so the account reads as signed out and the keyring's own message is
    // published unchanged.
    tokens_->load_error = google::token_store_error::Keychain{locked};
    auto w = worker();
    w.publish();
    EXPECT_EQ(status_->snapshot().account, Account::SignedOut);
    EXPECT_EQ(status_->snapshot().token_unreadable, locked);

    auto account = auth();
    account.sign_in([](std::optional<std::string>) {});
    // A committed sign-in followed by SignInSucceeded clears the unreadable reason.
    ASSERT_TRUE(account.commit(1, google::Tokens{"access-1", "1//new", std::nullopt, 3600s}));
    w.handle(calendar::message::SignInSucceeded{});
    w.publish();
    EXPECT_EQ(status_->snapshot().token_unreadable, std::nullopt);
}

// The meetings synced before stay (they still record) while the kept sign-in cannot be read,
// and the pass that finds it readable signs in and syncs at once.
TEST_F(CalendarTest, APassSignsInWithTheKeptTokenOnceItCanBeReadAndSyncs) {
    serve([](const std::string&) { return Answer{200, page({})}; });
    seed();
    tokens_->load_error = google::token_store_error::Keychain{"the keyring is locked"};
    auto w = worker();
    // With the token unreadable, neither the store change nor the pass fetches anything, and the
    // seeded meeting stays.
    w.handle(calendar::message::StoreChanged{});
    w.pass();
    w.publish();
    EXPECT_EQ(status_->snapshot().account, Account::SignedOut);
    EXPECT_EQ(status_->snapshot().token_unreadable, "the keyring is locked");
    EXPECT_EQ(stored_ids().size(), 1u);
    EXPECT_EQ(event_requests(), 0);

    // Once the token loads again, the very next pass signs in and fetches, without waiting for a
    // schedule.
    tokens_->load_error.reset();
    w.pass();
    w.publish();
    EXPECT_EQ(status_->snapshot().account, Account::SignedIn);
    EXPECT_EQ(status_->snapshot().token_unreadable, std::nullopt);
    EXPECT_EQ(event_requests(), 1);
}

TEST_F(CalendarTest, TheClockSyncsAfterASignInAndAfterAJump) {
    serve([](const std::string&) { return Answer{200, page({})}; });
    log::Capture capture;
    auto w = worker();
    w.pass();
    ASSERT_EQ(event_requests(), 1);

    // Fifteen minutes before the next sync, a sign-in makes one due at once.
    set_now(kCalendarT0 + 30s);
    // The sync at T0 set next_due to +900 s; the sign-in makes a sync due at +30 s.
    w.handle(calendar::message::SignInSucceeded{});
    EXPECT_TRUE(capture.contains("signed in to Google"));
    w.pass();
    EXPECT_EQ(event_requests(), 2);

    // A failed sign-in changes nothing but the reason the setup page shows, until the next.
    w.handle(calendar::message::SignInFailed{"the browser did not open"});
    set_now(kCalendarT0 + 60s);
    // At +60 s the next sync is not due until +930 s, so no events request is made.
    w.pass();
    w.publish();
    EXPECT_EQ(event_requests(), 2);
    EXPECT_EQ(status_->snapshot().sign_in_failure, "the browser did not open");
    // Starting a new sign-in clears the previous failure reason.
    w.handle(calendar::message::SignIn{});
    w.publish();
    EXPECT_EQ(status_->snapshot().sign_in_failure, std::nullopt);

    // More than 120 s since the last pass (the computer slept): due although not yet 900 s.
    set_now(kCalendarT0 + 60s + 121s);
    w.pass();
    EXPECT_EQ(event_requests(), 3);
}

}  // namespace
}  // namespace qov
