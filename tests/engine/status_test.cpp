// The status document, its views and the handle that publishes it.
#include "engine/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "testing/engine_support.h"
#include "testing/thread_state.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
using qov::testing::at;
using qov::testing::meeting;

namespace {

// Drains every wake queued so far with non-blocking try_recv and returns how many there were, so
// each call counts only the wakes since the previous call.
int wakes(qov::Receiver<qov::shell::MenuWake>& menu) {
    int n = 0;
    while (menu.try_recv()) ++n;
    return n;
}

// An unscheduled Slack session whose start time, not an event id, becomes its identity in the live
// view.
qov::Unscheduled huddle() {
    return qov::Unscheduled{"Slack huddle 09:05", at("2025-03-01T09:05:00Z"),
                            qov::meeting::Platform::Slack};
}

// Checks both the member order and the defaults of a fresh Status: lastSynced, next and both
// failure texts are null, live is empty, the watch window is 5 before and 15 after start, and
// Slack recording is off.
TEST(StatusJson, InitialDocumentHasItsMembersInOrder) {
    qov::Status status;
    status.account = qov::Account::SignedIn;
    status.cloud = qov::Cloud::Available;
    status.recordings_folder = "/home/u/Videos/Qovmark";
    EXPECT_EQ(qov::json::write(qov::to_json(status)),
              R"({"account":"signedIn","cloud":"available","lastSynced":null,)"
              R"("activity":{"kind":"idle","next":null},"live":[],)"
              R"("watchWindow":{"before":5,"afterStart":15},"recordUnscheduled":{"slack":false},)"
              R"("recordingsFolder":"/home/u/Videos/Qovmark","setupComplete":false,)"
              R"("signInFailure":null,"tokenUnreadable":null})");

    // Why sign-in failed and why the stored one could not be read are texts when present.
    status.sign_in_failure = "the browser did not open";
    status.token_unreadable = "the keyring is locked";
    // Only the tail is compared, since the members before it were already checked above.
    const std::string written = qov::json::write(qov::to_json(status));
    EXPECT_TRUE(written.ends_with(
        R"("signInFailure":"the browser did not open","tokenUnreadable":"the keyring is locked"})"))
        << written;
}

// quit_unguarded takes part in equality but is left out of the JSON, so two documents can differ
// while writing the same text.
TEST(StatusJson, QuitUnguardedIsNotWritten) {
    qov::Status a;
    qov::Status b = a;
    b.quit_unguarded = true;
    EXPECT_NE(a, b);
    EXPECT_EQ(qov::json::write(qov::to_json(a)), qov::json::write(qov::to_json(b)));
}

// Each activity kind is written through its view; the meeting end times in the expected JSON come
// from the meeting helper.
TEST(StatusViews, ActivityAndLiveViewsOfTheScheduler) {
    const auto zoom = meeting("z1", at("2025-03-01T10:00:00Z"), "Planning");
    const auto meet =
        meeting("m1", at("2025-03-01T11:00:00Z"), "Review", "https://meet.google.com/abc-defg-hij");
    // The half second is written with millisecond precision, as .500.
    const auto started = at("2025-03-01T10:01:30.5Z");

    struct Case {
        qov::Activity activity;
        std::string json;
    };
    const std::vector<Case> cases = {
        {qov::activity::Idle{},  //
         R"({"kind":"idle","next":null})"},
        {qov::activity::Idle{qov::activity::Next{meet, at("2025-03-01T10:55:00Z")}},
         R"({"kind":"idle","next":{"meeting":{"eventId":"m1","title":"Review","start":"2025-03-01T11:00:00Z",)"
         R"("end":"2025-03-01T11:30:00Z","platform":"meet"},"opensAt":"2025-03-01T10:55:00Z"}})"},
        {qov::activity::Watching{zoom},
         R"({"kind":"watching","meeting":{"eventId":"z1","title":"Planning","start":"2025-03-01T10:00:00Z",)"
         R"("end":"2025-03-01T10:30:00Z","platform":"zoom"}})"},
        {qov::activity::Recording{qov::SessionOrigin{zoom}, started},
         R"({"kind":"recording","session":{"title":"Planning","platform":"zoom"},"startedAt":"2025-03-01T10:01:30.500Z"})"},
        {qov::activity::Saving{qov::SessionOrigin{huddle()}},
         R"({"kind":"saving","session":{"title":"Slack huddle 09:05","platform":"slack"}})"},
        {qov::activity::Failed{qov::SessionOrigin{huddle()}, "screen capture failed"},
         R"({"kind":"failed","session":{"title":"Slack huddle 09:05","platform":"slack"},)"
         R"("reason":"screen capture failed"})"},
    };
    // Every case goes through activity_view_of before to_json, so the comparison covers the view
    // and the writer together.
    for (const auto& c : cases) {
        EXPECT_EQ(qov::json::write(qov::to_json(qov::activity_view_of(c.activity))), c.json);
    }

    // Recording, then being saved: startedAt turns null.
    EXPECT_EQ(
        qov::json::write(
            qov::to_json(qov::live_view(qov::Live{qov::SessionOrigin{meet}, started}))),
        R"({"id":{"scheduled":"m1"},"title":"Review","platform":"meet","startedAt":"2025-03-01T10:01:30.500Z","lost":null})");
    // A Live with no start time, as while saving, writes startedAt null, and an unscheduled
    // session is identified by its platform and start time instead of an event id.
    EXPECT_EQ(qov::json::write(qov::to_json(
                  qov::live_view(qov::Live{qov::SessionOrigin{huddle()}, std::nullopt}))),
              R"({"id":{"unscheduled":{"platform":"slack","startedAt":"2025-03-01T09:05:00Z"}},)"
              R"("title":"Slack huddle 09:05","platform":"slack","startedAt":null,"lost":null})");

    // What a recording in progress has lost so far, in the whole seconds the page shows, a
    // started one counting.
    auto losing = qov::live_view(qov::Live{qov::SessionOrigin{meet}, started});
    // 12001 ms is 12 whole seconds plus a started one, so it shows as 13; zero stays 0.
    losing.lost = qov::Loss{std::chrono::milliseconds(12001), std::chrono::milliseconds(0)};
    EXPECT_EQ(qov::json::write(qov::to_json(losing)["lost"]),
              R"({"pictureSeconds":13,"soundSeconds":0})");
}

// Each test gets a fresh fake shell, a new menu channel and a handle that starts from a default
// Status.
class StatusHandleTest : public ::testing::Test {
  protected:
    // The receiver and handle are optional members because they can only be built from the channel
    // halves made here.
    StatusHandleTest() {
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        menu_.emplace(std::move(rx));
        // The handle keeps the sending half and is expected to send one MenuWake for each change
        // it publishes.
        handle_.emplace(shell_, qov::Status{}, std::move(tx));
    }

    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> handle_;
};

// The second update leaves the document equal to before, so nothing is emitted and the menu is not
// woken again.
TEST_F(StatusHandleTest, PublishesOnlyWhenTheDocumentChanged) {
    handle_->update([](qov::Status& s) { s.setup_complete = true; });
    EXPECT_EQ(shell_->count("status"), 1);
    EXPECT_EQ(wakes(*menu_), 1);
    EXPECT_TRUE(handle_->snapshot().setup_complete);
    EXPECT_NE(shell_->payloads("status")[0].find(R"("setupComplete":true)"), std::string::npos);

    handle_->update([](qov::Status& s) { s.setup_complete = true; });
    EXPECT_EQ(shell_->count("status"), 1);
    EXPECT_EQ(wakes(*menu_), 0);
}

// A change only to quit_unguarded still counts as a change: a second, identical payload is emitted
// and the menu wakes.
TEST_F(StatusHandleTest, QuitUnguardedPublishesTheSameJsonAndWakesTheMenu) {
    handle_->update([](qov::Status& s) { s.account = qov::Account::SignedOut; });
    ASSERT_EQ(wakes(*menu_), 1);
    handle_->update([](qov::Status& s) { s.quit_unguarded = true; });
    const auto sent = shell_->payloads("status");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(wakes(*menu_), 1);
}

// A failed emission neither undoes the change nor stops the wake; the log holds both the handle's
// message and the shell's reason.
TEST_F(StatusHandleTest, FailedEmissionIsLoggedAndTheMenuStillWakes) {
    qov::log::Capture log;
    shell_->set_fail_emit(true);
    handle_->update([](qov::Status& s) { s.cloud = qov::Cloud::Offline; });
    EXPECT_TRUE(log.contains("could not publish the status"));
    EXPECT_TRUE(log.contains("the window is gone"));
    EXPECT_EQ(wakes(*menu_), 1);
    EXPECT_EQ(handle_->snapshot().cloud, qov::Cloud::Offline);
}

// When the change closure throws, the exception reaches the caller, nothing is emitted, and both
// update and snapshot then throw StatusPoisoned.
TEST_F(StatusHandleTest, AChangeThatFailsPoisonsTheHandle) {
    EXPECT_THROW(handle_->update([](qov::Status& s) {
        s.setup_complete = true;
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(shell_->count("status"), 0);
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { handle_->update([](qov::Status&) {}); }, [&] { (void)handle_->snapshot(); }}) {
        try {
            use();
            ADD_FAILURE() << "a poisoned status was used";
        } catch (const qov::StatusPoisoned& e) {
            EXPECT_STREQ(e.what(), "status is poisoned: an earlier change failed");
        }
    }
}

TEST_F(StatusHandleTest, AnOlderDocumentIsNeverPublishedLast) {
    // The first writer is held inside its emission while a second writer changes the document.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    // exchange lets only the first emission block; every later one runs straight through.
    shell_->on_emit([&](const qov::json::Value&) {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    });

    std::thread older = qov::start_thread_or_throw("qov-older", [&] {
        handle_->update([](qov::Status& s) { s.cloud = qov::Cloud::Checking; });
    });
    // The newer writer starts only once the older one is inside its emission.
    entered.get_future().wait();
    std::atomic<pid_t> newer_id{0};
    std::atomic<bool> newer_done{false};
    std::thread newer = qov::start_thread_or_throw("qov-newer", [&] {
        newer_id = qov::testing::threadId();
        handle_->update([](qov::Status& s) { s.cloud = qov::Cloud::Available; });
        newer_done = true;
    });
    // The newer change must show in the snapshot while the older emission is still blocked.
    qov::testing::waitFor([&] { return handle_->snapshot().cloud == qov::Cloud::Available; });
    // The older writer goes on only once the newer one, its document changed, waits to emit (or
    // has emitted, which the checks below refuse).
    qov::testing::waitFor([&] { return newer_done || qov::testing::asleep(newer_id); });
    // Only now does the older writer's emission finish.
    release.set_value();
    older.join();
    newer.join();

    const auto sent = shell_->payloads("status");
    ASSERT_FALSE(sent.empty());
    // Whatever order the emissions finish in, the last payload sent must carry the newer document.
    EXPECT_NE(sent.back().find(R"("cloud":"available")"), std::string::npos) << sent.back();
    // Two changes made, so two wakes.
    EXPECT_EQ(wakes(*menu_), 2);
}

}  // namespace
