#pragma once
// One attempt to record one call: its state, the events that move it, the pure step function
// `reduce`, and the session's identity.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "core/meeting.h"
#include "core/recording.h"

namespace qov {

namespace session_state {
struct Scheduled {
    bool operator==(const Scheduled&) const = default;
};
struct Watching {
    bool operator==(const Watching&) const = default;
};
struct Missed {
    bool operator==(const Missed&) const = default;
};
struct Starting {
    bool operator==(const Starting&) const = default;
};
struct LeftWhileStarting {
    bool operator==(const LeftWhileStarting&) const = default;
};
struct Recording {
    Instant started_at;
    std::filesystem::path path;
    bool operator==(const Recording&) const = default;
};
struct Finalizing {
    std::filesystem::path path;
    bool operator==(const Finalizing&) const = default;
};
struct Saved {
    std::filesystem::path path;
    Loss lost{};
    bool operator==(const Saved&) const = default;
};
struct Failed {
    std::string reason;
    std::optional<std::filesystem::path> file;
    Loss lost{};  // of the kept file
    StopCause cause = StopCause::Unknown;
    bool operator==(const Failed&) const = default;
};
}  // namespace session_state

using SessionState =
    std::variant<session_state::Scheduled, session_state::Watching, session_state::Missed,
                 session_state::Starting, session_state::LeftWhileStarting,
                 session_state::Recording, session_state::Finalizing, session_state::Saved,
                 session_state::Failed>;

namespace session_event {
struct WindowOpened {
    bool operator==(const WindowOpened&) const = default;
};
struct WindowClosed {
    bool operator==(const WindowClosed&) const = default;
};
struct Rescheduled {
    bool operator==(const Rescheduled&) const = default;
};
struct Joined {
    meeting::Platform platform;
    bool operator==(const Joined&) const = default;
};
struct Left {
    meeting::Platform platform;
    bool operator==(const Left&) const = default;
};
struct Quitting {
    bool operator==(const Quitting&) const = default;
};
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
struct CaptureStarted {
    std::filesystem::path path;
    bool operator==(const CaptureStarted&) const = default;
};
struct CaptureFinished {
    std::filesystem::path path;
    Loss lost{};
    bool operator==(const CaptureFinished&) const = default;
};
struct CaptureFailed {
    std::string reason;
    std::optional<std::filesystem::path> file;
    Loss lost{};  // of the kept file
    StopCause cause = StopCause::Unknown;
    bool operator==(const CaptureFailed&) const = default;
};
}  // namespace session_event

using SessionEvent =
    std::variant<session_event::WindowOpened, session_event::WindowClosed,
                 session_event::Rescheduled, session_event::Joined, session_event::Left,
                 session_event::Quitting, session_event::Stopped, session_event::CaptureStarted,
                 session_event::CaptureFinished, session_event::CaptureFailed>;

enum class Command : std::uint8_t { StartCapture, StopCapture };

struct Transition {
    SessionState state;
    std::vector<Command> commands;  // empty or exactly one
    bool operator==(const Transition&) const = default;
};

// A refused step; `state` is the caller's state, unchanged.
struct IllegalTransition {
    SessionState state;
    SessionEvent event;
    // "event <event> cannot happen in state <state>", both in diagnostic form.
    std::string display() const;
    bool operator==(const IllegalTransition&) const = default;
};

// One step of a session. `platform` is the session's own platform; `now` becomes the
// `started_at` of a new Recording state and is used for nothing else.
std::expected<Transition, IllegalTransition> reduce(meeting::Platform platform, SessionState state,
                                                    SessionEvent event, Instant now);

// Diagnostic renderings: the variant name followed by its members.
std::string diagnostic(const SessionState& state);
std::string diagnostic(const SessionEvent& event);
std::string_view diagnostic(Command command);

struct InvalidUtf8Path {
    std::string display() const { return "path contains invalid UTF-8 characters"; }
    bool operator==(const InvalidUtf8Path&) const = default;
};

// {"kind": "Recording", "started_at": ..., "path": ...} and so on.
std::expected<json::Value, InvalidUtf8Path> to_json(const SessionState& state);
json::Read<SessionState> session_state_from_json(const json::Value& value,
                                                 std::string_view record = "session state",
                                                 std::string_view path = {});
// Parses the text first.
json::Read<SessionState> parse_session_state(std::string_view text);

namespace session_id {
struct Scheduled {
    EventId event_id;
    auto operator<=>(const Scheduled&) const = default;
};
struct Unscheduled {
    meeting::Platform platform;
    Instant started_at;
    auto operator<=>(const Unscheduled&) const = default;
};
}  // namespace session_id

// A scheduled meeting's event id, or an unscheduled call's platform and start.
using SessionId = std::variant<session_id::Scheduled, session_id::Unscheduled>;

std::string diagnostic(const SessionId& id);

// {"scheduled": "<event id>"} or {"unscheduled": {"platform": ..., "startedAt": ...}}.
json::Value to_json(const SessionId& id);
json::Read<SessionId> session_id_from_json(const json::Value& value,
                                           std::string_view record = "session id",
                                           std::string_view path = {});
json::Read<SessionId> parse_session_id(std::string_view text);

}  // namespace qov

template <>
struct std::hash<qov::session_id::Scheduled> {
    std::size_t operator()(const qov::session_id::Scheduled& id) const noexcept {
        return std::hash<qov::EventId>{}(id.event_id);
    }
};

template <>
struct std::hash<qov::session_id::Unscheduled> {
    std::size_t operator()(const qov::session_id::Unscheduled& id) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(id.started_at.time_since_epoch().count());
        return h * 31 + static_cast<std::size_t>(id.platform);
    }
};
