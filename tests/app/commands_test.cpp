// The command table and the application commands, on a real store with a scripted platform,
// account and calendar queue.
#include "app/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "testing/app_context.h"

namespace {

namespace fs = std::filesystem;
using Call = qov::testing::ScriptedPlatform::Call;
using qov::json::Value;

std::string text_of(const qov::commands::Reply& reply) {
    return reply ? qov::json::write(*reply) : "error: " + reply.error().text;
}

class Commands : public ::testing::Test {
  protected:
    // What the orchestrator was sent, in order.
    std::vector<qov::sessions::Input> sent() {
        std::vector<qov::sessions::Input> out;
        while (auto input = app_.inputs->try_recv()) out.push_back(std::move(*input));
        return out;
    }
    std::vector<qov::calendar::Message> calendar() {
        std::vector<qov::calendar::Message> out;
        while (auto m = app_.calendar->try_recv()) out.push_back(*m);
        return out;
    }

    qov::testing::AppContext app_;
};

// app/commands.json is the list the page's side is checked against; the table must hold
// exactly its names, once each, and the refusal codes must be its codes in its order.
TEST_F(Commands, TheTableAndTheCodesAreTheSharedList) {
    std::ifstream in(std::string(QOV_SOURCE_DIR) + "/app/commands.json");
    ASSERT_TRUE(in);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto shared = qov::json::parse(text, "commands.json");
    ASSERT_TRUE(shared) << shared.error().display();

    std::vector<std::string> listed = (*shared)["commands"].get<std::vector<std::string>>();
    std::vector<std::string> table(qov::commands::names().begin(), qov::commands::names().end());
    EXPECT_EQ(table.size(), 21u);
    std::sort(listed.begin(), listed.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
    EXPECT_EQ(table, listed);

    const std::vector<std::string> codes(qov::commands::kErrorCodeNames.begin(),
                                         qov::commands::kErrorCodeNames.end());
    EXPECT_EQ(codes, (*shared)["errorCodes"].get<std::vector<std::string>>());
}

// The host rejects the page's call with this text, which its script turns into the object.
TEST(Refusal, ReachesThePageAsItsMessageAndItsCode) {
    EXPECT_EQ(qov::commands::to_json_text(qov::commands::not_a_recording()),
              R"({"message":"not a recording","code":"notARecording"})");
    EXPECT_EQ(qov::commands::to_json_text(std::string("line \"2\"\nis gone")),
              R"({"message":"line \"2\"\nis gone"})");
}

TEST_F(Commands, OnlyExactNamesAreHandled) {
    for (const char* name : {"Status", "STATUS", "status ", "", "stat", "quit"}) {
        EXPECT_FALSE(qov::commands::invoke(*app_.context, name, Value::object())) << name;
    }
    EXPECT_TRUE(qov::commands::invoke(*app_.context, "status", Value::object()));
}

TEST_F(Commands, ArgumentsMissingOrUnreadableAreRefusedBeforeAnythingChanges) {
    app_.start_orchestrator();
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        const char* reason;  // part of the reader's reason
    };
    const std::vector<Case> cases = {
        {"set_watch_window", "{}", "watchWindow", "missing"},
        {"set_watch_window", R"({"watchWindow":{"before":5}})", "watchWindow",
         "struct WatchWindowMinutes: missing member \"afterStart\""},
        {"set_watch_window", R"({"watchWindow":[5]})", "watchWindow", "exactly two"},
        {"set_watch_window", R"({"watchWindow":{"before":-1,"afterStart":5}})", "watchWindow",
         "out of range"},
        {"set_watch_window", R"({"watchWindow":{"before":"5","afterStart":5}})", "watchWindow",
         "must be an integer"},
        {"set_record_unscheduled", R"({"recordUnscheduled":{"slack":1}})", "recordUnscheduled",
         "struct RecordUnscheduled"},
        {"set_record_unscheduled", R"({"recordUnscheduled":true})", "recordUnscheduled",
         "must be an object"},
        {"set_open_at_login", R"({"on":"yes"})", "on", "must be a boolean"},
        {"set_open_at_login", "{}", "on", "missing"},
        {"stop_recording", R"({"id":{"recording":"x"}})", "id", "\"scheduled\" or \"unscheduled\""},
        {"stop_recording",
         R"({"id":{"unscheduled":{"platform":"teams","startedAt":"2025-03-03T09:00:00Z"}}})", "id",
         "must be \"zoom\", \"meet\" or \"slack\""},
        {"request_permission", R"({"permission":"camera"})", "permission",
         "\"screenRecording\", \"microphone\", \"accessibility\", \"chromeAutomation\""},
        {"request_permission", "{}", "permission", "missing"},
        {"reveal", R"({"path":7})", "path", "must be a string"},
        {"meeting", "{}", "id", "missing"},
        {"transcribe", R"({"id":null})", "id", "must be a string"},
        {"skip_processing", R"({"id":["a"]})", "id", "must be a string"},
        {"edit_segment", R"({"id":"x","index":1.5,"text":"a"})", "index", "must be an integer"},
        {"edit_segment", R"({"id":"x","index":4294967296,"text":"a"})", "index", "out of range"},
        {"edit_segment", R"({"id":"x","index":1})", "text", "missing"},
        {"rename_speaker", R"({"id":"x","speaker":[0],"name":null})", "speaker", ""},
        {"rename_speaker", R"({"id":"x","speaker":{"channel":256,"index":0},"name":null})",
         "speaker", "out of range"},
        {"rename_speaker", R"({"id":"x","speaker":[0,1],"name":5})", "name", "must be a string"},
    };
    const auto before = app_.settings();
    for (const auto& c : cases) {
        auto reply = app_.call(c.command, c.args);
        ASSERT_FALSE(reply) << c.command << " " << c.args;
        EXPECT_NE(reply.error().text.find(c.command), std::string::npos) << reply.error().text;
        EXPECT_NE(reply.error().text.find(std::string("\"") + c.key + "\""), std::string::npos)
            << reply.error().text;
        EXPECT_NE(reply.error().text.find(c.reason), std::string::npos) << reply.error().text;
        EXPECT_FALSE(reply.error().code) << c.command;
    }
    EXPECT_EQ(app_.settings(), before);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_.platform->calls(Call::RequestPermission), 0);
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 0);
    EXPECT_EQ(app_.shell->count("status"), 0);
}

TEST_F(Commands, TakeSectionAnswersAPendingSectionOnce) {
    EXPECT_EQ(text_of(app_.call("take_section")), "null");
    app_.context->pending->set(qov::window::Section::Setup);
    app_.context->pending->set(qov::window::Section::Recordings);
    EXPECT_EQ(text_of(app_.call("take_section")), R"("recordings")");
    EXPECT_EQ(text_of(app_.call("take_section")), "null");
}

TEST_F(Commands, OpenAtLoginReadsTheLoginItemAndChangesNothing) {
    for (auto state :
         {qov::OpenAtLogin::Off, qov::OpenAtLogin::On, qov::OpenAtLogin::NeedsApproval}) {
        app_.platform->set_login_state(state);
        EXPECT_EQ(text_of(app_.call("open_at_login")),
                  "\"" + std::string(qov::json_name(state)) + "\"");
    }
    EXPECT_EQ(app_.platform->calls(Call::OpenAtLogin), 3);
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 0);
    EXPECT_FALSE(app_.settings().open_at_login_offered);
}

TEST_F(Commands, SetOpenAtLoginSwitchesAndRecordsTheOffer) {
    EXPECT_EQ(text_of(app_.call("set_open_at_login", R"({"on":false})")), R"("off")");
    EXPECT_TRUE(app_.settings().open_at_login_offered);
    EXPECT_EQ(text_of(app_.call("set_open_at_login", R"({"on":true})")), R"("on")");
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 2);
}

TEST_F(Commands, SetOpenAtLoginThatFailsRecordsNothing) {
    app_.platform->fail_next(Call::SetOpenAtLogin, "the authorization requested failed");
    EXPECT_EQ(text_of(app_.call("set_open_at_login", R"({"on":true})")),
              "error: the authorization requested failed");
    EXPECT_FALSE(app_.settings().open_at_login_offered);
}

TEST_F(Commands, SetOpenAtLoginAnswersTheStateWhenTheOfferCannotBeRecorded) {
    qov::log::Capture log;
    app_.context->paths.database = app_.temp.path / "missing" / "qovmark.sqlite";
    EXPECT_EQ(text_of(app_.call("set_open_at_login", R"({"on":true})")), R"("on")");
    EXPECT_TRUE(log.contains("could not record that open at login was offered"));
}

TEST_F(Commands, FinishSetupSavesOffersOnceAndPublishes) {
    EXPECT_EQ(text_of(app_.call("finish_setup")), "null");
    auto settings = app_.settings();
    EXPECT_TRUE(settings.setup_complete);
    EXPECT_TRUE(settings.open_at_login_offered);
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 1);
    EXPECT_TRUE(app_.context->status.snapshot().setup_complete);
    EXPECT_EQ(app_.shell->count("status"), 1);
    EXPECT_EQ(app_.menu_wakes(), 1);

    // Again: saved again, but no second offer and no event.
    EXPECT_EQ(text_of(app_.call("finish_setup")), "null");
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 1);
    EXPECT_EQ(app_.shell->count("status"), 1);
}

TEST_F(Commands, StoreFailuresLeaveStatusOrchestratorAndOfferAlone) {
    app_.start_orchestrator();
    app_.context->paths.database = app_.temp.path / "missing" / "qovmark.sqlite";
    for (auto [command, args] : std::vector<std::pair<const char*, const char*>>{
             {"finish_setup", "{}"},
             {"set_watch_window", R"({"watchWindow":{"before":10,"afterStart":20}})"},
             {"set_record_unscheduled", R"({"recordUnscheduled":{"slack":true}})"},
             {"acknowledge_cloud_notice", "{}"}}) {
        auto reply = app_.call(command, args);
        ASSERT_FALSE(reply) << command;
        EXPECT_NE(reply.error().text.find("No such file or directory"), std::string::npos)
            << reply.error().text;
    }
    EXPECT_EQ(app_.platform->calls(Call::SetOpenAtLogin), 0);
    EXPECT_EQ(app_.context->status.snapshot(), qov::Status{});
    EXPECT_EQ(app_.shell->count("status"), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_.pipeline_wakes(), 0);
    // The lock was released on every failure.
    EXPECT_NO_THROW({ auto held = app_.context->settings_lock->hold(); });
}

TEST_F(Commands, StopRecordingReachesTheOrchestratorWhenOneRuns) {
    const char* args =
        R"({"id":{"unscheduled":{"platform":"slack","startedAt":"2025-03-03T09:00:00Z"}}})";
    EXPECT_EQ(text_of(app_.call("stop_recording", args)), "null");  // none registered

    app_.start_orchestrator();
    EXPECT_EQ(text_of(app_.call("stop_recording", R"({"id":{"scheduled":"ev1"}})")), "null");
    auto inputs = sent();
    ASSERT_EQ(inputs.size(), 1u);
    auto* stop = std::get_if<qov::sessions::input::StopRecording>(&inputs[0]);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(qov::json::write(qov::to_json(stop->id)), R"({"scheduled":"ev1"})");

    app_.inputs.reset();  // the orchestrator has ended
    EXPECT_EQ(text_of(app_.call("stop_recording", args)), "null");
}

TEST_F(Commands, RevealRecordingsFolderCreatesItFirst) {
    fs::remove_all(app_.paths.recordings_dir);
    const mode_t previous = ::umask(027);
    auto reply = app_.call("reveal_recordings_folder");
    ::umask(previous);
    EXPECT_EQ(text_of(reply), "null");
    struct stat st {};
    ASSERT_EQ(::stat(app_.paths.recordings_dir.c_str(), &st), 0);
    // The user's alone, whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(app_.platform->opened(),
              std::vector<std::string>{app_.paths.recordings_dir.string()});

    app_.platform->fail_next(Call::Open, "open exited with exit status: 1");
    {
        qov::log::Capture capture;
        EXPECT_EQ(text_of(app_.call("reveal_recordings_folder")),
                  "error: open exited with exit status: 1");
        EXPECT_TRUE(capture.contains("could not show the recordings folder"));
        EXPECT_TRUE(capture.contains("open exited with exit status: 1"));
    }

    // A file where the folder should be.
    fs::remove_all(app_.paths.recordings_dir);
    std::ofstream(app_.paths.recordings_dir) << "x";
    EXPECT_FALSE(app_.call("reveal_recordings_folder"));
    EXPECT_EQ(app_.platform->calls(Call::Open), 2);
}

TEST_F(Commands, SetRecordUnscheduledSavesSendsAndPublishes) {
    app_.start_orchestrator();
    EXPECT_EQ(
        text_of(app_.call("set_record_unscheduled", R"({"recordUnscheduled":{"slack":true}})")),
        R"({"slack":true})");
    EXPECT_TRUE(app_.settings().record_unscheduled.slack);
    auto inputs = sent();
    ASSERT_EQ(inputs.size(), 1u);
    auto* input = std::get_if<qov::sessions::input::SetRecordUnscheduled>(&inputs[0]);
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(input->slack);
    EXPECT_TRUE(app_.context->status.snapshot().record_unscheduled.slack);
    EXPECT_EQ(app_.shell->count("status"), 1);
}

TEST_F(Commands, SetWatchWindowWithinTheLimits) {
    app_.start_orchestrator();
    const std::string too_long =
        "error: watch window must be at most 60 minutes before and 180 minutes after the start";
    EXPECT_EQ(
        text_of(app_.call("set_watch_window", R"({"watchWindow":{"before":61,"afterStart":15}})")),
        too_long);
    EXPECT_EQ(text_of(app_.call("set_watch_window", R"({"watchWindow":[5,181]})")), too_long);
    EXPECT_EQ(app_.settings(), qov::Settings{});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_.shell->count("status"), 0);

    EXPECT_EQ(text_of(app_.call("set_watch_window", R"({"watchWindow":[60,180]})")),
              R"({"before":60,"afterStart":180})");
    EXPECT_EQ(app_.settings().watch_window, (qov::WatchWindowMinutes{60, 180}));
    EXPECT_EQ(app_.context->status.snapshot().watch_window, (qov::WatchWindowMinutes{60, 180}));
    auto inputs = sent();
    ASSERT_EQ(inputs.size(), 1u);
    auto* set = std::get_if<qov::sessions::input::SetWindow>(&inputs[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->window.before(), std::chrono::minutes(60));
    EXPECT_EQ(set->window.after_start(), std::chrono::minutes(180));
    EXPECT_EQ(app_.shell->count("status"), 1);

    // The same values again: saved and sent again, but the document did not change.
    EXPECT_TRUE(app_.call("set_watch_window", R"({"watchWindow":{"before":60,"afterStart":180}})"));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(app_.shell->count("status"), 1);
}

TEST_F(Commands, TwoSettingsChangedAtOnceBothSurvive) {
    for (int round = 0; round < 10; ++round) {
        const std::uint32_t before = static_cast<std::uint32_t>(round);
        const bool slack = round % 2 == 0;
        std::thread a = qov::start_thread_or_throw("qov-test-a", [&] {
            EXPECT_TRUE(app_.call("set_watch_window",
                                  "{\"watchWindow\":[" + std::to_string(before) + ",30]}"));
        });
        std::thread b = qov::start_thread_or_throw("qov-test-b", [&] {
            EXPECT_TRUE(app_.call("set_record_unscheduled",
                                  std::string("{\"recordUnscheduled\":{\"slack\":") +
                                      (slack ? "true" : "false") + "}}"));
        });
        std::thread c = qov::start_thread_or_throw(
            "qov-test-c", [&] { EXPECT_TRUE(app_.call("acknowledge_cloud_notice")); });
        a.join();
        b.join();
        c.join();
        const auto s = app_.settings();
        EXPECT_EQ(s.watch_window, (qov::WatchWindowMinutes{before, 30})) << round;
        EXPECT_EQ(s.record_unscheduled.slack, slack) << round;
        EXPECT_TRUE(s.cloud_notice_acknowledged) << round;
    }
}

TEST_F(Commands, SignInAndSignOutGoToTheCalendarWorker) {
    EXPECT_EQ(app_.context->auth.account(), qov::Account::SignedIn);
    EXPECT_EQ(text_of(app_.call("sign_in")), "null");
    EXPECT_EQ(text_of(app_.call("sign_out")), "null");
    auto messages = calendar();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<qov::calendar::message::SignIn>(messages[0]));
    EXPECT_TRUE(std::holds_alternative<qov::calendar::message::SignOut>(messages[1]));
    EXPECT_EQ(app_.context->auth.account(), qov::Account::SignedOut);
    EXPECT_FALSE(app_.tokens->current());
}

TEST_F(Commands, AClosedCalendarQueueFailsButTheSignOutStands) {
    app_.calendar.reset();
    EXPECT_EQ(text_of(app_.call("sign_in")), "error: sending on a closed channel");
    EXPECT_EQ(text_of(app_.call("sign_out")), "error: sending on a closed channel");
    EXPECT_EQ(app_.context->auth.account(), qov::Account::SignedOut);
}

TEST_F(Commands, PermissionRowsAreReadAndRequested) {
    qov::macos::Grants grants;
    grants.screen_recording = qov::setup::Grant::Granted;
    grants.chrome_automation = qov::setup::Grant::NotInstalled;
    app_.platform->set_grants(grants);
    const std::string rows = qov::json::write(qov::setup::to_json(qov::macos::permissions(grants)));

    EXPECT_EQ(text_of(app_.call("permissions")), rows);
    EXPECT_EQ(app_.menu_wakes(), 0);

    auto requested = app_.call("request_permission", R"({"permission":"chromeAutomation"})");
    EXPECT_EQ(text_of(requested), rows);
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->size(), 4u);
    EXPECT_EQ(app_.platform->requested(),
              std::vector<qov::Permission>{qov::Permission::ChromeAutomation});
    EXPECT_EQ(app_.menu_wakes(), 1);
    EXPECT_EQ(app_.shell->count("status"), 0);
}

TEST_F(Commands, StatusIsTheDocument) {
    app_.context->status.update(
        [](qov::Status& s) { s.recordings_folder = "/home/u/Videos/qovmark"; });
    EXPECT_EQ(text_of(app_.call("status")),
              qov::json::write(qov::to_json(app_.context->status.snapshot())));
}

TEST_F(Commands, APoisonedSettingsLockEndsTheCommandWithItsMessage) {
    try {
        auto held = app_.context->settings_lock->hold();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    qov::log::Capture log;
    EXPECT_EQ(text_of(app_.call("finish_setup")),
              "error: settings lock is poisoned: an earlier change failed");
    EXPECT_EQ(text_of(app_.call("acknowledge_cloud_notice")),
              "error: settings lock is poisoned: an earlier change failed");
    // Commands without the lock go on.
    EXPECT_TRUE(app_.call("status"));
}

}  // namespace
