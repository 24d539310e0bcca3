#include "core/processing.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/error.h"
#include "core/json_forms.h"

namespace qov::processing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

constexpr std::array<forms::Name, 2> kStages{{
    {"extracting", "Extracting"},
    {"transcribing", "Transcribing"},
}};

constexpr std::array<forms::Name, 3> kJobKinds{{
    {"queued", "Queued"},
    {"running", "Running"},
    {"failed", "Failed"},
}};

constexpr std::array<forms::Name, 2> kFailureKinds{{
    {"retryable", "Retryable"},
    {"permanent", "Permanent"},
}};

// By Final; the reason stands in the variant name's place.
constexpr std::array<forms::Name, 4> kFinals{{
    {"tooShort", "the recording is shorter than 30 seconds"},
    {"tooLong", "the recording is longer than the 4-hour upload limit"},
    {"noAudio", "the recording has no audio"},
    {"unreadable", "the recording cannot be read"},
}};

constexpr nanoseconds kOfflineWait = seconds(60);
constexpr nanoseconds kRateLimitDefault = seconds(300);
constexpr nanoseconds kRateLimitMin = seconds(60);
constexpr nanoseconds kRateLimitMax = seconds(3600);
constexpr nanoseconds kFirstTransientWait = seconds(60);
constexpr nanoseconds kSecondTransientWait = seconds(300);
constexpr unsigned kTransientLimit = 3;

// Waits are short and instants real dates, but a corrupt stored instant near the end of the
// representable range must not overflow.
Instant later(Instant now, nanoseconds wait) {
    if (now.time_since_epoch().count() >
        std::numeric_limits<nanoseconds::rep>::max() - wait.count())
        return Instant::max();
    return now + wait;
}

job::Failed fail(Stage at, std::uint8_t attempts, const StageError& error, Instant now) {
    return std::visit(
        Overload{
            [&](const stage_error::Offline&) {
                return job::Failed{at, failure::Retryable{later(now, kOfflineWait)}, attempts};
            },
            [&](const stage_error::RateLimited& e) {
                nanoseconds wait = std::clamp(e.retry_after.value_or(kRateLimitDefault),
                                              kRateLimitMin, kRateLimitMax);
                return job::Failed{at, failure::Retryable{later(now, wait)}, attempts};
            },
            [&](const stage_error::Transient& e) {
                auto n = static_cast<std::uint8_t>(attempts == 255 ? 255 : attempts + 1);
                if (n >= kTransientLimit) return job::Failed{at, failure::Permanent{e.text}, n};
                nanoseconds wait = n == 1 ? kFirstTransientWait : kSecondTransientWait;
                return job::Failed{at, failure::Retryable{later(now, wait)}, n};
            },
            [&](const stage_error::Permanent& e) {
                return job::Failed{at, failure::Permanent{e.text, e.final}, attempts};
            },
        },
        error);
}

std::optional<Job> step(const job::Queued& j, const JobEvent& event, Instant) {
    if (std::holds_alternative<event::Start>(event))
        return job::Running{Stage::Extracting, j.attempts};
    if (std::holds_alternative<event::Interrupted>(event)) return j;
    return std::nullopt;
}

std::optional<Job> step(const job::Running& j, const JobEvent& event, Instant now) {
    if (std::holds_alternative<event::Extracted>(event) && j.stage == Stage::Extracting)
        return job::Running{Stage::Transcribing, j.attempts};
    if (std::holds_alternative<event::Interrupted>(event)) return job::Queued{j.attempts};
    if (const auto* f = std::get_if<event::Failed>(&event))
        return fail(j.stage, j.attempts, f->error, now);
    return std::nullopt;
}

std::optional<Job> step(const job::Failed& j, const JobEvent& event, Instant now) {
    if (std::holds_alternative<event::Start>(event)) {
        const auto* r = std::get_if<failure::Retryable>(&j.failure);
        if (r != nullptr && now >= r->next_at) return job::Running{Stage::Extracting, j.attempts};
        return std::nullopt;
    }
    if (std::holds_alternative<event::Interrupted>(event)) return j;
    if (std::holds_alternative<event::Retry>(event)) return job::Queued{0};
    return std::nullopt;
}

std::string seconds_text(nanoseconds d) {
    auto whole = d.count() / 1'000'000'000;
    auto frac = d.count() % 1'000'000'000;
    std::string out = (d.count() < 0 && whole == 0) ? "-0" : std::to_string(whole);
    if (frac != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac < 0 ? -frac : frac));
        std::string digits = buf;
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "s";
}

json::Read<std::uint8_t> read_attempts(const json::Object& o) {
    return o.required<std::uint8_t>("attempts");
}

json::Read<Stage> read_stage_member(const json::Object& o, std::string_view member) {
    return o.required_with(member, [&](const json::Value& v, const std::string& path) {
        return stage_from_json(v, o.record(), path);
    });
}

template <std::size_t N>
json::Read<std::size_t> read_kind(const json::Object& o, const std::array<forms::Name, N>& kinds) {
    return o.required_with("kind", [&](const json::Value& v, const std::string& path) {
        return forms::read_enum<std::size_t>(kinds, v, o.record(), path);
    });
}

// {"kind": kind}, made without an initializer list: the recordings list makes thousands.
json::Value kind_only(const char* kind) {
    json::Value v = json::Value::object();
    v.get_ref<json::Value::object_t&>().emplace_back("kind", kind);
    return v;
}

}  // namespace

std::string IllegalJobTransition::display() const {
    return "event " + diagnostic(event) + " cannot happen to job " + diagnostic(job);
}

std::expected<Job, IllegalJobTransition> advance(const Job& job, const JobEvent& event,
                                                 Instant now) {
    auto next = std::visit([&](const auto& j) { return step(j, event, now); }, job);
    // The refusal is made in place: moved out of a temporary, its variants leave GCC 12 unsure
    // whether their index was set.
    if (!next) return std::expected<Job, IllegalJobTransition>(std::unexpect, job, event);
    return std::move(*next);
}

std::string_view json_name(Stage stage) {
    return forms::entry(kStages, stage).json;
}

json::Value to_json(Stage stage) {
    return std::string(json_name(stage));
}

json::Value to_json(const Failure& f) {
    return std::visit(Overload{
                          [](const failure::Retryable& r) {
                              return json::Value{{"kind", "retryable"},
                                                 {"nextAt", forms::write_instant(r.next_at)}};
                          },
                          [](const failure::Permanent& p) {
                              json::Value v{{"kind", "permanent"}, {"reason", p.reason}};
                              if (p.final) v["code"] = std::string(json_name(*p.final));
                              return v;
                          },
                      },
                      f);
}

json::Value to_json(const Job& j) {
    return std::visit(Overload{
                          [](const job::Queued& q) {
                              return json::Value{{"kind", "queued"}, {"attempts", q.attempts}};
                          },
                          [](const job::Running& r) {
                              return json::Value{{"kind", "running"},
                                                 {"stage", to_json(r.stage)},
                                                 {"attempts", r.attempts}};
                          },
                          [](const job::Failed& f) {
                              return json::Value{{"kind", "failed"},
                                                 {"at", to_json(f.at)},
                                                 {"failure", to_json(f.failure)},
                                                 {"attempts", f.attempts}};
                          },
                      },
                      j);
}

std::string_view json_name(Final final) {
    return forms::entry(kFinals, final).json;
}

std::string_view reason_of(Final final) {
    return forms::entry(kFinals, final).variant;
}

json::Value to_json(const Processing& p) {
    return std::visit(
        Overload{
            [](const status::NotProcessed&) { return kind_only("notProcessed"); },
            [](const status::Skipped&) { return kind_only("skipped"); },
            [](const status::Queued&) { return kind_only("queued"); },
            [](const status::Extracting&) { return kind_only("extracting"); },
            [](const status::Transcribing&) { return kind_only("transcribing"); },
            [](const status::Failed& f) {
                json::Value v{{"kind", "failed"}, {"at", to_json(f.at)}};
                v["retryAt"] = f.retry_at ? forms::write_instant(*f.retry_at) : json::Value();
                v["reason"] = f.reason ? json::Value(*f.reason) : json::Value();
                v["attempts"] = f.attempts;
                v["code"] = f.code ? json::Value(std::string(json_name(*f.code))) : json::Value();
                return v;
            },
            [](const status::Ready&) { return kind_only("ready"); },
        },
        p);
}

json::Read<Stage> stage_from_json(const json::Value& v, std::string_view record,
                                  std::string_view path) {
    return forms::read_enum<Stage>(kStages, v, record, path);
}

json::Read<Failure> failure_from_json(const json::Value& v, std::string_view record,
                                      std::string_view path) {
    QOV_TRY(o, json::Object::of(v, std::string(record), std::string(path)));
    QOV_TRY(kind, read_kind(o, kFailureKinds));
    if (kind == 0) {
        QOV_TRY(next_at, o.required_with("nextAt", [&](const json::Value& m, const std::string& p) {
            return forms::read_instant(m, record, p);
        }));
        return failure::Retryable{next_at};
    }
    QOV_TRY(reason, o.required<std::string>("reason"));
    QOV_TRY(final, o.optional_with("code", [&](const json::Value& m, const std::string& p) {
        return forms::read_enum<Final>(kFinals, m, record, p);
    }));
    return failure::Permanent{std::move(reason), final};
}

json::Read<Job> job_from_json(const json::Value& v, std::string_view record,
                              std::string_view path) {
    QOV_TRY(o, json::Object::of(v, std::string(record), std::string(path)));
    QOV_TRY(kind, read_kind(o, kJobKinds));
    QOV_TRY(attempts, read_attempts(o));
    switch (kind) {
        case 0:
            return job::Queued{attempts};
        case 1: {
            QOV_TRY(stage, read_stage_member(o, "stage"));
            return job::Running{stage, attempts};
        }
        default: {
            QOV_TRY(at, read_stage_member(o, "at"));
            QOV_TRY(f, o.required_with("failure", [&](const json::Value& m, const std::string& p) {
                return failure_from_json(m, record, p);
            }));
            return job::Failed{at, std::move(f), attempts};
        }
    }
}

namespace {
// A final failure's code in a diagnostic, after the members every failure has.
std::string final_member(std::optional<Final> final) {
    std::string text;
    if (final) (text += ", final: ") += json_name(*final);
    return text;
}
}  // namespace

std::string_view diagnostic_name(Stage stage) {
    return forms::entry(kStages, stage).variant;
}

std::string diagnostic(const Failure& f) {
    return std::visit(Overload{
                          [](const failure::Retryable& r) {
                              return "Retryable { next_at: " + time::to_json_text(r.next_at) + " }";
                          },
                          [](const failure::Permanent& p) {
                              return "Permanent { reason: " + forms::quote(p.reason) +
                                     final_member(p.final) + " }";
                          },
                      },
                      f);
}

std::string diagnostic(const Job& j) {
    return std::visit(Overload{
                          [](const job::Queued& q) {
                              return "Queued { attempts: " + std::to_string(q.attempts) + " }";
                          },
                          [](const job::Running& r) {
                              return "Running { stage: " + std::string(diagnostic_name(r.stage)) +
                                     ", attempts: " + std::to_string(r.attempts) + " }";
                          },
                          [](const job::Failed& f) {
                              return "Failed { at: " + std::string(diagnostic_name(f.at)) +
                                     ", failure: " + diagnostic(f.failure) +
                                     ", attempts: " + std::to_string(f.attempts) + " }";
                          },
                      },
                      j);
}

std::string diagnostic(const StageError& e) {
    return std::visit(
        Overload{
            [](const stage_error::Offline&) { return std::string("Offline"); },
            [](const stage_error::RateLimited& r) {
                return "RateLimited { retry_after: " +
                       (r.retry_after ? seconds_text(*r.retry_after) : std::string("none")) + " }";
            },
            [](const stage_error::Transient& t) {
                return "Transient(" + forms::quote(t.text) + ")";
            },
            [](const stage_error::Permanent& p) {
                return "Permanent(" + forms::quote(p.text) + final_member(p.final) + ")";
            },
        },
        e);
}

std::string diagnostic(const JobEvent& e) {
    return std::visit(
        Overload{
            [](const event::Start&) { return std::string("Start"); },
            [](const event::Extracted&) { return std::string("Extracted"); },
            [](const event::Interrupted&) { return std::string("Interrupted"); },
            [](const event::Failed& f) { return "Failed(" + diagnostic(f.error) + ")"; },
            [](const event::Retry&) { return std::string("Retry"); },
        },
        e);
}

std::string diagnostic(const Processing& p) {
    return std::visit(
        Overload{
            [](const status::NotProcessed&) { return std::string("NotProcessed"); },
            [](const status::Skipped&) { return std::string("Skipped"); },
            [](const status::Queued&) { return std::string("Queued"); },
            [](const status::Extracting&) { return std::string("Extracting"); },
            [](const status::Transcribing&) { return std::string("Transcribing"); },
            [](const status::Failed& f) {
                return "Failed { at: " + std::string(diagnostic_name(f.at)) + ", retry_at: " +
                       (f.retry_at ? time::to_json_text(*f.retry_at) : std::string("none")) +
                       ", reason: " + (f.reason ? forms::quote(*f.reason) : std::string("none")) +
                       ", attempts: " + std::to_string(f.attempts) + final_member(f.code) + " }";
            },
            [](const status::Ready&) { return std::string("Ready"); },
        },
        p);
}

}  // namespace qov::processing
