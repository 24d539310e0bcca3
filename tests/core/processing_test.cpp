#include "core/processing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace qov::processing;
using namespace std::chrono_literals;
using qov::Instant;

const Instant kProcessingNow = Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}} + 9h;

job::Failed retryable(Stage at, Instant next_at, std::uint8_t attempts) {
    return job::Failed{at, failure::Retryable{next_at}, attempts};
}

job::Failed permanent(Stage at, std::string reason, std::uint8_t attempts) {
    return job::Failed{at, failure::Permanent{std::move(reason)}, attempts};
}

event::Failed failed(StageError e) {
    return event::Failed{std::move(e)};
}

struct Step {
    const char* name;
    Job job;
    JobEvent event;
    std::optional<Job> next;  // none: refused
};

class AdvanceTable : public ::testing::TestWithParam<Step> {};

TEST_P(AdvanceTable, GivesTheNextJobOrRefuses) {
    const Step& s = GetParam();
    auto r = advance(s.job, s.event, kProcessingNow);
    if (s.next) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, *s.next) << diagnostic(*r);
    } else {
        ASSERT_FALSE(r.has_value()) << diagnostic(*r);
        // The refusal keeps both inputs unchanged.
        EXPECT_EQ(r.error().job, s.job);
        EXPECT_EQ(r.error().event, s.event);
    }
}

const Job kQueued = job::Queued{1};
const Job kExtracting = job::Running{Stage::Extracting, 2};
const Job kTranscribing = job::Running{Stage::Transcribing, 2};
const Job kRetryDue = retryable(Stage::Transcribing, kProcessingNow, 1);
const Job kRetryLater = retryable(Stage::Extracting, kProcessingNow + 1ns, 1);
const Job kPermanent = permanent(Stage::Transcribing, "too short", 3);
const JobEvent kOffline = failed(stage_error::Offline{});

INSTANTIATE_TEST_SUITE_P(
    Processing, AdvanceTable,
    ::testing::Values(
        Step{"QueuedStart", kQueued, event::Start{}, job::Running{Stage::Extracting, 1}},
        Step{"QueuedExtracted", kQueued, event::Extracted{}, std::nullopt},
        Step{"QueuedInterrupted", kQueued, event::Interrupted{}, kQueued},
        Step{"QueuedFailed", kQueued, kOffline, std::nullopt},
        Step{"QueuedRetry", kQueued, event::Retry{}, std::nullopt},

        Step{"ExtractingStart", kExtracting, event::Start{}, std::nullopt},
        Step{"ExtractingExtracted", kExtracting, event::Extracted{},
             job::Running{Stage::Transcribing, 2}},
        Step{"ExtractingInterrupted", kExtracting, event::Interrupted{}, job::Queued{2}},
        Step{"ExtractingFailed", kExtracting, kOffline,
             retryable(Stage::Extracting, kProcessingNow + 60s, 2)},
        Step{"ExtractingRetry", kExtracting, event::Retry{}, std::nullopt},

        Step{"TranscribingStart", kTranscribing, event::Start{}, std::nullopt},
        Step{"TranscribingExtracted", kTranscribing, event::Extracted{}, std::nullopt},
        Step{"TranscribingInterrupted", kTranscribing, event::Interrupted{}, job::Queued{2}},
        Step{"TranscribingFailed", kTranscribing, kOffline,
             retryable(Stage::Transcribing, kProcessingNow + 60s, 2)},
        Step{"TranscribingRetry", kTranscribing, event::Retry{}, std::nullopt},

        // A due retryable job restarts at Extracting even when it failed while transcribing.
        Step{"RetryableDueStart", kRetryDue, event::Start{}, job::Running{Stage::Extracting, 1}},
        Step{"RetryableEarlyStart", kRetryLater, event::Start{}, std::nullopt},
        Step{"RetryableExtracted", kRetryDue, event::Extracted{}, std::nullopt},
        Step{"RetryableInterrupted", kRetryDue, event::Interrupted{}, kRetryDue},
        Step{"RetryableFailed", kRetryDue, kOffline, std::nullopt},
        Step{"RetryableRetry", kRetryLater, event::Retry{}, job::Queued{0}},

        Step{"PermanentStart", kPermanent, event::Start{}, std::nullopt},
        Step{"PermanentExtracted", kPermanent, event::Extracted{}, std::nullopt},
        Step{"PermanentInterrupted", kPermanent, event::Interrupted{}, kPermanent},
        Step{"PermanentFailed", kPermanent, failed(stage_error::Permanent{"x"}), std::nullopt},
        Step{"PermanentRetry", kPermanent, event::Retry{}, job::Queued{0}}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// Applies a step that must succeed.
Job ok(const Job& j, const JobEvent& e, Instant t) {
    auto r = advance(j, e, t);
    if (!r) {
        ADD_FAILURE() << r.error().display();
        return j;
    }
    return *r;
}

TEST(Processing, ThreeTransientFailuresEndTheJobAfterOneAndFiveMinutes) {
    Job j = ok(job::Queued{0}, event::Start{}, kProcessingNow);
    j = ok(j, failed(stage_error::Transient{"first"}), kProcessingNow);
    EXPECT_EQ(j, Job{retryable(Stage::Extracting, kProcessingNow + 60s, 1)});
    EXPECT_FALSE(advance(j, event::Start{}, kProcessingNow + 59s));

    Instant t = kProcessingNow + 60s;
    j = ok(ok(j, event::Start{}, t), event::Extracted{}, t);
    j = ok(j, failed(stage_error::Transient{"second"}), t);
    EXPECT_EQ(j, Job{retryable(Stage::Transcribing, t + 300s, 2)});

    // Being offline or rate-limited in between uses up no attempts.
    t += 300s;
    j = ok(ok(j, event::Start{}, t), kOffline, t);
    EXPECT_EQ(j, Job{retryable(Stage::Extracting, t + 60s, 2)});
    t += 60s;
    j = ok(ok(j, event::Start{}, t), failed(stage_error::RateLimited{}), t);
    EXPECT_EQ(j, Job{retryable(Stage::Extracting, t + 300s, 2)});

    t += 300s;
    j = ok(ok(j, event::Start{}, t), failed(stage_error::Transient{"third"}), t);
    EXPECT_EQ(j, Job{permanent(Stage::Extracting, "third", 3)});
    EXPECT_FALSE(advance(j, event::Start{}, t + 24h));
    EXPECT_EQ(ok(j, event::Retry{}, t), Job{job::Queued{0}});
}

TEST(Processing, AttemptsStopAt255) {
    auto r = advance(job::Running{Stage::Extracting, 255}, failed(stage_error::Transient{"again"}),
                     kProcessingNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Job{permanent(Stage::Extracting, "again", 255)});
}

TEST(Processing, PermanentFailureKeepsItsTextAttemptsAndCode) {
    auto r = advance(job::Running{Stage::Transcribing, 1},
                     failed(stage_error::Permanent{"the recording is shorter than 30 seconds"}),
                     kProcessingNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r,
              Job{permanent(Stage::Transcribing, "the recording is shorter than 30 seconds", 1)});
    // The code comes from the step that failed, never from the words of its text.
    r = advance(job::Running{Stage::Extracting, 2},
                failed(stage_error::Permanent{"no sound", qov::processing::Final::NoAudio}),
                kProcessingNow);
    ASSERT_TRUE(r);
    const Job expected = job::Failed{
        Stage::Extracting, failure::Permanent{"no sound", qov::processing::Final::NoAudio}, 2};
    EXPECT_EQ(*r, expected);
}

TEST(Processing, RateLimitWaitIsHeldBetweenOneMinuteAndOneHour) {
    struct Case {
        std::optional<std::chrono::nanoseconds> asked;
        std::chrono::nanoseconds wait;
    };
    for (const Case& c :
         {Case{10s, 60s}, Case{2h, 3600s}, Case{std::nullopt, 300s}, Case{90500ms, 90500ms},
          Case{-5s, 60s}, Case{60s, 60s}, Case{3600s, 3600s}}) {
        auto r = advance(kExtracting, failed(stage_error::RateLimited{c.asked}), kProcessingNow);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Job{retryable(Stage::Extracting, kProcessingNow + c.wait, 2)})
            << (c.asked ? c.asked->count() : -1);
    }
}

TEST(Processing, RefusalPrintsEventThenJob) {
    auto r = advance(job::Running{Stage::Extracting, 0}, event::Start{}, kProcessingNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "event Start cannot happen to job Running { stage: Extracting, attempts: 0 }");

    auto f = advance(kPermanent, failed(stage_error::Transient{"net \"down\""}), kProcessingNow);
    ASSERT_FALSE(f);
    std::string text = f.error().display();
    EXPECT_EQ(text.rfind("event Failed(Transient(\"net \\\"down\\\"\"))", 0), 0u) << text;
    EXPECT_NE(text.find(" cannot happen to job Failed { at: Transcribing, failure: Permanent "
                        "{ reason: \"too short\" }, attempts: 3 }"),
              std::string::npos)
        << text;
}

TEST(Processing, JobJsonRoundTripsInItsFixedMemberOrder) {
    struct Case {
        Job job;
        const char* text;
    };
    const Instant at = kProcessingNow + 1500ms;
    for (
        const Case& c : {
            Case{job::Queued{0}, R"({"kind":"queued","attempts":0})"},
            Case{job::Running{Stage::Transcribing, 4},
                 R"({"kind":"running","stage":"transcribing","attempts":4})"},
            Case{
                retryable(Stage::Extracting, at, 1),
                R"({"kind":"failed","at":"extracting","failure":{"kind":"retryable","nextAt":"2024-03-01T09:00:01.500Z"},"attempts":1})"},
            Case{
                permanent(Stage::Transcribing, "bad audio", 255),
                R"({"kind":"failed","at":"transcribing","failure":{"kind":"permanent","reason":"bad audio"},"attempts":255})"},
            Case{
                job::Failed{Stage::Extracting,
                            failure::Permanent{"short", qov::processing::Final::TooShort}, 0},
                R"({"kind":"failed","at":"extracting","failure":{"kind":"permanent","reason":"short","code":"tooShort"},"attempts":0})"},
        }) {
        EXPECT_EQ(qov::json::write(to_json(c.job)), c.text);
        auto doc = qov::json::parse(c.text, "job");
        ASSERT_TRUE(doc);
        auto back = job_from_json(*doc, "job");
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.job);
    }
}

TEST(Processing, JobReaderAcceptsKindAnywhereAndOtherOffsets) {
    auto doc = qov::json::parse(
        R"({"attempts":2,"extra":[1],"failure":{"nextAt":"2024-03-01T10:00:00+01:00","kind":"retryable"},"at":"transcribing","kind":"failed"})",
        "job");
    ASSERT_TRUE(doc);
    auto j = job_from_json(*doc, "job");
    ASSERT_TRUE(j) << j.error().display();
    EXPECT_EQ(*j, Job{retryable(Stage::Transcribing, kProcessingNow, 2)});
}

TEST(Processing, JobReaderRefusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (
        const Case& c : {
            Case{R"({"attempts":0})", R"(job: missing member "kind")"},
            Case{R"({"kind":"queued"})", R"(job: missing member "attempts")"},
            Case{R"({"kind":"done","attempts":0})",
                 R"(job: member "kind" must be one of "queued", "running", "failed")"},
            Case{R"({"kind":"queued","attempts":256})",
                 R"(job: member "attempts" is out of range)"},
            Case{R"({"kind":"queued","attempts":-1})", R"(job: member "attempts" is out of range)"},
            Case{R"({"kind":"queued","attempts":1.0})",
                 R"(job: member "attempts" must be an integer, not a fractional number)"},
            Case{R"({"kind":"running","stage":"uploading","attempts":0})",
                 R"(job: member "stage" must be one of "extracting", "transcribing")"},
            Case{R"({"kind":"running","attempts":0})", R"(job: missing member "stage")"},
            Case{R"({"kind":"failed","at":"extracting","attempts":0})",
                 R"(job: missing member "failure")"},
            Case{R"({"kind":"failed","at":"extracting","failure":{"kind":"later"},"attempts":0})",
                 R"(job: member "failure.kind" must be one of "retryable", "permanent")"},
            Case{
                R"({"kind":"failed","at":"extracting","failure":{"kind":"retryable","nextAt":"yesterday"},"attempts":0})",
                R"(job: member "failure.nextAt" must be an RFC 3339 time)"},
            Case{
                R"({"kind":"failed","at":"extracting","failure":{"kind":"permanent"},"attempts":0})",
                R"(job: missing member "failure.reason")"},
            Case{
                R"({"kind":"failed","at":"extracting","failure":{"kind":"permanent","reason":"x","code":"tooQuiet"},"attempts":0})",
                R"(job: member "failure.code" must be one of "tooShort", "tooLong", "noAudio", "unreadable")"},
            Case{R"({"kind":"queued","kind":"queued","attempts":0})", "given twice"},
            Case{R"(["queued",0])", "job must be an object, not an array"},
        }) {
        auto doc = qov::json::parse(c.text, "job");
        auto j = doc ? job_from_json(*doc, "job")
                     : std::expected<Job, qov::json::JsonError>(std::unexpected(doc.error()));
        ASSERT_FALSE(j) << c.text;
        EXPECT_NE(j.error().display().find(c.message), std::string::npos)
            << c.text << " -> " << j.error().display();
    }
}

TEST(Processing, ProcessingJson) {
    struct Case {
        Processing p;
        const char* text;
    };
    for (
        const Case& c : {
            Case{status::NotProcessed{}, R"({"kind":"notProcessed"})"},
            Case{status::Skipped{}, R"({"kind":"skipped"})"},
            Case{status::Queued{}, R"({"kind":"queued"})"},
            Case{status::Extracting{}, R"({"kind":"extracting"})"},
            Case{status::Transcribing{}, R"({"kind":"transcribing"})"},
            Case{status::Ready{}, R"({"kind":"ready"})"},
            Case{
                status::Failed{Stage::Transcribing, kProcessingNow, std::nullopt, 2},
                R"({"kind":"failed","at":"transcribing","retryAt":"2024-03-01T09:00:00Z","reason":null,"attempts":2,"code":null})"},
            Case{
                status::Failed{Stage::Extracting, std::nullopt, "no audio", 3},
                R"({"kind":"failed","at":"extracting","retryAt":null,"reason":"no audio","attempts":3,"code":null})"},
            // The code is the failure's own, not read back from its reason.
            Case{
                status::Failed{Stage::Extracting, std::nullopt, "the recording has no audio", 1},
                R"({"kind":"failed","at":"extracting","retryAt":null,"reason":"the recording has no audio","attempts":1,"code":null})"},
            Case{
                status::Failed{Stage::Extracting, std::nullopt, "no sound", 1,
                               qov::processing::Final::NoAudio},
                R"({"kind":"failed","at":"extracting","retryAt":null,"reason":"no sound","attempts":1,"code":"noAudio"})"},
        }) {
        EXPECT_EQ(qov::json::write(to_json(c.p)), c.text);
    }
}

// core/final_failures.json is the list the page's side is checked against: each code with the
// reason it stands for, in the order of the enumeration.
TEST(FinalFailures, AreTheSharedList) {
    std::ifstream in(std::string(QOV_SOURCE_DIR) + "/core/final_failures.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto shared = qov::json::parse(text, "final_failures.json");
    ASSERT_TRUE(shared && shared->is_array());
    constexpr qov::processing::Final kAll[] = {
        qov::processing::Final::TooShort, qov::processing::Final::TooLong,
        qov::processing::Final::NoAudio, qov::processing::Final::Unreadable};
    ASSERT_EQ(shared->size(), std::size(kAll));
    for (std::size_t i = 0; i < std::size(kAll); ++i) {
        const auto& entry = (*shared)[i];
        EXPECT_EQ(entry.at("code").get<std::string>(), qov::processing::json_name(kAll[i]));
        EXPECT_EQ(entry.at("reason").get<std::string>(), qov::processing::reason_of(kAll[i]));
    }
}

}  // namespace
