// Transcripts and transcription jobs in the local store.
#include "store/transcript_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "store/store.h"
#include "testing/instants.h"
#include "testing/store_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace job = qov::processing::job;
namespace ev = qov::processing::event;
namespace status = qov::processing::status;
using qov::processing::Stage;

using qov::testing::at;

namespace {

qov::Transcript sample(const qov::RecordingId& id) {
    return qov::Transcript{
        id,
        "en,de",
        {{0, 0, 1500, {0, 0}, "Hello there", {{0, 400, "Hello"}, {500, 1500, "there"}}, false},
         {1,
          1600,
          3000,
          {1, 0},
          "Guten Morgen",
          {{1600, 2200, "Guten"}, {2300, 3000, "Morgen"}},
          false},
         {2, 3100, 3100, {1, 1}, "", {}, false}},
        {{{0, 0}, std::nullopt}, {{1, 0}, "Remote"}, {{1, 1}, std::nullopt}}};
}

// Writes rows straight through SQL to reach states the store's own calls would not leave, then
// reads them back only through the store.
class TranscriptStore : public qov::testing::StoreTest {
  protected:
    // A catalogue row with a queued job, as a saved capture leaves it.
    qov::RecordingId recording(const char* process = "auto") {
        // The id is random, so each call gives a separate recording within one test. The literal
        // row fills every column, and the last one is the process mode taken from the argument.
        auto id = qov::RecordingId::generate();
        exec("INSERT INTO recordings VALUES ('" + id.text() +
             "', NULL, NULL, 't', NULL, '2025-03-01T09:00:00.000000000Z', "
             "'2025-03-01T09:30:00.000000000Z', '[]', "
             "'/r/t.mp4', '/r/t.mp4', NULL, '{\"kind\":\"complete\"}', '" +
             process + "')");
        // This mirrors what a saved capture does. For "auto" it leaves a Queued{0} job. For "skip"
        // it leaves none, as the EnqueueRules test checks.
        auto q = qov::transcript_store::queue(store().connection(), id.text());
        EXPECT_TRUE(q);
        return id;
    }

    // This is an upsert that replaces only the state. It therefore works whether or not
    // recording() already queued a job for the id.
    void set_job(const qov::RecordingId& id, const qov::processing::Job& j) {
        exec("INSERT INTO jobs VALUES ('" + id.text() + "', '" +
             qov::json::write(qov::processing::to_json(j)) +
             "') ON CONFLICT (recording) DO UPDATE SET state = excluded.state");
    }

    // A store error is reported as a failure and then reads as "no job". Callers can then compare
    // directly against std::nullopt.
    std::optional<qov::processing::Job> job_of(const qov::RecordingId& id) {
        auto j = store().job(id);
        EXPECT_TRUE(j) << j.error().display();
        return j ? *j : std::nullopt;
    }

    // Reads the whole catalogue fresh each time, so changes made by exec to the process column are
    // seen. A miss records a failure and returns the first row so the caller can go on.
    qov::StoredRecording stored(const qov::RecordingId& id) {
        auto all = store().recordings();
        EXPECT_TRUE(all);
        for (const auto& r : *all) {
            if (r.id == id) return r;
        }
        ADD_FAILURE() << "no row for " << id.text();
        return (*all)[0];
    }

    // Writing 'integrity-check' into the FTS5 table's own column runs its consistency check. A
    // rank of 1 also compares the index against the content it is built from, so triggers that
    // fell out of step would fail here.
    void integrity_check() {
        auto r = store().connection().exec(
            "INSERT INTO segments_fts (segments_fts, rank) VALUES ('integrity-check', 1)");
        EXPECT_TRUE(r) << r.error().display();
    }

    // The word is spliced into the MATCH text, so it must be a plain token. The lowercase queries
    // below match the capitalised "Morgen", which shows the index folds case.
    std::int64_t matches(const std::string& word) {
        return std::stoll(
            text("SELECT count(*) FROM segments_fts WHERE segments_fts MATCH '" + word + "'"));
    }
};

TEST_F(TranscriptStore, SavedTranscriptReadsBackWhole) {
    const auto id = recording();
    // A fresh recording has a queued job but no transcript, and that reads as an empty optional,
    // not an error.
    EXPECT_EQ(*store().transcript(id), std::nullopt);  // a job but no transcript
    EXPECT_EQ(job_of(id), qov::processing::Job{job::Queued{0}});

    const auto t = sample(id);
    // A successful save also deletes the recording's job.
    ASSERT_TRUE(store().save_transcript(t));
    EXPECT_EQ(*store().transcript(id), t);
    EXPECT_EQ(job_of(id), std::nullopt);
    // Word timings are kept as one JSON array per line, with camelCase keys in field order.
    EXPECT_EQ(
        text("SELECT words FROM segments WHERE idx = 0"),
        R"([{"startMs":0,"endMs":400,"text":"Hello"},{"startMs":500,"endMs":1500,"text":"there"}])");

    const auto bare = recording();
    // A transcript row with no lines or speakers reads back with both lists empty.
    exec("INSERT INTO transcripts VALUES ('" + bare.text() + "', 'en')");
    EXPECT_EQ(*store().transcript(bare), (qov::Transcript{bare, "en", {}, {}}));

    // Any nonzero value in the edited column reads as true.
    exec("UPDATE segments SET edited = 7 WHERE idx = 1");
    EXPECT_TRUE((*store().transcript(id))->segments[1].edited);
    // A negative start time fails the whole read. The error names the recording, not the line.
    exec("UPDATE segments SET words = '[{\"startMs\":-1}]' WHERE idx = 1");
    auto bad = store().transcript(id);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("stored row for " + id.text() + " is invalid: "))
        << bad.error().display();
}

// A second save is ignored for content: the language, line count, edited text and speaker name all
// stay from the first save. It still clears the job re-queued at the step below.
TEST_F(TranscriptStore, SavingTwiceKeepsEditsAndStillDropsTheJob) {
    const auto id = recording();
    ASSERT_TRUE(store().save_transcript(sample(id)));
    ASSERT_TRUE(store().edit_segment(id, 0, "Hello, there"));
    ASSERT_TRUE(store().rename_speaker(id, {0, 0}, "Me"));
    set_job(id, job::Queued{0});

    auto other = sample(id);
    other.language = "fr";
    other.segments.resize(1);
    other.segments[0].text = "Bonjour";
    ASSERT_TRUE(store().save_transcript(other));
    auto kept = *store().transcript(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->language, "en,de");
    EXPECT_EQ(kept->segments.size(), 3u);
    EXPECT_EQ(kept->segments[0].text, "Hello, there");
    EXPECT_TRUE(kept->segments[0].edited);
    EXPECT_EQ(kept->speakers[0].name, "Me");
    EXPECT_EQ(job_of(id), std::nullopt);
}

TEST_F(TranscriptStore, TranscriptWithAnUnknownSpeakerStoresNothing) {
    const auto id = recording();
    auto t = sample(id);
    // Key {1,5} is not among the speakers, so the database refuses the line. The checks that
    // follow show the save is all or nothing: no transcript, no lines, and the job untouched.
    t.segments[1].speaker = {1, 5};
    auto r = store().save_transcript(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qov::store_error::Sqlite>());
    EXPECT_EQ(*store().transcript(id), std::nullopt);
    EXPECT_EQ(text("SELECT count(*) FROM segments"), "0");
    EXPECT_EQ(job_of(id), qov::processing::Job{job::Queued{0}});
}

TEST_F(TranscriptStore, EditingLinesAndNamingSpeakers) {
    const auto id = recording();
    ASSERT_TRUE(store().save_transcript(sample(id)));

    // Editing a line to empty text still marks it edited. Its neighbours stay unedited.
    ASSERT_TRUE(store().edit_segment(id, 1, ""));
    auto t = *store().transcript(id);
    EXPECT_EQ(t->segments[1].text, "");
    EXPECT_TRUE(t->segments[1].edited);
    EXPECT_FALSE(t->segments[0].edited);
    auto missing = store().edit_segment(id, 7, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "recording " + id.text() + " has no line 7");

    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    } cases[] = {
        {"  Ann Smith \t", "Ann Smith"},
        {"   ", std::nullopt},
        {"\xC2\xA0"
         "Bob"
         "\xE3\x80\x80",
         "Bob"},  // no-break and ideographic spaces
        {std::nullopt, std::nullopt},
        {"Zoë", "Zoë"},
    };
    // All cases rename the same speaker in order. So "   " clearing a name after "Ann Smith" shows
    // that a blank removes an existing name. Trimming covers Unicode spaces as well as tabs, and
    // keeps non-ASCII letters.
    for (const auto& c : cases) {
        ASSERT_TRUE(store().rename_speaker(id, {1, 0}, c.given));
        EXPECT_EQ((*store().transcript(id))->speakers[1].name, c.stored)
            << c.given.value_or("<none>");
    }
    // Speaker {1,9} is unknown, so the rename fails. The error uses describe() to format the key.
    auto nobody = store().rename_speaker(id, {1, 9}, "X");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().display(),
              "recording " + id.text() + " has no speaker " + qov::describe(qov::SpeakerKey{1, 9}));
}

// The index follows each write path. A save adds rows, an edit drops the old word and adds the new
// one, and deleting the recording cascades through lines, index entries and speakers.
TEST_F(TranscriptStore, FullTextIndexFollowsSaveEditAndCascade) {
    const auto id = recording();
    ASSERT_TRUE(store().save_transcript(sample(id)));
    integrity_check();
    EXPECT_EQ(matches("morgen"), 1);

    ASSERT_TRUE(store().edit_segment(id, 1, "Good morning"));
    integrity_check();
    EXPECT_EQ(matches("morgen"), 0);
    EXPECT_EQ(matches("morning"), 1);

    exec("DELETE FROM recordings WHERE id = '" + id.text() + "'");
    integrity_check();
    EXPECT_EQ(matches("morning"), 0);
    EXPECT_EQ(matches("hello"), 0);
    EXPECT_EQ(text("SELECT count(*) FROM speakers"), "0");
}

TEST_F(TranscriptStore, ProcessingStatus) {
    const auto id = recording();
    struct Case {
        std::optional<qov::processing::Job> job;
        qov::processing::Processing expected;
    } cases[] = {
        {std::nullopt, status::NotProcessed{}},
        {job::Queued{1}, status::Queued{}},
        {job::Running{Stage::Extracting, 1}, status::Extracting{}},
        {job::Running{Stage::Transcribing, 1}, status::Transcribing{}},
        {job::Failed{Stage::Transcribing,
                     qov::processing::failure::Retryable{at("2025-03-01T10:00:00Z")}, 2},
         status::Failed{Stage::Transcribing, at("2025-03-01T10:00:00Z"), std::nullopt, 2}},
        {job::Failed{Stage::Extracting, qov::processing::failure::Permanent{"no audio"}, 1},
         status::Failed{Stage::Extracting, std::nullopt, "no audio", 1}},
        {job::Failed{
             Stage::Extracting,
             qov::processing::failure::Permanent{"no sound", qov::processing::Final::NoAudio}, 0},
         status::Failed{Stage::Extracting, std::nullopt, "no sound", 0,
                        qov::processing::Final::NoAudio}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qov::processing::diagnostic(c.expected));
        // Clears every job before each case. The first case therefore sees recording() with its
        // queued job removed, which reads as NotProcessed.
        exec("DELETE FROM jobs");
        if (c.job) set_job(id, *c.job);
        // Maps the job to a status. A retryable failure carries its retry instant and no message.
        // A permanent one carries its message and no instant. The attempt count and any Final
        // reason pass through unchanged.
        auto p = store().processing(stored(id));
        ASSERT_TRUE(p) << p.error().display();
        EXPECT_EQ(*p, c.expected);
    }

    // Skip wins over any job; a transcript wins over skip.
    set_job(id, job::Queued{0});
    // The recording still has a queued job here, yet the status reads Skipped.
    exec("UPDATE recordings SET process = 'skip'");
    EXPECT_EQ(*store().processing(stored(id)), qov::processing::Processing{status::Skipped{}});
    exec("INSERT INTO transcripts VALUES ('" + id.text() + "', 'en')");
    EXPECT_EQ(*store().processing(stored(id)), qov::processing::Processing{status::Ready{}});
}

// Enqueue always sets the process mode back to "auto". A failed job restarts as Queued{0},
// dropping its three attempts. A running job is left as it is. A skipped recording without a job
// gains one. A transcribed recording gets no job. An unknown id is an error.
TEST_F(TranscriptStore, EnqueueRules) {
    const auto failed = recording();
    set_job(failed,
            job::Failed{Stage::Transcribing, qov::processing::failure::Permanent{"too long"}, 3});
    exec("UPDATE recordings SET process = 'skip' WHERE id = '" + failed.text() + "'");
    ASSERT_TRUE(store().enqueue(failed));
    EXPECT_EQ(text("SELECT state FROM jobs WHERE recording = '" + failed.text() + "'"),
              R"({"kind":"queued","attempts":0})");
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + failed.text() + "'"), "auto");

    const auto running = recording("skip");
    set_job(running, job::Running{Stage::Transcribing, 2});
    ASSERT_TRUE(store().enqueue(running));
    EXPECT_EQ(job_of(running), (qov::processing::Job{job::Running{Stage::Transcribing, 2}}));
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + running.text() + "'"), "auto");

    const auto skipped = recording("skip");
    EXPECT_EQ(job_of(skipped), std::nullopt);  // a skipped recording gets no job
    ASSERT_TRUE(store().enqueue(skipped));
    EXPECT_EQ(job_of(skipped), qov::processing::Job{job::Queued{0}});

    const auto transcribed = recording("skip");
    exec("INSERT INTO transcripts VALUES ('" + transcribed.text() + "', 'en')");
    ASSERT_TRUE(store().enqueue(transcribed));
    EXPECT_EQ(job_of(transcribed), std::nullopt);
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + transcribed.text() + "'"),
              "auto");

    const auto unknown = qov::RecordingId::generate();
    auto r = store().enqueue(unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recording " + unknown.text() + " does not exist");
}

// The return value says whether skipping took effect. A job that is transcribing is not
// interrupted, and the call answers false. An extracting job is dropped, the mode becomes "skip",
// and the call answers true. Once there is no job, repeating the call is still true. A transcribed
// recording answers false and stays "auto".
TEST_F(TranscriptStore, SkipProcessingRules) {
    const auto sending = recording();
    set_job(sending, job::Running{Stage::Transcribing, 1});
    EXPECT_FALSE(*store().skip_processing(sending));
    EXPECT_EQ(job_of(sending), (qov::processing::Job{job::Running{Stage::Transcribing, 1}}));
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + sending.text() + "'"), "auto");

    const auto extracting = recording();
    set_job(extracting, job::Running{Stage::Extracting, 1});
    EXPECT_TRUE(*store().skip_processing(extracting));
    EXPECT_EQ(job_of(extracting), std::nullopt);
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + extracting.text() + "'"),
              "skip");
    EXPECT_TRUE(*store().skip_processing(extracting));  // no job left: still fine

    const auto transcribed = recording();
    ASSERT_TRUE(store().save_transcript(sample(transcribed)));
    EXPECT_FALSE(*store().skip_processing(transcribed));
    EXPECT_EQ(text("SELECT process FROM recordings WHERE id = '" + transcribed.text() + "'"),
              "auto");

    auto r = store().skip_processing(qov::RecordingId::generate());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qov::store_error::RecordingNotFound>());
}

// The expected states come from processing::advance itself. The test therefore checks that the
// store persists whatever the state machine answers, not any particular transition.
TEST_F(TranscriptStore, AdvanceJobSteps) {
    const qov::Instant now = at("2025-03-01T10:00:00Z");
    const auto id = recording();
    auto started = store().advance_job(id, ev::Start{}, now);
    ASSERT_TRUE(started) << started.error().display();
    // The state machine decides the step; the store persists what it answers.
    const qov::processing::Job running =
        *qov::processing::advance(job::Queued{0}, ev::Start{}, now);
    ASSERT_TRUE(std::holds_alternative<job::Running>(running));
    ASSERT_EQ(*started, running) << qov::processing::diagnostic(**started);
    EXPECT_EQ(job_of(id), running);

    // Retry on a running job is refused. The store reports a Job error naming the event and the
    // job, and the saved state stays as it was.
    auto refused = store().advance_job(id, ev::Retry{}, now);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<qov::store_error::Job>());
    EXPECT_TRUE(refused.error().display().starts_with("event ")) << refused.error().display();
    EXPECT_NE(refused.error().display().find(" cannot happen to job "), std::string::npos);
    EXPECT_EQ(job_of(id), running);

    const auto requeued = *qov::processing::advance(running, ev::Interrupted{}, now);
    EXPECT_EQ(*store().advance_job(id, ev::Interrupted{}, now), requeued);
    EXPECT_EQ(job_of(id), requeued);

    const auto skipped = recording();
    exec("UPDATE recordings SET process = 'skip' WHERE id = '" + skipped.text() + "'");
    // A skipped recording's queued job is not advanced. The call answers an empty optional rather
    // than an error.
    EXPECT_EQ(*store().advance_job(skipped, ev::Start{}, now), std::nullopt);
    EXPECT_EQ(job_of(skipped), qov::processing::Job{job::Queued{0}});

    const auto none = qov::RecordingId::generate();
    // For an id with no row, every event yields an empty optional, not an error.
    for (const qov::processing::JobEvent& e : {qov::processing::JobEvent{ev::Start{}},
                                               {ev::Extracted{}},
                                               {ev::Interrupted{}},
                                               {ev::Retry{}}}) {
        EXPECT_EQ(*store().advance_job(none, e, now), std::nullopt);
    }
}

// Recovery turns each Running job back into Queued, keeping its attempt count: Transcribing 2
// becomes Queued{2}. It leaves failed and queued jobs alone, and it neither adds nor removes rows.
TEST_F(TranscriptStore, RecoverJobsRequeuesRunningOnes) {
    const auto a = recording();
    const auto b = recording();
    const auto c = recording();
    const auto d = recording();
    set_job(a, job::Running{Stage::Transcribing, 2});
    set_job(b, job::Running{Stage::Extracting, 1});
    const qov::processing::Job failed = job::Failed{
        Stage::Extracting, qov::processing::failure::Retryable{at("2025-03-01T10:00:00Z")}, 1};
    set_job(c, failed);
    ASSERT_TRUE(store().recover_jobs());
    EXPECT_EQ(job_of(a), qov::processing::Job{job::Queued{2}});
    EXPECT_EQ(job_of(b), qov::processing::Job{job::Queued{1}});
    EXPECT_EQ(job_of(c), failed);
    EXPECT_EQ(job_of(d), qov::processing::Job{job::Queued{0}});
    auto all = store().jobs();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);
}

TEST_F(TranscriptStore, UnreadableJobRowFailsEveryReader) {
    const auto good = recording();
    const auto bad = recording();
    set_job(good, job::Running{Stage::Transcribing, 1});
    // One unreadable state makes the list, the single read and recovery all fail with an error
    // naming that recording. Recovery must not have touched the other row, which is still Running
    // afterwards.
    exec("UPDATE jobs SET state = 'nonsense' WHERE recording = '" + bad.text() + "'");
    const std::string prefix = "stored row for " + bad.text() + " is invalid: ";
    auto jobs = store().jobs();
    ASSERT_FALSE(jobs);
    EXPECT_TRUE(jobs.error().display().starts_with(prefix)) << jobs.error().display();
    auto one = store().job(bad);
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().display().starts_with(prefix));
    auto recover = store().recover_jobs();
    ASSERT_FALSE(recover);
    EXPECT_TRUE(recover.error().display().starts_with(prefix));
    EXPECT_EQ(job_of(good), (qov::processing::Job{job::Running{Stage::Transcribing, 1}}));

    // An id that is no UUID is named as stored.
    exec("PRAGMA foreign_keys = 0");
    exec("INSERT INTO jobs VALUES ('x-1', '{\"kind\":\"queued\",\"attempts\":0}')");
    // Resets every state to a valid one, including the bad row's. The non-UUID id is then the only
    // fault, and the error quotes it as stored.
    exec("UPDATE jobs SET state = '{\"kind\":\"queued\",\"attempts\":0}'");
    auto listed = store().jobs();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().display().starts_with("stored row for x-1 is invalid: "))
        << listed.error().display();
}

}  // namespace
