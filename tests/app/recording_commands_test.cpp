// The recording and meeting commands on a real store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/commands.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/app_context.h"

namespace {

namespace fs = std::filesystem;
namespace ev = qov::processing::event;
using Call = qov::testing::ScriptedPlatform::Call;
using qov::testing::at;
using namespace std::chrono_literals;

// Renders a reply the way the tests compare it: a success as its JSON text, a failure as "error: "
// plus the message, so either outcome is checked with one string equality.
std::string reply_text(const qov::commands::Reply& reply) {
    return reply ? qov::json::write(*reply) : "error: " + reply.error().text;
}

// Builds the argument object {"id":"<id>"} from the recording id's text, as the id-taking commands
// read it.
std::string args_id(const qov::RecordingId& id) {
    return R"({"id":")" + id.text() + R"("})";
}

qov::Transcript transcript_of(const qov::RecordingId& id) {
    return qov::Transcript{id,
                           "en",
                           {{0, 0, 1500, {0, 0}, "Hello there", {{0, 400, "Hello"}}, false},
                            {1, 1600, 3000, {1, 0}, "Good morning", {}, false}},
                           {{{0, 0}, std::nullopt}, {{1, 0}, std::nullopt}}};
}

// Each test gets its own AppContext, which holds the store, platform, shell and folders. The
// helpers save a recording, read the "recordings" rows and read a recording's processing job.
class RecordingCommands : public ::testing::Test {
  protected:
    // Saves a recording for the event, starting at start, whose file holds content. The default
    // content is nine bytes long, which is why listings expect "bytes":9.
    qov::StoredRecording recording(const std::string& event, const char* start,
                                   const std::string& content = "mp4 bytes") {
        return app_.saved_recording(event, at(start), content);
    }
    // When the call fails, the failure is recorded and an empty array comes back, so a caller's
    // size assertion fails instead of indexing into an error.
    qov::json::Value rows() {
        auto reply = app_.call("recordings");
        EXPECT_TRUE(reply) << reply.error().text;
        return reply ? (*reply)["recordings"] : qov::json::Value::array();
    }
    // Unwraps the store's result. An empty optional means the recording has no processing job.
    std::optional<qov::processing::Job> job(const qov::RecordingId& id) {
        return *app_.store().job(id);
    }

    qov::testing::AppContext app_;
};

// The title comes from the event name. The 61500 ms the platform reports shows as 61.5 seconds. A
// fresh recording is saved, has lost nothing and has its processing queued.
TEST_F(RecordingCommands, RecordingsListsEachRecordingWithItsFileAndDuration) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    app_.platform->set_duration(r.file, 61500ms);
    const std::string expected =
        R"({"id":")" + r.id.text() +
        R"(","title":"Meeting ev1","platform":"zoom","at":"2025-03-02T09:00:00Z","path":")" +
        r.file.string() +
        R"(","bytes":9,"durationSeconds":61.5,"status":{"kind":"saved"},"lost":null,)"
        R"("processing":{"kind":"queued"}})";
    EXPECT_EQ(qov::json::write(rows()), "[" + expected + "]");
}

// Rows come newest first. The recording whose file was removed stays listed, failed, with no path,
// size or duration, but its processing stays queued.
TEST_F(RecordingCommands, RecordingsOrderAndMissingFiles) {
    auto early = recording("ev1", "2025-03-01T09:00:00Z");
    auto a = recording("ev2", "2025-03-02T09:00:00Z");
    auto b = recording("ev3", "2025-03-02T09:00:00Z");
    fs::remove(early.file);
    auto listed = rows();
    ASSERT_EQ(listed.size(), 3u);
    // a and b start at the same instant, so their order is the order of their id texts, the
    // smaller first, not the order they were made in.
    const std::string first = std::min(a.id.text(), b.id.text());
    const std::string second = std::max(a.id.text(), b.id.text());
    EXPECT_EQ(listed[0]["id"], first);
    EXPECT_EQ(listed[1]["id"], second);
    EXPECT_EQ(listed[2]["id"], early.id.text());
    EXPECT_EQ(qov::json::write(listed[2]["status"]),
              R"({"kind":"failed","reason":"Recording file is missing"})");
    EXPECT_TRUE(listed[2]["path"].is_null());
    EXPECT_TRUE(listed[2]["bytes"].is_null());
    EXPECT_TRUE(listed[2]["durationSeconds"].is_null());
    EXPECT_EQ(qov::json::write(listed[2]["processing"]), R"({"kind":"queued"})");
}

TEST_F(RecordingCommands, AFileReplacedUnderItsNameCountsAsMissing) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    fs::remove(r.file);
    std::ofstream(r.file) << "another file";
    // The newcomer is catalogued as a recording of its own; the old one lost its file.
    auto listed = rows();
    ASSERT_EQ(listed.size(), 2u);
    // The old id's row is the failed one; the other row is the newcomer and holds the path.
    for (const auto& row : listed) {
        if (row["id"] == r.id.text()) {
            EXPECT_EQ(qov::json::write(row["status"]),
                      R"({"kind":"failed","reason":"Recording file is missing"})");
        } else {
            EXPECT_EQ(row["path"], r.file.string());
        }
    }
}

// No duration was set, so the first listing measures and gets none. The second listing reuses that
// result, so the platform is asked only once.
TEST_F(RecordingCommands, DurationsAreMeasuredOnceUntilTheFileChanges) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    EXPECT_TRUE(rows()[0]["durationSeconds"].is_null());
    EXPECT_TRUE(rows()[0]["durationSeconds"].is_null());
    EXPECT_EQ(app_.platform->calls(Call::RecordingDuration), 1);

    // The same file grows: its size changes, so it is measured again.
    app_.platform->set_duration(r.file, 90s);
    // Appending four bytes takes the file from 9 to 13 bytes. The changed size makes the next
    // listing measure again and pick up the 90 s now set.
    std::ofstream(r.file, std::ios::app) << "more";
    EXPECT_EQ(rows()[0]["durationSeconds"], 90.0);
    EXPECT_EQ(rows()[0]["bytes"], 13);
    EXPECT_EQ(app_.platform->calls(Call::RecordingDuration), 2);
}

// A session whose capture failed before any file existed is listed as a failed row. It is not a
// recording, so the meeting page refuses its id.
TEST_F(RecordingCommands, ASessionThatFailedBeforeItsFileIsAFailedRow) {
    auto s = app_.store();
    const auto m = qov::testing::meeting("evF", at("2025-03-02T11:00:00Z"), "Planning",
                                         "https://meet.google.com/abc-defg-hij");
    // The meeting is stored for its UTC day first, so the session saved next has a meeting to
    // refer to.
    ASSERT_TRUE(s.upsert_meetings(qov::TimeRange::day_of_utc(m.range.start), {m}));
    ASSERT_TRUE(s.save_session_at(qov::SessionOrigin{m},
                                  qov::session_state::Failed{"no display to record", std::nullopt},
                                  at("2025-03-02T11:01:00Z")));
    auto listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    // The failed row's id is "failed:" followed by the session origin as JSON. Title and platform
    // come from the meeting, and "at" is the meeting's 11:00 start, not the 11:01 save. Path,
    // size, duration and processing are null.
    EXPECT_EQ(qov::json::write(listed[0]),
              R"({"id":"failed:{\"scheduled\":\"evF\"}","title":"Planning","platform":"meet",)"
              R"("at":"2025-03-02T11:00:00Z","path":null,"bytes":null,"durationSeconds":null,)"
              R"("status":{"kind":"failed","reason":"no display to record"},"lost":null,)"
              R"("processing":null})");
    EXPECT_EQ(reply_text(app_.call("meeting", R"({"id":"failed:{\"scheduled\":\"evF\"}"})")),
              "error: not a recording");

    // It takes its place by time among the recordings.
    auto before = recording("ev1", "2025-03-02T10:00:00Z");
    auto after = recording("ev2", "2025-03-02T12:00:00Z");
    listed = rows();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], after.id.text());
    EXPECT_EQ(listed[1]["id"], R"(failed:{"scheduled":"evF"})");
    EXPECT_EQ(listed[2]["id"], before.id.text());
}

// A catalogue row and a session row that cannot be read are failed rows of their own, at the
// end, and every readable recording is still listed.
TEST_F(RecordingCommands, RowsThatCannotBeReadAreListedOnTheirOwn) {
    auto kept = recording("ev1", "2025-03-02T10:00:00Z");
    auto broken = recording("ev2", "2025-03-02T12:00:00Z");
    auto s = app_.store();
    // Overwrites broken's stored state with a picture loss of 31536000001 ms. Going by the
    // expected reason, the state reader refuses that value as longer than a year.
    ASSERT_TRUE(s.connection().exec(
        "UPDATE recordings SET state = '{\"kind\":\"complete\",\"lost\":{\"picture_ms\":"
        "31536000001,\"sound_ms\":0}}' WHERE id = '" +
        broken.id.text() + "'"));
    // A session row whose state is not JSON at all.
    ASSERT_TRUE(s.connection().exec("INSERT INTO sessions VALUES ('evX', 'not json')"));
    auto listed = rows();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], kept.id.text());
    // The two unreadable rows share the start of time, and so follow their ids' order.
    std::map<std::string, qov::json::Value> unreadable;
    // Rows 1 and 2 are gathered by id, so each can be checked whichever of the two comes first.
    for (std::size_t i = 1; i < 3; ++i) unreadable[listed[i]["id"].get<std::string>()] = listed[i];
    // An unreadable row's id is "unreadable:" plus the stored row's id; for the session row that
    // is its event id.
    ASSERT_EQ(unreadable.count("unreadable:" + broken.id.text()), 1u);
    ASSERT_EQ(unreadable.count("unreadable:evX"), 1u);
    const auto& row = unreadable["unreadable:" + broken.id.text()];
    EXPECT_EQ(row["status"]["kind"], "failed");
    EXPECT_EQ(
        row["status"]["reason"],
        "stored row for " + broken.id.text() +
            R"( is invalid: recording state: member "lost.picture_ms" is longer than a year)");
    // Nothing could be read, so there is no processing and no path to show.
    EXPECT_EQ(row["processing"], nullptr);
    EXPECT_EQ(row["path"], nullptr);
}

// "done" has a saved file, so it is a recording and not upcoming. The other three appear in start
// order, each with its plan: will record, failed with the session's reason, or blocked by a
// permission.
TEST_F(RecordingCommands, UpcomingHoldsTodaysMeetingsWithTheirPlans) {
    auto s = app_.store();
    // The UTC day that holds 10:00 on 2025-03-03; all four meetings start within it.
    const auto today = qov::TimeRange::day_of_utc(at("2025-03-03T10:00:00Z"));
    const auto done = qov::testing::meeting("done", at("2025-03-03T08:00:00Z"), "Done");
    const auto past = qov::testing::meeting("past", at("2025-03-03T09:00:00Z"), "Past");
    const auto later = qov::testing::meeting("later", at("2025-03-03T15:00:00Z"), "Later",
                                             "https://meet.google.com/abc-defg-hij");
    // Going on at 10:00, and not recorded since its capture failed.
    const auto now = qov::testing::meeting("now", at("2025-03-03T09:50:00Z"), "Now");
    ASSERT_TRUE(s.upsert_meetings(today, {done, past, now, later}));
    // done's session is saved with a real file, which turns it into a recording.
    const auto file = app_.paths.recordings_dir / "done.mp4";
    std::ofstream(file) << "x";
    ASSERT_TRUE(s.save_session_at(qov::SessionOrigin{done}, qov::session_state::Saved{file},
                                  at("2025-03-03T08:30:00Z")));
    ASSERT_TRUE(s.save_session_at(
        qov::SessionOrigin{now},
        qov::session_state::Failed{"screen capture failed: the screen cast sent no picture",
                                   std::nullopt},
        at("2025-03-03T09:51:00Z")));
    // Chrome automation is missing, which only Meet needs.
    qov::macos::Grants grants{qov::setup::Grant::Granted, qov::setup::Grant::Granted,
                              qov::setup::Grant::Granted, qov::setup::Grant::Denied};
    app_.platform->set_grants(grants);

    auto reply = app_.call("recordings");
    ASSERT_TRUE(reply) << reply.error().text;
    // Each meeting is shown with an end 30 minutes after its start. "now" is failed with exactly
    // the reason its session stored.
    EXPECT_EQ(qov::json::write((*reply)["upcoming"]),
              R"([{"meeting":{"eventId":"past","title":"Past","start":"2025-03-03T09:00:00Z",)"
              R"("end":"2025-03-03T09:30:00Z","platform":"zoom"},"plan":{"kind":"willRecord"}},)"
              R"({"meeting":{"eventId":"now","title":"Now","start":"2025-03-03T09:50:00Z",)"
              R"("end":"2025-03-03T10:20:00Z","platform":"zoom"},"plan":{"kind":"failed",)"
              R"("reason":"screen capture failed: the screen cast sent no picture"}},)"
              R"({"meeting":{"eventId":"later","title":"Later","start":"2025-03-03T15:00:00Z",)"
              R"("end":"2025-03-03T15:30:00Z","platform":"meet"},)"
              R"("plan":{"kind":"blocked","permission":"chromeAutomation"}}])");
    // Two rows: done's saved recording and the failed "now" session.
    EXPECT_EQ((*reply)["recordings"].size(), 2u);  // the failed one is listed too
}

// A file dropped into the recordings folder, with no session behind it, is catalogued when the
// list is read. Its title is the name after the leading date and time.
TEST_F(RecordingCommands, RecordingsImportsNewFilesFromTheFolder) {
    std::ofstream(app_.paths.recordings_dir / "2025-03-01 0900 Found later.mp4") << "x";
    auto listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Found later");
}

TEST_F(RecordingCommands, MeetingPageWithTranscriptAndMedia) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    app_.platform->set_duration(r.file, 1781500ms);
    ASSERT_TRUE(app_.store().save_transcript(transcript_of(r.id)));
    // The id is sent upper-cased, so the lookup cannot depend on the letter case of the id text.
    const std::string upper = [&] {
        std::string t = r.id.text();
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }();

    auto page = app_.call("meeting", R"({"id":")" + upper + R"("})");
    ASSERT_TRUE(page) << page.error().text;
    const std::string id = r.id.text();
    EXPECT_EQ(qov::json::write(*page),
              R"({"id":")" + id +
                  R"(","title":"Meeting ev1","platform":"zoom","startedAt":"2025-03-02T09:00:00Z",)"
                  R"("endedAt":"2025-03-02T09:30:00Z","durationSeconds":1781.5,"attendees":[],)"
                  R"("status":{"kind":"saved"},"lost":null,)"
                  R"("processing":{"kind":"ready"},"transcript":)" +
                  qov::json::write(qov::to_json(transcript_of(r.id))) +
                  R"(,"media":{"video":"media://localhost/)" + id + R"(/video","audio":null}})");

    // The playback copy appears; a link in its place does not count.
    fs::create_directories(app_.paths.audio_dir);
    // A regular <id>.m4a in the audio folder makes the audio link appear.
    std::ofstream(app_.paths.audio_dir / (id + ".m4a")) << "m4a";
    EXPECT_EQ(qov::json::write((*app_.call("meeting", args_id(r.id)))["media"]),
              R"({"video":"media://localhost/)" + id + R"(/video","audio":"media://localhost/)" +
                  id + R"(/audio"})");
    fs::remove(app_.paths.audio_dir / (id + ".m4a"));
    // A symlink under that name is not taken for the playback copy, even though it points at the
    // recording's own file.
    fs::create_symlink(r.file, app_.paths.audio_dir / (id + ".m4a"));
    EXPECT_TRUE((*app_.call("meeting", args_id(r.id)))["media"]["audio"].is_null());
}

TEST_F(RecordingCommands, MeetingOfAMissingOrIncompleteFile) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    // Once the file is moved out of the recordings folder, the page shows failed, with no video,
    // transcript or duration.
    fs::rename(r.file, app_.temp.path / "moved-away.mp4");
    auto page = app_.call("meeting", args_id(r.id));
    ASSERT_TRUE(page);
    EXPECT_EQ(qov::json::write((*page)["status"]),
              R"({"kind":"failed","reason":"Recording file is missing"})");
    EXPECT_TRUE((*page)["media"]["video"].is_null());
    EXPECT_TRUE((*page)["transcript"].is_null());
    EXPECT_TRUE((*page)["durationSeconds"].is_null());

    // An unscheduled call, which has no calendar event behind it.
    qov::Unscheduled call{"Slack huddle 12:00", at("2025-03-02T12:00:00Z"),
                          qov::meeting::Platform::Slack};
    const auto file = app_.paths.recordings_dir / "huddle.mp4";
    std::ofstream(file) << "x";
    app_.platform->set_duration(file, 75s);
    // Left by a crash and catalogued when the program next started, ten minutes on: the stored
    // end is that start, and only the file knows how long the recording is.
    ASSERT_TRUE(app_.store().save_session_at(
        qov::SessionOrigin{call},
        qov::session_state::Failed{"the disk is full", file, {}, qov::StopCause::DiskFull},
        at("2025-03-02T12:10:00Z")));
    // Finds the recording catalogued from the session's file.
    const std::string huddle = app_.catalogued(file).id.text();
    auto leftover = app_.call("meeting", R"({"id":")" + huddle + R"("})");
    ASSERT_TRUE(leftover);
    EXPECT_EQ(qov::json::write((*leftover)["status"]),
              R"({"kind":"incomplete","reason":"the disk is full","cause":"diskFull"})");
    // endedAt is the 12:10 time the session was saved at, while the 75 s duration is measured from
    // the file.
    EXPECT_EQ((*leftover)["endedAt"], "2025-03-02T12:10:00Z");
    EXPECT_EQ((*leftover)["durationSeconds"], 75.0);
    // What was written plays.
    EXPECT_EQ((*leftover)["media"]["video"], "media://localhost/" + huddle + "/video");
}

// The page and the list's row tell the time the machine could not keep alike, in whole
// seconds, a started one counting.
TEST_F(RecordingCommands, MeetingPageAndListTellTheTimeThatCouldNotBeSaved) {
    // Each case gives the loss to store, whether the session failed, and the "lost" JSON expected
    // on both the page and the row.
    struct Row {
        qov::Loss lost;
        bool failed;
        const char* json;
    } rows[] = {
        {qov::Loss{}, false, "null"},
        {qov::Loss{1ms, 0ms}, false, R"({"pictureSeconds":1,"soundSeconds":0})"},
        {qov::Loss{12000ms, 0ms}, false, R"({"pictureSeconds":12,"soundSeconds":0})"},
        {qov::Loss{41001ms, 999ms}, false, R"({"pictureSeconds":42,"soundSeconds":1})"},
        {qov::Loss{3000ms, 2500ms}, true, R"({"pictureSeconds":3,"soundSeconds":3})"},
    };
    int n = 0;
    for (const auto& row : rows) {
        // Each case has its own event and file, so its recording can be told apart from the
        // earlier cases'.
        const std::string event = "loss" + std::to_string(n++);
        const auto m = qov::testing::meeting(event, at("2025-03-02T09:00:00Z"), "Lossy");
        const auto file = app_.paths.recordings_dir / (event + ".mp4");
        std::ofstream(file) << "mp4 bytes";
        // The failed state keeps its file, so it too is catalogued and has a page.
        const qov::SessionState state =
            row.failed
                ? qov::SessionState{qov::session_state::Failed{"the disk is full", file, row.lost}}
                : qov::SessionState{qov::session_state::Saved{file, row.lost}};
        ASSERT_TRUE(
            app_.store().save_session_at(qov::SessionOrigin{m}, state, at("2025-03-02T09:30:00Z")));
        auto page = app_.call("meeting", args_id(app_.catalogued(file).id));
        ASSERT_TRUE(page) << page.error().text;
        EXPECT_EQ(qov::json::write((*page)["lost"]), row.json) << event;
        const std::string id = (*page)["id"];
        int found = 0;
        // The local array named rows hides the fixture helper, so the helper is reached through
        // this.
        for (const auto& listed : this->rows()) {
            if (listed["id"] != id) continue;
            // Exactly one listed row has the page's id, and it carries the same loss.
            ++found;
            EXPECT_EQ(qov::json::write(listed["lost"]), row.json) << event;
        }
        EXPECT_EQ(found, 1) << event;
    }
}

TEST_F(RecordingCommands, IdsThatNameNoRecording) {
    recording("ev1", "2025-03-02T09:00:00Z");
    for (const char* command : {"meeting", "transcribe", "skip_processing"}) {
        // An empty id, text that is not a UUID, and a well-formed UUID that names nothing all get
        // the same refusal from every command.
        for (const char* id : {"", "not-a-uuid", "123e4567-e89b-12d3-a456-426614174000"}) {
            const auto reply = app_.call(command, R"({"id":")" + std::string(id) + R"("})");
            EXPECT_EQ(reply_text(reply), "error: not a recording") << command << " " << id;
            // The page tells this refusal apart by its code, not by the text.
            if (!reply) {
                EXPECT_EQ(reply.error().code, qov::commands::ErrorCode::NotARecording) << command;
            }
        }
    }
    // Refused calls send no meeting-changed event and leave the pipeline asleep.
    EXPECT_EQ(app_.shell->count("meeting-changed"), 0);
    EXPECT_EQ(app_.pipeline_wakes(), 0);
}

TEST_F(RecordingCommands, EditSegmentTrimsMarksAndTellsThePage) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    ASSERT_TRUE(app_.store().save_transcript(transcript_of(r.id)));
    // Blank text is refused before the id is even looked at.
    EXPECT_EQ(
        reply_text(app_.call("edit_segment", R"({"id":"nothing","index":0,"text":" \t\u00a0"})")),
        "error: a line cannot be empty");
    EXPECT_EQ(
        reply_text(app_.call("edit_segment", R"({"id":")" + r.id.text() +
                                                 R"(","index":1,"text":"  Good evening \n"})")),
        "null");
    auto t = *app_.store().transcript(r.id);
    EXPECT_EQ(t->segments[1].text, "Good evening");
    EXPECT_TRUE(t->segments[1].edited);
    EXPECT_FALSE(t->segments[0].edited);
    EXPECT_EQ(app_.shell->payloads("meeting-changed"),
              std::vector<std::string>{"\"" + r.id.text() + "\""});

    // An index past the two lines is refused with the recording id and index in the message, and
    // no further event is sent.
    EXPECT_EQ(reply_text(app_.call("edit_segment",
                                   R"({"id":")" + r.id.text() + R"(","index":7,"text":"x"})")),
              "error: recording " + r.id.text() + " has no line 7");
    EXPECT_EQ(app_.shell->count("meeting-changed"), 1);
}

TEST_F(RecordingCommands, RenameSpeakerNamesAndClears) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    ASSERT_TRUE(app_.store().save_transcript(transcript_of(r.id)));
    const std::string id = r.id.text();
    // Reads speaker {1,0}'s stored name afresh from the store.
    auto name_of = [&] { return (*app_.store().transcript(r.id))->speakers[1].name; };

    // The name is trimmed before it is stored.
    EXPECT_EQ(reply_text(app_.call("rename_speaker",
                                   R"({"id":")" + id + R"(","speaker":[1,0],"name":"  Ann "})")),
              "null");
    EXPECT_EQ(name_of(), "Ann");
    // The speaker key may also be an object with channel and index. A blank name clears the name,
    // as null does.
    EXPECT_TRUE(
        app_.call("rename_speaker",
                  R"({"id":")" + id + R"(","speaker":{"channel":1,"index":0},"name":"  "})"));
    EXPECT_EQ(name_of(), std::nullopt);
    EXPECT_TRUE(
        app_.call("rename_speaker", R"({"id":")" + id + R"(","speaker":[1,0],"name":"Bo"})"));
    EXPECT_TRUE(
        app_.call("rename_speaker", R"({"id":")" + id + R"(","speaker":[1,0],"name":null})"));
    EXPECT_EQ(name_of(), std::nullopt);
    // Each of the four accepted renames sent one meeting-changed event.
    EXPECT_EQ(app_.shell->count("meeting-changed"), 4);

    // An unknown speaker is refused with the key's debug form in the message, and no event is
    // sent.
    EXPECT_EQ(reply_text(app_.call("rename_speaker",
                                   R"({"id":")" + id + R"(","speaker":[0,9],"name":"Cy"})")),
              "error: recording " + id + " has no speaker SpeakerKey { channel: 0, index: 9 }");
    EXPECT_EQ(app_.shell->count("meeting-changed"), 4);
}

TEST_F(RecordingCommands, TranscribeRequeuesAFailedJobAndSparesATranscribedRecording) {
    auto failed = recording("ev1", "2025-03-02T09:00:00Z");
    auto s = app_.store();
    const auto now = at("2025-03-03T10:00:00Z");
    // Start followed by a permanent failure leaves the job failed.
    ASSERT_TRUE(s.advance_job(failed.id, ev::Start{}, now));
    ASSERT_TRUE(s.advance_job(failed.id,
                              ev::Failed{qov::processing::stage_error::Permanent{"refused"}}, now));

    // Transcribe requeues the failed job as Queued{0}. It wakes the pipeline once and sends one
    // meeting-changed event, with the id, and one recordings-changed event.
    EXPECT_EQ(reply_text(app_.call("transcribe", args_id(failed.id))), "null");
    EXPECT_EQ(job(failed.id), qov::processing::Job{qov::processing::job::Queued{0}});
    EXPECT_EQ(app_.pipeline_wakes(), 1);
    EXPECT_EQ(app_.shell->payloads("meeting-changed"),
              std::vector<std::string>{"\"" + failed.id.text() + "\""});
    EXPECT_EQ(app_.shell->count("recordings-changed"), 1);

    auto done = recording("ev2", "2025-03-02T10:00:00Z");
    ASSERT_TRUE(s.save_transcript(transcript_of(done.id)));
    // A transcribed recording gets a null reply but is left with no job, so nothing is queued
    // again.
    EXPECT_EQ(reply_text(app_.call("transcribe", args_id(done.id))), "null");
    EXPECT_EQ(job(done.id), std::nullopt);
}

TEST_F(RecordingCommands, SkipProcessingDependsOnTheStage) {
    auto transcribing = recording("ev1", "2025-03-02T09:00:00Z");
    auto queued = recording("ev2", "2025-03-02T10:00:00Z");
    auto s = app_.store();
    const auto now = at("2025-03-03T10:00:00Z");
    // Start and then Extracted move this job past the queued stage.
    ASSERT_TRUE(s.advance_job(transcribing.id, ev::Start{}, now));
    ASSERT_TRUE(s.advance_job(transcribing.id, ev::Extracted{}, now));
    // Makes the four derived files (upload, playback, pending, partial) for each recording.
    const auto working = app_.write_derived(transcribing.id);
    const auto waiting = app_.write_derived(queued.id);
    auto all_exist = [](const qov::pipeline::DerivedFiles& f, bool exist) {
        for (const auto& file : {f.upload, f.playback, f.pending, f.partial})
            EXPECT_EQ(fs::exists(file), exist) << file;
    };

    // A job that is already under way cannot be skipped: the reply is false, and the job and its
    // files stay. The pipeline wake and the two events counted here all come from this call.
    EXPECT_EQ(reply_text(app_.call("skip_processing", args_id(transcribing.id))), "false");
    EXPECT_TRUE(job(transcribing.id));
    all_exist(working, true);
    EXPECT_EQ(app_.pipeline_wakes(), 1);
    EXPECT_EQ(app_.shell->count("meeting-changed"), 1);
    EXPECT_EQ(app_.shell->count("recordings-changed"), 1);

    // A queued job is skipped: the reply is true, the job is removed and only its own derived
    // files are deleted. The wake count stays at 1, and the row then shows processing as skipped.
    EXPECT_EQ(reply_text(app_.call("skip_processing", args_id(queued.id))), "true");
    EXPECT_EQ(job(queued.id), std::nullopt);
    all_exist(waiting, false);
    all_exist(working, true);
    EXPECT_EQ(app_.pipeline_wakes(), 1);
    for (const auto& row : rows()) {
        if (row["id"] == queued.id.text()) {
            EXPECT_EQ(qov::json::write(row["processing"]), R"({"kind":"skipped"})");
        }
    }
}

TEST_F(RecordingCommands, RevealShowsOnlyARecordingsCurrentFile) {
    auto r = recording("ev1", "2025-03-02T09:00:00Z");
    const auto link = app_.temp.path / "link.mp4";
    // The path is given through a symlink outside the folder. What gets revealed is the canonical
    // path of the recording's real file.
    fs::create_symlink(r.file, link);
    EXPECT_EQ(reply_text(app_.call("reveal", R"({"path":")" + link.string() + R"("})")), "null");
    EXPECT_EQ(app_.platform->revealed(), std::vector<fs::path>{fs::canonical(r.file)});

    // An existing file in the folder that was never catalogued is refused.
    const auto stray = app_.paths.recordings_dir / "not catalogued.txt";
    std::ofstream(stray) << "x";
    EXPECT_EQ(reply_text(app_.call("reveal", R"({"path":")" + stray.string() + R"("})")),
              "error: not a recording");
    // A path that does not exist fails with the system's error text.
    EXPECT_EQ(reply_text(app_.call("reveal",
                                   R"({"path":")" + (app_.temp.path / "gone").string() + R"("})")),
              "error: No such file or directory");
    // The next reveal is made to fail. Its message comes back as the error and is also logged.
    app_.platform->fail_next(Call::Reveal, "open exited with exit status: 1");
    qov::log::Capture capture;
    EXPECT_EQ(reply_text(app_.call("reveal", R"({"path":")" + r.file.string() + R"("})")),
              "error: open exited with exit status: 1");
    EXPECT_TRUE(capture.contains("could not show a recording's file"));
    // Only the link reveal and this failing one reached the platform; the two refused paths never
    // did.
    EXPECT_EQ(app_.platform->calls(Call::Reveal), 2);
}

// Each acknowledgement saves the setting and wakes the pipeline, even when it was already set, and
// neither sends a status event.
TEST_F(RecordingCommands, AcknowledgingTheNoticeTwiceSavesAndWakesTwice) {
    EXPECT_EQ(reply_text(app_.call("acknowledge_cloud_notice")), "null");
    EXPECT_TRUE(app_.settings().cloud_notice_acknowledged);
    EXPECT_EQ(reply_text(app_.call("acknowledge_cloud_notice")), "null");
    EXPECT_TRUE(app_.settings().cloud_notice_acknowledged);
    EXPECT_EQ(app_.pipeline_wakes(), 2);
    EXPECT_EQ(app_.shell->count("status"), 0);
}

TEST_F(RecordingCommands, AStoreThatCannotBeOpenedIsTheCommandsError) {
    // The database path points into a folder that does not exist, so opening the store fails.
    app_.context->paths.database = app_.temp.path / "missing" / "qovmark.sqlite";
    for (const char* command : {"recordings", "meeting", "transcribe", "reveal"}) {
        // The arguments carry both an id and a path, so every command finds what it reads and the
        // only failure left is opening the store.
        auto reply = app_.call(command, R"({"id":"x","path":"/"})");
        ASSERT_FALSE(reply) << command;
        EXPECT_NE(reply.error().text.find("No such file or directory"), std::string::npos)
            << reply.error().text;
    }
}

}  // namespace
