#include "pipeline/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "store/recording_store.h"
#include "testing/extract_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"

namespace qov::pipeline {
namespace {

namespace fs = std::filesystem;
namespace se = processing::stage_error;
namespace ev = processing::event;
using processing::Final;
using namespace std::chrono_literals;
using testing::Answer;

constexpr const char* kBudget = R"({"usage":{"cents_reserved":0,"cents_settled":0}})";

// One worker run against the fake service, with everything it touches.
struct Harness {
    // Before the server, so it outlives the server's handlers that may still touch it.
    WorkGate gate{[] {}};
    std::optional<work_gate::Claim> claim = gate.claim();
    testing::TempDir dir{"qov-worker"};
    testing::FakeService server;
    std::shared_ptr<testing::ExtractPlatform> platform =
        std::make_shared<testing::ExtractPlatform>();
    AuthHandle account = server.account();
    std::shared_ptr<Service> service = server.service();
    fs::path recording = dir.path / "2025-03-10 0900 Weekly sync.mp4";
    fs::path audio = dir.path / "audio";
    RecordingId id = RecordingId::generate();
    bool permit = true;
    int asked = 0;

    Harness() {
        std::ofstream(recording) << "a recording";
        platform->set_duration(recording, 90s);
        platform->set_encoded(Encoded{48000 * 90, 90});
        server.script("/v1/me", {{200, {}, kBudget}});
        server.script("/v1/transcribe", {{200, {}, testing::kTranscription}});
    }

    VerifiedFile verified() const {
        auto identity = recording_store::file_identity(recording);
        auto meta = recordings::metadata(recording);
        EXPECT_TRUE(identity && *identity && meta);
        return VerifiedFile{*meta, **identity};
    }

    // Runs the worker on its thread, answering its upload question with `permit`.
    Outcome run() {
        auto [sender, receiver] = channel<Input>();
        Work work{sender, verified(), audio, account, claim->work(), id, 7, platform, service};
        std::thread worker = qov::start_thread_or_throw(
            "qov-worker", [work = std::move(work)]() mutable { pipeline::run(std::move(work)); });
        std::optional<Outcome> outcome;
        while (!outcome) {
            auto message = receiver.recv_until(std::chrono::steady_clock::now() + 60s);
            if (!message) break;
            if (auto* ask = std::get_if<input::MayUpload>(&*message)) {
                ++asked;
                EXPECT_EQ(ask->recording, id);
                ask->reply.set_value(permit);
            } else if (auto* done = std::get_if<input::Finished>(&*message)) {
                outcome = std::move(done->outcome);
            }
        }
        worker.join();
        EXPECT_TRUE(outcome) << "no outcome";
        if (!outcome) return Outcome{id, 0, JobResult{ev::Retry{}, std::nullopt}};
        EXPECT_EQ(outcome->recording, id);
        EXPECT_EQ(outcome->generation, 7u);
        // No upload file, finished or not, and no unchecked playback copy outlives a run.
        if (fs::exists(audio))
            for (const auto& e : fs::directory_iterator(audio)) {
                const auto name = e.path().filename().string();
                EXPECT_FALSE(name.ends_with(".upload.ogg") || name.ends_with(".partial") ||
                             name.ends_with(".pending.m4a"))
                    << name;
            }
        return std::move(*outcome);
    }
};

JobResult failed(processing::StageError error, std::optional<Cloud> service = std::nullopt) {
    return JobResult{ev::Failed{std::move(error)}, service};
}
JobResult interrupted(std::optional<Cloud> service = std::nullopt) {
    return JobResult{ev::Interrupted{}, service};
}

std::string describe(const std::variant<JobResult, Transcript>& result) {
    if (const auto* r = std::get_if<JobResult>(&result))
        return processing::diagnostic(r->event) + " / " +
               (r->service ? std::string(diagnostic_name(*r->service)) : "none");
    return "a transcript";
}

TEST(BudgetCost, RoundsUpAndIsAtLeastOneCent) {
    EXPECT_EQ(budget_cost(0), 1u);
    EXPECT_EQ(budget_cost(30), 1u);
    EXPECT_EQ(budget_cost(6000), 130u);
    EXPECT_EQ(budget_cost(6001), 131u);
}

TEST(Worker, ASuccessfulRunUploadsTheFileAndAnswersTheTranscript) {
    Harness h;
    h.platform->set_upload_bytes(123'457);
    auto outcome = h.run();
    ASSERT_TRUE(std::holds_alternative<Transcript>(outcome.result)) << describe(outcome.result);
    const auto& transcript = std::get<Transcript>(outcome.result);
    EXPECT_EQ(transcript.recording, h.id);
    EXPECT_EQ(transcript.segments.size(), 3u);
    EXPECT_EQ(h.asked, 1);

    auto budget = h.server.received("/v1/me");
    auto upload = h.server.received("/v1/transcribe");
    ASSERT_EQ(budget.size(), 1u);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_TRUE(budget[0].authorization.starts_with("Bearer ey"));
    EXPECT_EQ(upload[0].authorization, budget[0].authorization);
    EXPECT_EQ(upload[0].content_type, "audio/ogg");
    EXPECT_EQ(upload[0].duration, "90");
    EXPECT_EQ(upload[0].length, 123'457u);
    EXPECT_EQ(upload[0].bytes, 123'457u);
    EXPECT_EQ(upload[0].expect, "");
    // The playback copy stays under its final name; nothing else is left.
    const auto files = derived_files(h.audio, h.id);
    EXPECT_TRUE(fs::exists(files.playback));
    EXPECT_FALSE(fs::exists(files.pending));
}

// Every situation of the outcome table but those that need a scripted timeline (below).
TEST(Worker, OutcomeTable) {
    struct Row {
        const char* name;
        std::function<void(Harness&)> arrange;
        std::optional<JobResult> expected;  // none: a transcript
        int uploads = -1;                   // upload requests expected, when checked
    };
    const auto daily = R"({"usage":{"cents_reserved":0,"cents_settled":0,)"
                       R"("transcriptions_today":5,"daily_transcriptions":5,"cap_cents":99999}})";
    const auto nearly_spent = R"({"usage":{"cents_reserved":990,"cents_settled":1000}})";
    const auto refused_402 = failed(se::RateLimited{3600s}, Cloud::LimitReached);
    const std::vector<Row> rows = {
        {"29.9 s", [](Harness& h) { h.platform->set_duration(h.recording, 29'900ms); },
         failed(se::Permanent{"the recording is shorter than 30 seconds", Final::TooShort}), 0},
        {"exactly 30 s", [](Harness& h) { h.platform->set_duration(h.recording, 30s); },
         std::nullopt, 1},
        {"no duration",
         [](Harness& h) {
             h.recording = h.dir.path / "unknown length.mp4";
             std::ofstream(h.recording) << "a recording";
         },
         failed(se::Permanent{"the recording cannot be read", Final::Unreadable}), 0},
        {"daily limit",
         [&](Harness& h) {
             h.server.script("/v1/me", {{200, {}, daily}});
         },
         failed(se::RateLimited{3600s}, Cloud::DailyLimit), 0},
        {"cost 10 within the cap",
         [&](Harness& h) {
             h.platform->set_duration(h.recording, 460s);
             h.server.script("/v1/me", {{200, {}, nearly_spent}});
         },
         std::nullopt, 1},
        {"cost 11 over the cap",
         [&](Harness& h) {
             h.platform->set_duration(h.recording, 500s);
             h.server.script("/v1/me", {{200, {}, nearly_spent}});
         },
         failed(se::RateLimited{3600s}, Cloud::LimitReached), 0},
        {"budget not JSON",
         [](Harness& h) {
             h.server.script("/v1/me", {{200, {}, "<html>maintenance</html>"}});
         },
         std::nullopt, 1},
        {"401 budget",
         [](Harness& h) {
             h.server.script("/v1/me", {{401, {}, "{}"}});
         },
         interrupted(Cloud::Checking), 0},
        {"401 upload",
         [](Harness& h) {
             h.server.script("/v1/transcribe", {{401, {}, "{}"}});
         },
         interrupted(Cloud::Checking), 1},
        {"402 budget",
         [](Harness& h) {
             h.server.script("/v1/me", {{402, {}, "{}"}});
         },
         refused_402, 0},
        {"429 daily_limit",
         [](Harness& h) {
             h.server.script("/v1/transcribe",
                             {{429, {{"Retry-After", " 120 "}}, R"({"error":"daily_limit"})"}});
         },
         failed(se::RateLimited{120s}, Cloud::DailyLimit), 1},
        {"429 plain",
         [](Harness& h) {
             h.server.script("/v1/transcribe", {{429, {{"Retry-After", "120"}}, "slow down"}});
         },
         failed(se::RateLimited{120s}), 1},
        {"503",
         [](Harness& h) {
             h.server.script("/v1/me", {{503, {}, "down"}});
         },
         failed(se::RateLimited{900s}, Cloud::ServiceOff), 0},
        {"422",
         [](Harness& h) {
             h.server.script("/v1/transcribe", {{422, {}, "{}"}});
         },
         failed(se::Permanent{"the server refused the audio (422)"}), 1},
        {"refused connection", [](Harness& h) { h.service->base = "http://127.0.0.1:1"; },
         failed(se::Offline{}, Cloud::Offline), 0},
        {"no service in this build", [](Harness& h) { h.service->base.reset(); },
         failed(se::Offline{}, Cloud::Offline), 0},
        {"budget stalls",
         [](Harness& h) {
             h.service->budget_timeout = 500ms;
             h.server.script("/v1/me", {{200, {}, kBudget, 5s}});
         },
         failed(se::Offline{}, Cloud::Offline), 0},
        {"grant refused", [](Harness& h) { h.server.set_token_status(500); },
         interrupted(Cloud::Checking), 0},
        {"another domain", [](Harness& h) { h.server.set_hosted_domain("other.org"); },
         interrupted(), 0},
        {"no hosted domain", [](Harness& h) { h.server.set_hosted_domain(std::nullopt); },
         interrupted(), 0},
        {"build without an organisation domain",
         [](Harness& h) {
             h.service->organisation_domain.clear();
             h.server.set_hosted_domain("");
         },
         interrupted(), 0},
        {"permission refused", [](Harness& h) { h.permit = false; }, interrupted(), 0},
        {"no audio", [](Harness& h) { h.platform->fail_next_extract(extract_error::NoAudio{}); },
         failed(se::Permanent{"the recording has no audio", Final::NoAudio}), 0},
        {"unreadable",
         [](Harness& h) { h.platform->fail_next_extract(extract_error::Unreadable{}); },
         failed(se::Permanent{"the recording cannot be read", Final::Unreadable}), 0},
        {"encoder too long",
         [](Harness& h) {
             h.platform->fail_next_extract(
                 extract_error::TooLong{"the recording is longer than the 4-hour upload limit"});
         },
         failed(
             se::Permanent{"the recording is longer than the 4-hour upload limit", Final::TooLong}),
         0},
        {"opus error", [](Harness& h) { h.platform->fail_next_extract(extract_error::Opus{-3}); },
         failed(se::Transient{"Opus encoder error -3"}), 0},
        {"extraction cancelled",
         [](Harness& h) { h.platform->fail_next_extract(extract_error::Cancelled{}); },
         interrupted(), 0},
        {"file gone",
         [](Harness& h) { h.platform->during_extract([&h] { fs::remove(h.recording); }); },
         interrupted(), 0},
        {"largest upload still sent",
         [](Harness& h) {
             h.platform->set_upload_bytes(94'371'840);
             h.platform->set_encoded(Encoded{48000ULL * 14'400, 14'400});
         },
         std::nullopt, 1},
        {"one byte too many", [](Harness& h) { h.platform->set_upload_bytes(94'371'841); },
         failed(
             se::Permanent{"the recording is longer than the 4-hour upload limit", Final::TooLong}),
         0},
        {"one second too long",
         [](Harness& h) {
             h.platform->set_encoded(Encoded{48000ULL * 14'401, 14'401});
         },
         failed(
             se::Permanent{"the recording is longer than the 4-hour upload limit", Final::TooLong}),
         0},
        {"unreadable result",
         [](Harness& h) {
             h.server.script("/v1/transcribe", {{200, {}, "{\"results\":{}}"}});
         },
         failed(se::Transient{display(
             transcript::parse_deepgram(RecordingId::generate(), "{\"results\":{}}").error())}),
         1},
        {"result over its cap", [](Harness& h) { h.service->transcript_answer_cap = 100; },
         failed(se::Transient{"the answer is larger than the 100 bytes this request accepts"}), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        row.arrange(h);
        auto outcome = h.run();
        if (row.expected) {
            ASSERT_TRUE(std::holds_alternative<JobResult>(outcome.result));
            const auto& r = std::get<JobResult>(outcome.result);
            EXPECT_EQ(r.event, row.expected->event) << describe(outcome.result);
            EXPECT_EQ(r.service, row.expected->service) << describe(outcome.result);
        } else {
            EXPECT_TRUE(std::holds_alternative<Transcript>(outcome.result))
                << describe(outcome.result);
        }
        if (row.uploads >= 0) {
            EXPECT_EQ(static_cast<int>(h.server.received("/v1/transcribe").size()), row.uploads);
        }
    }
}

TEST(Worker, A401RejectsTheAccessTokenSoTheNextGrantRefreshes) {
    Harness h;
    h.server.script("/v1/me", {{401, {}, "{}"}});
    log::Capture log;
    h.run();
    EXPECT_EQ(h.server.token_requests(), 1);
    ASSERT_TRUE(h.account.grant());
    EXPECT_EQ(h.server.token_requests(), 2);
    EXPECT_TRUE(log.contains("the server refused the request"));
    EXPECT_TRUE(log.contains("status=\"401 Unauthorized\""));
}

TEST(Worker, ARefusedConnectionIsLoggedAsNoAnswer) {
    Harness h;
    h.service->base = "http://127.0.0.1:1";
    log::Capture log;
    h.run();
    EXPECT_TRUE(log.contains("no answer from the server"));
    EXPECT_TRUE(log.contains("recording=\"" + h.id.text() + "\""));
}

TEST(Worker, AnUploadThatStallsPastItsLimitFailsForAPassingReasonWithoutAServiceState) {
    Harness h;
    h.service->upload_timeout = 500ms;
    h.server.script("/v1/transcribe", {{200, {}, testing::kTranscription, 5s}});
    auto outcome = h.run();
    auto* r = std::get_if<JobResult>(&outcome.result);
    ASSERT_TRUE(r) << describe(outcome.result);
    auto* f = std::get_if<ev::Failed>(&r->event);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::holds_alternative<se::Transient>(f->error));
    EXPECT_EQ(r->service, std::nullopt);
}

TEST(Worker, ACaptureStartingDuringTheUploadEndsTheBodyAndInterrupts) {
    Harness h;
    h.platform->set_upload_bytes(64 << 20);
    h.server.on_upload_bytes([&h](std::size_t received) {
        if (received > 0) h.gate.set_capturing(true);
    });
    auto outcome = h.run();
    EXPECT_EQ(describe(outcome.result), describe(interrupted()));
    auto upload = h.server.received("/v1/transcribe");
    if (!upload.empty()) {
        EXPECT_FALSE(upload[0].complete);
    }
}

TEST(Worker, AFileTouchedDuringTheExportInterruptsAndKeepsNoPlaybackCopy) {
    Harness h;
    h.platform->during_extract(
        [&h] { fs::last_write_time(h.recording, fs::last_write_time(h.recording) + 1s); });
    auto outcome = h.run();
    EXPECT_EQ(describe(outcome.result), describe(interrupted()));
    EXPECT_EQ(h.asked, 0);
    EXPECT_FALSE(fs::exists(derived_files(h.audio, h.id).playback));
    EXPECT_TRUE(h.server.received("/v1/transcribe").empty());
}

TEST(Worker, AWorkerThatCannotStartStillReports) {
    // spawn's fallback is the same report as run's: check that run reports when its body throws.
    Harness h;
    struct Throwing : testing::ExtractPlatform {
        std::optional<std::chrono::nanoseconds> recording_duration(const fs::path&) override {
            throw std::runtime_error("boom");
        }
    };
    h.platform = std::make_shared<Throwing>();
    auto outcome = h.run();
    EXPECT_EQ(describe(outcome.result),
              describe(failed(se::Transient{"the transcription worker failed: boom"})));
}

}  // namespace
}  // namespace qov::pipeline
