#include "core/cloud.h"

#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qov::cloud {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// An optional "+" or "-" then decimal digits, fitting a signed 64-bit integer.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!ascii::all_digits(s)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr auto kMaxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// Decimal digits with an optional leading "+", fitting an unsigned 64-bit integer.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!ascii::all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Retry times are held in nanoseconds; a value beyond that range asks for the longest wait
// there is, which the job rules clamp anyway.
std::chrono::nanoseconds retry_seconds(std::int64_t value) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (value > kLimit) value = kLimit;
    if (value < -kLimit) value = -kLimit;
    return std::chrono::seconds(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

bool settled(Instant ended, Instant now) {
    // now - ended >= 120 s, without overflowing near the ends of the instant range.
    std::int64_t now_ns = now.time_since_epoch().count();
    std::int64_t ended_ns = ended.time_since_epoch().count();
    std::int64_t settle_ns = std::chrono::nanoseconds(kSettleTime).count();
    if (ended_ns > now_ns) return false;
    std::int64_t due_from = 0;
    if (__builtin_add_overflow(ended_ns, settle_ns, &due_from)) return false;
    return due_from <= now_ns;
}

bool job_due(const processing::Job& job, Instant now) {
    if (std::holds_alternative<processing::job::Queued>(job)) return true;
    if (const auto* failed = std::get_if<processing::job::Failed>(&job)) {
        const auto* retry = std::get_if<processing::failure::Retryable>(&failed->failure);
        return retry != nullptr && retry->next_at <= now;
    }
    return false;
}

json::Read<Budget> read_budget(std::string_view text) {
    QOV_TRY(value, json::parse(text, "budget"));
    QOV_TRY(me, json::Object::of(value, "budget"));
    QOV_TRY(usage, me.required<json::Object>("usage"));
    QOV_TRY(reserved, usage.required<std::uint64_t>("cents_reserved"));
    QOV_TRY(settled_cents, usage.required<std::uint64_t>("cents_settled"));
    QOV_TRY(cap, usage.optional<std::uint64_t>("cap_cents"));
    QOV_TRY(daily, usage.optional<std::uint64_t>("daily_transcriptions"));
    // Absent reads as 0, but null is a wrong type like any other.
    std::uint64_t today = 0;
    if (usage.presence("transcriptions_today") != json::Presence::Missing) {
        QOV_TRY(count, usage.required<std::uint64_t>("transcriptions_today"));
        today = count;
    }
    Budget budget;
    budget.daily_limit = daily;
    // Two counts near the top of the range must not wrap into a small, affordable sum.
    budget.spent = saturating_add(reserved, settled_cents);
    budget.cap = cap.value_or(kDefaultCapCents);
    budget.today = today;
    return budget;
}

}  // namespace

Cloud cloud(bool notice_acknowledged, Account account, std::optional<bool> work_account,
            std::optional<Cloud> service) {
    if (!notice_acknowledged) return Cloud::NoticePending;
    switch (account) {
        case Account::NotConfigured:
        case Account::SignedOut:
        case Account::SigningIn:
            return Cloud::SignedOut;
        case Account::SignInAgain:
        case Account::SigningInAgain:
            return Cloud::SignInAgain;
        case Account::SignedIn:
            break;
    }
    if (!work_account) return Cloud::Checking;
    if (!*work_account) return Cloud::OtherDomain;
    if (service) {
        switch (*service) {
            case Cloud::Checking:
            case Cloud::ServiceOff:
            case Cloud::Offline:
            case Cloud::LimitReached:
            case Cloud::DailyLimit:
                return *service;
            default:
                break;
        }
    }
    return Cloud::Available;
}

std::optional<RecordingId> next_due_job(std::span<const Candidate> candidates, Instant now) {
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates) {
        if (!job_due(c.job, now) || !settled(c.ended, now)) continue;
        if (best == nullptr || c.started < best->started) best = &c;
    }
    if (best == nullptr) return std::nullopt;
    return best->recording;
}

std::optional<Budget> parse_budget(std::string_view text) {
    auto budget = read_budget(text);
    if (!budget) return std::nullopt;
    return *budget;
}

processing::StageError upload_error(std::uint16_t status,
                                    std::optional<std::string_view> retry_after) {
    using namespace processing::stage_error;
    switch (status) {
        case 400:
        case 413:
        case 415:
        case 422:
            return Permanent{"the server refused the audio (" + std::to_string(status) + ")"};
        case 402:
            return RateLimited{kRetryAfterPaymentRequired};
        case 429: {
            std::optional<std::chrono::nanoseconds> wait;
            if (retry_after) {
                if (auto value = parse_signed(utf8::trim(*retry_after)))
                    wait = retry_seconds(*value);
            }
            return RateLimited{wait};
        }
        case 503:
            return RateLimited{kRetryAfterUnavailable};
        default:
            return Transient{"the server answered " + std::to_string(status)};
    }
}

std::optional<Cloud> limit_answer(std::uint16_t status, std::string_view body) {
    if (status == 402) return Cloud::LimitReached;
    if (status == 429 && body.find("\"daily_limit\"") != std::string_view::npos)
        return Cloud::DailyLimit;
    return std::nullopt;
}

std::optional<processing::StageError> upload_refusal(std::uint64_t size, std::uint64_t seconds) {
    if (seconds <= kLongestUploadSeconds && size <= kLargestUploadBytes) return std::nullopt;
    return processing::stage_error::Permanent{
        std::string(processing::reason_of(processing::Final::TooLong)), processing::Final::TooLong};
}

std::expected<ByteRange, Unsatisfiable> byte_range(std::optional<std::string_view> header,
                                                   std::uint64_t length, std::uint64_t maximum) {
    std::string_view range_text = "0-";
    if (header) {
        std::string_view h = utf8::trim(*header);
        constexpr std::string_view kUnit = "bytes=";
        if (!h.starts_with(kUnit)) return std::unexpected(Unsatisfiable{});
        range_text = h.substr(kUnit.size());
        if (range_text.find(',') != std::string_view::npos) return std::unexpected(Unsatisfiable{});
    }
    if (length == 0 || maximum == 0) return std::unexpected(Unsatisfiable{});
    std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return std::unexpected(Unsatisfiable{});
    std::string_view from = utf8::trim(range_text.substr(0, dash));
    std::string_view to = utf8::trim(range_text.substr(dash + 1));

    std::uint64_t first = 0;
    std::uint64_t last = length - 1;
    if (from.empty()) {
        auto suffix = parse_unsigned(to);
        if (!suffix) return std::unexpected(Unsatisfiable{});
        first = *suffix > length ? 0 : length - *suffix;
    } else {
        auto start = parse_unsigned(from);
        if (!start) return std::unexpected(Unsatisfiable{});
        first = *start;
        if (!to.empty()) {
            auto end = parse_unsigned(to);
            if (!end) return std::unexpected(Unsatisfiable{});
            last = std::min(*end, length - 1);
        }
    }
    if (first >= length || last < first) return std::unexpected(Unsatisfiable{});
    last = std::min(last, saturating_add(first, maximum - 1));
    return ByteRange{first, last};
}

}  // namespace qov::cloud
