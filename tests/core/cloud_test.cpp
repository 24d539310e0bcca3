#include "core/cloud.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qov::Account;
using qov::Cloud;
using qov::Instant;
using qov::RecordingId;
using qov::cloud::ByteRange;
using qov::cloud::Candidate;
namespace job = qov::processing::job;
namespace failure = qov::processing::failure;
namespace stage_error = qov::processing::stage_error;

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
const Instant kNow = Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 2}} + 10h;

TEST(CloudStatus, FollowsNoticeAccountWorkAccountAndService) {
    struct Case {
        bool notice;
        Account account;
        std::optional<bool> work;
        std::optional<Cloud> service;
        Cloud expected;
    };
    const Case cases[] = {
        {false, Account::NotConfigured, std::nullopt, std::nullopt, Cloud::NoticePending},
        {false, Account::SignedOut, false, Cloud::Offline, Cloud::NoticePending},
        {false, Account::SignedIn, true, std::nullopt, Cloud::NoticePending},
        {true, Account::NotConfigured, true, Cloud::Offline, Cloud::SignedOut},
        {true, Account::SignedOut, true, Cloud::Offline, Cloud::SignedOut},
        {true, Account::SigningIn, true, std::nullopt, Cloud::SignedOut},
        {true, Account::SignInAgain, true, Cloud::Offline, Cloud::SignInAgain},
        {true, Account::SigningInAgain, std::nullopt, std::nullopt, Cloud::SignInAgain},
        {true, Account::SignedIn, false, Cloud::Offline, Cloud::OtherDomain},
        {true, Account::SignedIn, std::nullopt, Cloud::Offline, Cloud::Checking},
        {true, Account::SignedIn, std::nullopt, std::nullopt, Cloud::Checking},
        {true, Account::SignedIn, true, Cloud::Checking, Cloud::Checking},
        {true, Account::SignedIn, true, Cloud::ServiceOff, Cloud::ServiceOff},
        {true, Account::SignedIn, true, Cloud::Offline, Cloud::Offline},
        {true, Account::SignedIn, true, Cloud::LimitReached, Cloud::LimitReached},
        {true, Account::SignedIn, true, Cloud::DailyLimit, Cloud::DailyLimit},
        {true, Account::SignedIn, true, std::nullopt, Cloud::Available},
        {true, Account::SignedIn, true, Cloud::SignedOut, Cloud::Available},
        {true, Account::SignedIn, true, Cloud::NoticePending, Cloud::Available},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qov::cloud::cloud(c.notice, c.account, c.work, c.service), c.expected)
            << c.notice << " " << qov::json_name(c.account) << " "
            << (c.work ? (*c.work ? "org" : "other") : "unknown") << " "
            << (c.service ? qov::json_name(*c.service) : "none");
    }
}

RecordingId id(std::uint8_t n) {
    RecordingId::Bytes bytes{};
    bytes[15] = n;
    return RecordingId::from_bytes(bytes);
}

Candidate candidate(std::uint8_t n, qov::processing::Job job, Instant started, Instant ended) {
    return Candidate{std::move(job), id(n), started, ended};
}

TEST(NextDueJob, PicksTheEarliestDueRecording) {
    const Instant settled = kNow - 120s;
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        std::optional<RecordingId> expected;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"queued, ended exactly 120 s ago",
         {candidate(1, job::Queued{}, kNow - 1h, settled)},
         id(1)},
        {"queued, ended 119 s ago",
         {candidate(1, job::Queued{}, kNow - 1h, kNow - 119s)},
         std::nullopt},
        {"retry due now",
         {candidate(1, job::Failed{{}, failure::Retryable{kNow}, 1}, kNow - 1h, settled)},
         id(1)},
        {"retry due a nanosecond later",
         {candidate(1, job::Failed{{}, failure::Retryable{kNow + 1ns}, 1}, kNow - 1h, settled)},
         std::nullopt},
        {"running and permanent never",
         {candidate(1, job::Running{}, kNow - 2h, settled),
          candidate(2, job::Failed{{}, failure::Permanent{"bad"}, 3}, kNow - 2h, settled)},
         std::nullopt},
        {"earliest start wins",
         {candidate(1, job::Queued{}, kNow - 1h, settled),
          candidate(2, job::Queued{}, kNow - 3h, settled),
          candidate(3, job::Running{}, kNow - 4h, settled),
          candidate(4, job::Queued{}, kNow - 2h, settled)},
         id(2)},
        {"a tie goes to the first listed",
         {candidate(5, job::Queued{}, kNow - 3h, kNow - 1s),
          candidate(6, job::Queued{}, kNow - 3h, settled),
          candidate(7, job::Queued{}, kNow - 3h, settled)},
         id(6)},
        {"an end at the edge of the instant range is not due",
         {candidate(1, job::Queued{}, kNow, Instant::max())},
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qov::cloud::next_due_job(c.candidates, kNow), c.expected) << c.name;

    // Near the top of the instant range the settle time must not overflow.
    std::vector<Candidate> late = {candidate(1, job::Queued{}, Instant::max(), Instant::max())};
    EXPECT_EQ(qov::cloud::next_due_job(late, Instant::max()), std::nullopt);
    EXPECT_EQ(qov::cloud::next_due_job(
                  late = {candidate(1, job::Queued{}, Instant::min(), Instant::min())},
                  Instant::min() + 120s),
              id(1));
}

TEST(ParseBudget, ReadsTheUsage) {
    using qov::cloud::Budget;
    struct Case {
        const char* text;
        std::optional<Budget> expected;
    };
    const Case cases[] = {
        {R"({"usage":{"cents_reserved":0,"cents_settled":0}})", Budget{std::nullopt, 0, 2000, 0}},
        {R"({"usage":{"cents_reserved":150,"cents_settled":50,"cap_cents":500,)"
         R"("transcriptions_today":3,"daily_transcriptions":10},"plan":"pro"})",
         Budget{10, 200, 500, 3}},
        {R"( {"usage":{"cents_reserved":1,"cents_settled":2,"cap_cents":null,)"
         R"("daily_transcriptions":null,"extra":[1.5]}} )",
         Budget{std::nullopt, 3, 2000, 0}},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0,"cap_cents":0}})",
         Budget{std::nullopt, 0, 0, 0}},
        // Two counts whose sum does not fit must not wrap into a small, affordable figure.
        {R"({"usage":{"cents_reserved":18446744073709551615,"cents_settled":1}})",
         Budget{std::nullopt, kU64Max, 2000, 0}},
        {R"({"usage":{"cents_reserved":18446744073709551614,"cents_settled":1}})",
         Budget{std::nullopt, kU64Max, 2000, 0}},
        // Unreadable answers.
        {R"({})", std::nullopt},
        {R"({"usage":null})", std::nullopt},
        {R"({"usage":[0,0]})", std::nullopt},
        {R"({"usage":{"cents_reserved":0}})", std::nullopt},
        {R"({"usage":{"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":-1,"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":1.5,"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":1e2,"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":"5","cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":18446744073709551616,"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0,"cap_cents":-5}})", std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0,"transcriptions_today":null}})",
         std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0,"daily_transcriptions":true}})",
         std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_reserved":0,"cents_settled":0}})", std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0},"usage":{}})", std::nullopt},
        {R"({"usage":{"cents_reserved":0,"cents_settled":0}} x)", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(qov::cloud::parse_budget(c.text), c.expected) << c.text;
}

TEST(UploadError, MapsStatusesToStageErrors) {
    using qov::processing::StageError;
    struct Case {
        std::uint16_t status;
        std::optional<std::string_view> retry_after;
        StageError expected;
    };
    const Case cases[] = {
        {400, std::nullopt, stage_error::Permanent{"the server refused the audio (400)"}},
        {413, std::nullopt, stage_error::Permanent{"the server refused the audio (413)"}},
        {415, "5", stage_error::Permanent{"the server refused the audio (415)"}},
        {422, std::nullopt, stage_error::Permanent{"the server refused the audio (422)"}},
        {402, "10", stage_error::RateLimited{3600s}},
        {503, "10", stage_error::RateLimited{900s}},
        {404, std::nullopt, stage_error::Transient{"the server answered 404"}},
        {500, std::nullopt, stage_error::Transient{"the server answered 500"}},
        {200, std::nullopt, stage_error::Transient{"the server answered 200"}},
        {429, std::nullopt, stage_error::RateLimited{std::nullopt}},
        {429, "  120  ", stage_error::RateLimited{120s}},
        {429, "\t+7\r\n", stage_error::RateLimited{7s}},
        {429, "-5", stage_error::RateLimited{-5s}},
        {429, "0", stage_error::RateLimited{0s}},
        {429, "\u00a060\u3000", stage_error::RateLimited{60s}},  // Unicode spaces trim too
        // Overlong forms of a space are not white space.
        {429, "\300\24060", stage_error::RateLimited{std::nullopt}},  // C0 A0, then 60
        {429, "60\xe0\x80\xa0", stage_error::RateLimited{std::nullopt}},
        {429, "", stage_error::RateLimited{std::nullopt}},
        {429, "+", stage_error::RateLimited{std::nullopt}},
        {429, "1.5", stage_error::RateLimited{std::nullopt}},
        {429, "12a", stage_error::RateLimited{std::nullopt}},
        {429, "1 2", stage_error::RateLimited{std::nullopt}},
        {429, "Wed, 21 Oct 2015 07:28:00 GMT", stage_error::RateLimited{std::nullopt}},
        {429, "9223372036854775808", stage_error::RateLimited{std::nullopt}},
        // Fits 64 bits but not a retry time: the longest one there is.
        {429, "9223372036854775807", stage_error::RateLimited{9'223'372'036s}},
        {429, "-9223372036854775808", stage_error::RateLimited{-9'223'372'036s}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qov::cloud::upload_error(c.status, c.retry_after), c.expected)
            << c.status << " " << c.retry_after.value_or("(none)");
    }
}

TEST(LimitAnswer, ReadsPaymentAndDailyLimits) {
    struct Case {
        std::uint16_t status;
        std::string_view body;
        std::optional<Cloud> expected;
    };
    const Case cases[] = {
        {402, "", Cloud::LimitReached},
        {402, R"({"error":"daily_limit"})", Cloud::LimitReached},
        {429, R"({"error":"daily_limit"})", Cloud::DailyLimit},
        {429, R"(x"daily_limit")", Cloud::DailyLimit},
        {429, "daily_limit reached", std::nullopt},
        {429, R"({"error":"DAILY_LIMIT"})", std::nullopt},
        {429, "", std::nullopt},
        {503, R"({"error":"daily_limit"})", std::nullopt},
        {200, "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qov::cloud::limit_answer(c.status, c.body), c.expected) << c.status << c.body;
}

TEST(UploadRefusal, AllowsUpToFourHoursAndNinetyMebibytes) {
    const qov::processing::StageError refusal = stage_error::Permanent{
        "the recording is longer than the 4-hour upload limit", qov::processing::Final::TooLong};
    struct Case {
        std::uint64_t size;
        std::uint64_t seconds;
        bool refused;
    };
    const Case cases[] = {
        {0, 0, false},        {94'371'840, 14'400, false}, {94'371'841, 10, true},
        {1000, 14'401, true}, {kU64Max, kU64Max, true},
    };
    for (const Case& c : cases) {
        auto r = qov::cloud::upload_refusal(c.size, c.seconds);
        if (c.refused) {
            EXPECT_EQ(r, refusal) << c.size << " " << c.seconds;
        } else {
            EXPECT_EQ(r, std::nullopt) << c.size << " " << c.seconds;
        }
    }
}

TEST(ByteRange, ServesWhatTheHeaderAsksAtMostTheMaximum) {
    constexpr std::uint64_t kMax = 4'194'304;
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t length;
        std::uint64_t maximum;
        std::optional<ByteRange> expected;  // none: unsatisfiable
    };
    const Case cases[] = {
        {std::nullopt, 1000, kMax, ByteRange{0, 999}},
        {"bytes=500-", 1000, kMax, ByteRange{500, 999}},
        {"bytes=-200", 1000, kMax, ByteRange{800, 999}},
        {"bytes=-2000", 1000, kMax, ByteRange{0, 999}},
        {"bytes=0-0", 1000, kMax, ByteRange{0, 0}},
        {"bytes=0-5000", 1000, kMax, ByteRange{0, 999}},
        {"  bytes= 10 - 20 ", 1000, kMax, ByteRange{10, 20}},
        {"bytes=+5-+6", 1000, kMax, ByteRange{5, 6}},
        {"bytes=999-", 1000, kMax, ByteRange{999, 999}},
        {std::nullopt, 10'485'760, kMax, ByteRange{0, 4'194'303}},
        {"bytes=-5000000", 10'485'760, kMax, ByteRange{5'485'760, 9'680'063}},
        {"bytes=18446744073709551610-", kU64Max, kU64Max,
         ByteRange{18446744073709551610u, 18446744073709551614u}},
        {"bytes=1000-", 1000, kMax, std::nullopt},
        {"bytes=5-3", 1000, kMax, std::nullopt},
        {"bytes=-0", 1000, kMax, std::nullopt},
        {"bytes=0-10,20-30", 1000, kMax, std::nullopt},
        {"Bytes=0-", 1000, kMax, std::nullopt},
        {"bytes=abc", 1000, kMax, std::nullopt},
        {"bytes=5", 1000, kMax, std::nullopt},
        {"bytes=-", 1000, kMax, std::nullopt},
        {"bytes=+-5", 1000, kMax, std::nullopt},
        {"bytes=0x1-", 1000, kMax, std::nullopt},
        {"bytes=18446744073709551616-", 1000, kMax, std::nullopt},
        {"items=0-", 1000, kMax, std::nullopt},
        {"\300\240bytes=0-0", 1000, kMax, std::nullopt},  // C0 A0 first
        {"bytes=0-0\xe0\x80\xa0", 1000, kMax, std::nullopt},
        {std::nullopt, 0, kMax, std::nullopt},
        {"bytes=0-", 0, kMax, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = qov::cloud::byte_range(c.header, c.length, c.maximum);
        std::string label =
            std::string(c.header.value_or("(none)")) + " of " + std::to_string(c.length);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << label;
            EXPECT_EQ(*r, *c.expected) << label;
        } else {
            EXPECT_FALSE(r.has_value()) << label;
        }
    }
}

}  // namespace
