#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "store/recording_store.h"
#include "store/transcript_store.h"
#include "testing/engine_support.h"
#include "testing/extract_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"
#include "testing/wait.h"

namespace qov::pipeline {
namespace {

namespace fs = std::filesystem;
namespace job = processing::job;
namespace ev = processing::event;
namespace se = processing::stage_error;
using namespace std::chrono_literals;

const Instant kNow = *time::parse("2025-03-10T10:00:00Z");

// A pipeline driven pass by pass on the test's thread, over a real store and the fake
// service's account; workers are captured rather than started.
struct Loop {
    testing::TempDir dir{"qov-loop"};
    testing::FakeService server;
    fs::path recordings = dir.path / "recordings";
    fs::path audio = dir.path / "audio";
    std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
    std::pair<Sender<shell::MenuWake>, Receiver<shell::MenuWake>> menu = channel<shell::MenuWake>();
    StatusHandle status{shell, Status{}, menu.first};
    AuthHandle account = server.account();
    std::shared_ptr<WorkGate> gate = std::make_shared<WorkGate>([] {});
    std::pair<Sender<Input>, Receiver<Input>> inbox = channel<Input>();
    Instant utc = kNow;
    std::chrono::steady_clock::time_point steady{};
    std::vector<Work> workers;
    std::optional<Pipeline> pipeline;
    std::optional<Store> side;  // the test's own connection

    Loop() {
        fs::create_directories(recordings);
        auto store = Store::open(dir.path / "qovmark.sqlite", 100ms);
        EXPECT_TRUE(store);
        auto other = Store::open(dir.path / "qovmark.sqlite", 100ms);
        EXPECT_TRUE(other);
        side.emplace(std::move(*other));
        pipeline::Setup setup{shell,
                              status,
                              account,
                              gate,
                              audio,
                              recordings,
                              std::make_shared<testing::ExtractPlatform>(),
                              server.service(),
                              [this] { return utc; },
                              [this] { return steady; },
                              [this](Work w) { workers.push_back(std::move(w)); }};
        pipeline.emplace(std::move(setup), std::move(*store), inbox.first);
    }

    // The cloud features open: notice acknowledged, account of the organisation known.
    void open_cloud() {
        Settings settings;
        settings.cloud_notice_acknowledged = true;
        ASSERT_TRUE(side->save_settings(settings));
        ASSERT_TRUE(account.grant());
    }

    // A catalogued recording with a queued job, its file in the recordings folder.
    RecordingId add(const std::string& name, Instant ended, const char* process = "auto") {
        const fs::path file = recordings / (name + ".mp4");
        std::ofstream(file) << name;
        auto identity = recording_store::file_identity(file);
        const auto id = RecordingId::generate();
        exec("INSERT INTO recordings VALUES ('" + id.text() + "', NULL, NULL, '" + name +
             "', NULL, '" + time::to_db_text(ended - 30min) + "', '" + time::to_db_text(ended) +
             "', '[]', '" + file.string() + "', '" + file.string() + "', '" + **identity +
             "', '{\"kind\":\"complete\"}', '" + process + "')");
        // A skipped recording gets a job row anyway: its preference alone must keep it back.
        exec("INSERT INTO jobs VALUES ('" + id.text() + "', '" +
             transcript_store::queued_job_json() + "')");
        return id;
    }
    void exec(const std::string& sql) {
        auto r = side->connection().exec(sql);
        ASSERT_TRUE(r) << r.error().display();
    }
    // The pipeline's own connection refuses every write until `release`.
    void lock() { ASSERT_TRUE(pipeline->store().connection().exec("PRAGMA query_only = ON")); }
    void release() { ASSERT_TRUE(pipeline->store().connection().exec("PRAGMA query_only = OFF")); }

    std::optional<processing::Job> job_of(const RecordingId& id) {
        auto j = side->job(id);
        EXPECT_TRUE(j);
        return j ? *j : std::nullopt;
    }
    Cloud cloud() const { return status.snapshot().cloud; }

    void finish(const RecordingId& id, std::variant<JobResult, Transcript> result,
                std::optional<std::uint64_t> generation = {}) {
        pipeline->handle(input::Finished{
            Outcome{id, generation.value_or(account.generation()), std::move(result)}});
    }
    // The cloud open and one recording's worker started.
    RecordingId running() {
        open_cloud();
        const auto id = add("one", kNow - 1h);
        pipeline->pass();
        EXPECT_EQ(workers.size(), 1u);
        return id;
    }
    bool ask(const RecordingId& id) {
        std::promise<bool> reply;
        auto answer = reply.get_future();
        pipeline->handle(input::MayUpload{id, std::move(reply)});
        return answer.get();
    }
};

JobResult event(processing::JobEvent e, std::optional<Cloud> service = std::nullopt) {
    return JobResult{std::move(e), service};
}

TEST(Pipeline, StartsOnlyTheDueJobWithItsVerifiedFile) {
    Loop loop;
    loop.open_cloud();
    const auto recent = loop.add("recent", kNow - 119s);
    const auto skipped = loop.add("skipped", kNow - 1h, "skip");
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::Available);
    EXPECT_TRUE(loop.workers.empty());  // 119 s since its end; the other is skipped

    loop.utc = kNow + 1s;
    loop.pipeline->pass();
    ASSERT_EQ(loop.workers.size(), 1u);
    const Work& w = loop.workers[0];
    EXPECT_EQ(w.recording, recent);
    EXPECT_EQ(w.file.file.path, loop.recordings / "recent.mp4");
    EXPECT_EQ(w.file.identity, **recording_store::file_identity(w.file.file.path));
    EXPECT_EQ(w.generation, loop.account.generation());
    EXPECT_EQ(loop.job_of(recent), processing::Job(job::Running{}));
    EXPECT_EQ(loop.job_of(skipped), processing::Job(job::Queued{}));
    EXPECT_EQ(loop.shell->payloads("meeting-changed"),
              std::vector<std::string>{"\"" + recent.text() + "\""});

    // While it runs no other job starts.
    loop.add("another", kNow - 1h);
    loop.pipeline->pass();
    EXPECT_EQ(loop.workers.size(), 1u);
}

TEST(Pipeline, WhileRecoveryFailsNoJobStartsButTheStatusIsPublished) {
    Loop loop;
    loop.open_cloud();
    const auto id = loop.add("interrupted", kNow - 1h);
    loop.exec(
        "UPDATE jobs SET state = '{\"kind\":\"running\",\"stage\":\"transcribing\","
        "\"attempts\":1}'");
    log::Capture log;
    loop.lock();
    loop.pipeline->pass();
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::Available);
    EXPECT_TRUE(loop.workers.empty());
    EXPECT_TRUE(log.contains("could not return interrupted transcriptions to the queue"));
    loop.release();

    loop.pipeline->pass();
    EXPECT_EQ(loop.workers.size(), 1u);
    EXPECT_EQ(loop.job_of(id), processing::Job(job::Running{processing::Stage::Extracting, 1}));
}

TEST(Pipeline, UnreadableSettingsKeepTheNoticePendingAndCancelTheRunningWork) {
    Loop loop;
    loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    loop.exec("UPDATE settings SET value = '{\"broken\":' WHERE key = 'settings'");
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::NoticePending);
    EXPECT_TRUE(loop.workers[0].work.cancelled());
}

TEST(Pipeline, SkippingWhileTheWorkerRunsCancelsDiscardsAndRemovesTheDerivedFiles) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    ASSERT_TRUE(loop.side->skip_processing(id));
    loop.pipeline->pass();
    EXPECT_TRUE(loop.workers[0].work.cancelled());

    fs::create_directories(loop.audio);
    const auto files = derived_files(loop.audio, id);
    for (const auto& p : {files.upload, files.playback, files.pending, files.partial})
        std::ofstream(p) << "x";
    log::Capture log;
    loop.finish(id, event(ev::Interrupted{}));
    EXPECT_TRUE(log.contains("result discarded: the job was stopped or the account changed"));
    EXPECT_FALSE(log.contains("transcription job event ignored"));
    EXPECT_TRUE(fs::is_empty(loop.audio));
    EXPECT_EQ(loop.job_of(id), std::nullopt);
    EXPECT_EQ(loop.pipeline->current(), std::nullopt);
}

TEST(Pipeline, AMovedFileIsFoundAndAReplacedOneFailsForGood) {
    Loop loop;
    loop.open_cloud();
    const auto moved = loop.add("moved", kNow - 2h);
    fs::rename(loop.recordings / "moved.mp4", loop.recordings / "moved elsewhere.mp4");
    loop.pipeline->pass();
    ASSERT_EQ(loop.workers.size(), 1u);
    EXPECT_EQ(loop.workers[0].recording, moved);
    EXPECT_EQ(loop.workers[0].file.file.path, loop.recordings / "moved elsewhere.mp4");
    loop.finish(moved, event(ev::Interrupted{}));  // back to queued

    Loop other;
    other.open_cloud();
    const auto replaced = other.add("replaced", kNow - 1h);
    fs::remove(other.recordings / "replaced.mp4");
    std::ofstream(other.recordings / "replaced.mp4") << "another file";
    other.pipeline->pass();
    EXPECT_TRUE(other.workers.empty());
    auto j = other.job_of(replaced);
    ASSERT_TRUE(j);
    auto* failed = std::get_if<job::Failed>(&*j);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure, processing::Failure(processing::failure::Permanent{
                                   "the recording file is missing or was replaced"}));
    // The gate was given back.
    EXPECT_TRUE(other.gate->claim());
}

TEST(Pipeline, AccountChecksBackOffToTenMinutesAndOneSuccessResetsThem) {
    Loop loop;
    Settings settings;
    settings.cloud_notice_acknowledged = true;
    ASSERT_TRUE(loop.side->save_settings(settings));
    loop.server.set_token_status(500);
    log::Capture log;

    // Signed in with no ID token seen yet: "checking", and a check at once.
    const std::vector<int> gaps = {60, 120, 240, 480, 600, 600};
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::Checking);
    EXPECT_EQ(loop.server.token_requests(), 1);
    int expected = 1;
    for (int gap : gaps) {
        EXPECT_EQ(loop.pipeline->check_interval(), std::chrono::seconds(gap));
        loop.steady += std::chrono::seconds(gap) - 1s;
        loop.pipeline->pass();
        EXPECT_EQ(loop.server.token_requests(), expected);  // not yet
        loop.steady += 1s;
        loop.pipeline->pass();
        EXPECT_EQ(loop.server.token_requests(), ++expected);
    }
    EXPECT_TRUE(log.contains("could not check the Google account for cloud features"));

    loop.server.set_token_status(200);
    loop.steady += 600s;
    loop.pipeline->pass();
    EXPECT_EQ(loop.pipeline->check_interval(), 30s);
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::Available);
}

TEST(Pipeline, ASuccessfulCheckClearsACheckingServiceState) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    loop.finish(id, event(ev::Interrupted{}, Cloud::Checking));
    EXPECT_EQ(loop.pipeline->service_state(), Cloud::Checking);
    loop.pipeline->pass();  // shows "checking" and checks the account
    EXPECT_EQ(loop.cloud(), Cloud::Checking);
    EXPECT_EQ(loop.pipeline->service_state(), std::nullopt);
    loop.pipeline->pass();
    EXPECT_EQ(loop.cloud(), Cloud::Available);
}

TEST(Pipeline, AnOutcomeOfAnOlderAccountGenerationIsDiscarded) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    log::Capture log;
    loop.finish(id, event(ev::Failed{se::Permanent{"bad"}}), loop.workers[0].generation + 1);
    EXPECT_TRUE(log.contains("result discarded: the job was stopped or the account changed"));
    EXPECT_EQ(loop.job_of(id), processing::Job(job::Queued{}));
    EXPECT_TRUE(loop.gate->claim());
}

TEST(Pipeline, AnEventTheStoreCouldNotWriteIsKeptAndAppliedFirstNextPass) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    log::Capture log;
    loop.lock();
    loop.finish(id, event(ev::Failed{se::Offline{}}, Cloud::Offline));
    EXPECT_TRUE(log.contains("transcription job not saved"));
    EXPECT_EQ(loop.pipeline->deferred().size(), 1u);
    loop.release();

    loop.pipeline->pass();
    EXPECT_TRUE(loop.pipeline->deferred().empty());
    auto j = loop.job_of(id);
    ASSERT_TRUE(j);
    EXPECT_TRUE(std::holds_alternative<job::Failed>(*j));
    EXPECT_EQ(loop.cloud(), Cloud::Offline);
}

TEST(Pipeline, MayUploadIsYesOnlyForTheCurrentUncancelledWork) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    EXPECT_FALSE(loop.ask(RecordingId::generate()));
    EXPECT_TRUE(loop.ask(id));
    EXPECT_EQ(loop.job_of(id), processing::Job(job::Running{processing::Stage::Transcribing, 0}));
    loop.gate->cancel();
    EXPECT_FALSE(loop.ask(id));
}

TEST(Pipeline, ATranscriptIsSavedAndAnnouncedOrItsJobFailsForAPassingReason) {
    Loop loop;
    const auto id = loop.running();
    ASSERT_EQ(loop.workers.size(), 1u);
    auto transcript = transcript::parse_deepgram(id, testing::kTranscription);
    ASSERT_TRUE(transcript);
    log::Capture log;
    loop.finish(id, *transcript);
    EXPECT_TRUE(log.contains("transcript saved"));
    EXPECT_TRUE(log.contains("lines=3"));
    EXPECT_EQ(loop.job_of(id), std::nullopt);
    auto saved = loop.side->transcript(id);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->segments.size(), 3u);
    EXPECT_EQ(loop.shell->payloads("recordings-changed").size(), 2u);  // started, saved

    const auto second = loop.add("two", kNow - 1h);
    loop.pipeline->pass();
    ASSERT_EQ(loop.workers.size(), 2u);
    loop.lock();
    loop.finish(second, *transcript::parse_deepgram(second, testing::kTranscription));
    loop.release();
    EXPECT_TRUE(log.contains("could not save the transcript"));
    loop.pipeline->pass();
    auto j = loop.job_of(second);
    ASSERT_TRUE(j);
    EXPECT_TRUE(std::holds_alternative<job::Failed>(*j));
}

TEST(Pipeline, ASecondStartIsIgnored) {
    testing::TempDir dir("qov-start");
    testing::FakeService server;
    auto shell = std::make_shared<testing::FakeShell>();
    auto [menu, menu_receiver] = channel<shell::MenuWake>();
    auto setup = [&] {
        return pipeline::Setup{shell,
                               StatusHandle(shell, Status{}, menu),
                               server.account(),
                               std::make_shared<WorkGate>([] {}),
                               dir.path / "audio",
                               dir.path / "recordings",
                               std::make_shared<testing::ExtractPlatform>(),
                               server.service()};
    };
    auto first = Store::open(dir.path / "qovmark.sqlite");
    auto second = Store::open(dir.path / "qovmark.sqlite");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(start(setup(), std::move(*first)));
    EXPECT_FALSE(start(setup(), std::move(*second)));
    // The running pipeline publishes its first status ("noticePending").
    qov::testing::waitFor(
        [&] {
            wake();
            return shell->count("status") != 0;
        },
        5s);
    ASSERT_EQ(shell->count("status"), 1);
    EXPECT_NE(shell->payloads("status")[0].find("\"cloud\":\"noticePending\""), std::string::npos);
}

}  // namespace
}  // namespace qov::pipeline
