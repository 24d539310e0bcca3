#pragma once
// The processing job of one recording and the pure state machine that moves it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_fwd.h"
#include "base/time.h"

namespace qov::processing {

enum class Stage : std::uint8_t { Extracting, Transcribing };

// The permanent failures that the recording itself decides (its length, its audio, whether it
// can be read): trying again gives the same answer. The step that finds one names it, the job
// keeps its code beside the reason, and a failed job's processing carries it ("code"), so that
// the page offers no Retry for it without reading the reason's words; core/final_failures.json
// lists them for the tests of both sides.
enum class Final : std::uint8_t { TooShort, TooLong, NoAudio, Unreadable };
// "tooShort", "tooLong", "noAudio", "unreadable".
std::string_view json_name(Final final);
// The failure's reason, as the job keeps it.
std::string_view reason_of(Final final);

namespace failure {
struct Retryable {
    Instant next_at;
    bool operator==(const Retryable&) const = default;
};
struct Permanent {
    std::string reason;
    std::optional<Final> final = std::nullopt;
    bool operator==(const Permanent&) const = default;
};
}  // namespace failure
using Failure = std::variant<failure::Retryable, failure::Permanent>;

namespace job {
struct Queued {
    std::uint8_t attempts = 0;
    bool operator==(const Queued&) const = default;
};
struct Running {
    Stage stage = Stage::Extracting;
    std::uint8_t attempts = 0;
    bool operator==(const Running&) const = default;
};
struct Failed {
    Stage at = Stage::Extracting;
    Failure failure;
    std::uint8_t attempts = 0;
    bool operator==(const Failed&) const = default;
};
}  // namespace job
using Job = std::variant<job::Queued, job::Running, job::Failed>;

namespace stage_error {
struct Offline {
    bool operator==(const Offline&) const = default;
};
struct RateLimited {
    std::optional<std::chrono::nanoseconds> retry_after;
    bool operator==(const RateLimited&) const = default;
};
struct Transient {
    std::string text;
    bool operator==(const Transient&) const = default;
};
struct Permanent {
    std::string text;
    std::optional<Final> final = std::nullopt;
    bool operator==(const Permanent&) const = default;
};
}  // namespace stage_error
using StageError = std::variant<stage_error::Offline, stage_error::RateLimited,
                                stage_error::Transient, stage_error::Permanent>;

namespace event {
struct Start {
    bool operator==(const Start&) const = default;
};
struct Extracted {
    bool operator==(const Extracted&) const = default;
};
struct Interrupted {
    bool operator==(const Interrupted&) const = default;
};
struct Failed {
    StageError error;
    bool operator==(const Failed&) const = default;
};
struct Retry {
    bool operator==(const Retry&) const = default;
};
}  // namespace event
using JobEvent =
    std::variant<event::Start, event::Extracted, event::Interrupted, event::Failed, event::Retry>;

struct IllegalJobTransition {
    Job job;
    JobEvent event;
    std::string display() const;
    bool operator==(const IllegalJobTransition&) const = default;
};

// Pure: the same job, event and instant always give the same result.
std::expected<Job, IllegalJobTransition> advance(const Job& job, const JobEvent& event,
                                                 Instant now);

// The processing status of one recording as the interface shows it.
namespace status {
struct NotProcessed {
    bool operator==(const NotProcessed&) const = default;
};
struct Skipped {
    bool operator==(const Skipped&) const = default;
};
struct Queued {
    bool operator==(const Queued&) const = default;
};
struct Extracting {
    bool operator==(const Extracting&) const = default;
};
struct Transcribing {
    bool operator==(const Transcribing&) const = default;
};
struct Failed {
    Stage at = Stage::Extracting;
    std::optional<Instant> retry_at;
    std::optional<std::string> reason;
    std::uint8_t attempts = 0;
    std::optional<Final> code = std::nullopt;
    bool operator==(const Failed&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
}  // namespace status
using Processing =
    std::variant<status::NotProcessed, status::Skipped, status::Queued, status::Extracting,
                 status::Transcribing, status::Failed, status::Ready>;

// JSON forms.
std::string_view json_name(Stage stage);
json::Value to_json(Stage stage);
json::Value to_json(const Failure& failure);
json::Value to_json(const Job& job);
json::Value to_json(const Processing& processing);
json::Read<Stage> stage_from_json(const json::Value& v, std::string_view record,
                                  std::string_view path);
json::Read<Failure> failure_from_json(const json::Value& v, std::string_view record,
                                      std::string_view path = {});
json::Read<Job> job_from_json(const json::Value& v, std::string_view record,
                              std::string_view path = {});

// Diagnostic renderings for log lines: the variant name and its members.
std::string_view diagnostic_name(Stage stage);
std::string diagnostic(const Failure& failure);
std::string diagnostic(const Job& job);
std::string diagnostic(const StageError& error);
std::string diagnostic(const JobEvent& event);
std::string diagnostic(const Processing& processing);

}  // namespace qov::processing
