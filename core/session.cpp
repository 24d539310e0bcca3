/*
 * Holds the session state machine and its text and JSON forms. `reduce` turns a platform, a state
 * and an event into a Transition, which is the next state plus the capture commands to run, or
 * into an IllegalTransition when a capture report does not fit the state. The `diagnostic`
 * overloads print states, events, commands and ids for messages, with texts and paths quoted so
 * control characters show as escapes. States are stored as JSON objects whose "kind" names the
 * alternative. Session ids are stored as objects with exactly one member, "scheduled" or
 * "unscheduled", and both forms are read back by the matching parsers.
 */
#include "core/session.h"

#include <cstdio>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qov {
namespace {

namespace st = session_state;
namespace ev = session_event;

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view raw) {
    // The text is made valid UTF-8 first, so the bytes of multibyte characters, all at or above
    // 0x80, pass through the loop unchanged.
    std::string text = utf8::lossy(raw);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char buf[8];
            // "\xNN" takes five bytes with its terminator, which fits the eight-byte buffer.
            std::snprintf(buf, sizeof buf, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string quote_path(const std::filesystem::path& p) {
    return quote_text(p.native());
}

std::string optional_path(const std::optional<std::filesystem::path>& p) {
    // An absent path prints as a bare none, so it can't be mistaken for a quoted path.
    return p ? quote_path(*p) : std::string("none");
}

// ", lost: picture 1200 ms, sound 0 ms", or nothing when nothing was lost.
std::string lost_text(const Loss& lost) {
    if (!lost.any()) return {};
    return ", lost: picture " + std::to_string(lost.picture.count()) + " ms, sound " +
           std::to_string(lost.sound.count()) + " ms";
}

std::string cause_text(StopCause cause) {
    // Unknown is left out of the text, just as to_json leaves it out of the stored state.
    if (cause == StopCause::Unknown) return {};
    return ", cause: " + std::string(json_name(cause));
}

std::expected<std::string, InvalidUtf8Path> path_text(const std::filesystem::path& p) {
    // Stored JSON needs real UTF-8, so a path with other bytes is refused here instead of being
    // converted lossily as the diagnostics do.
    if (!utf8::valid(p.native())) return std::unexpected(InvalidUtf8Path{});
    return p.native();
}

json::Read<Instant> instant_member(const json::Object& object, std::string_view member) {
    QOV_TRY(text, object.required<std::string>(member));
    auto t = time::parse(text);
    if (!t) return std::unexpected(object.error(member, "is not a valid RFC 3339 time"));
    return *t;
}

json::Read<std::filesystem::path> path_member(const json::Object& object, std::string_view member) {
    QOV_TRY(text, object.required<std::string>(member));
    return std::filesystem::path(std::move(text));
}

// Looked up by SessionState::index() in diagnostic and to_json, so the order must match the
// variant's alternatives. The same names are the "kind" values that session_state_from_json reads
// back.
constexpr const char* kStateNames[] = {
    "Scheduled", "Watching",   "Missed", "Starting", "LeftWhileStarting",
    "Recording", "Finalizing", "Saved",  "Failed"};

}  // namespace

std::expected<Transition, IllegalTransition> reduce(meeting::Platform platform, SessionState state,
                                                    SessionEvent event, Instant now) {
    using Result = std::expected<Transition, IllegalTransition>;
    auto to = [](SessionState next, std::vector<Command> commands = {}) -> Result {
        return Transition{std::move(next), std::move(commands)};
    };
    // Every branch of the visit returns through exactly one of to, same or refused, so state and
    // event are moved from only once.
    auto same = [&]() -> Result { return Transition{std::move(state), {}}; };
    auto refused = [&]() -> Result {
        return std::unexpected(IllegalTransition{std::move(state), std::move(event)});
    };

    // Leaving, quitting and stopping all end a capture the same way.
    auto stop = [&]() -> Result {
        // Starting has no file yet, so no StopCapture is sent now; the capture is stopped when its
        // CaptureStarted arrives in LeftWhileStarting. Any other state, Finalizing included, stays
        // as it is, so a repeated stop never sends a second StopCapture.
        if (std::holds_alternative<st::Starting>(state)) return to(st::LeftWhileStarting{});
        if (auto* r = std::get_if<st::Recording>(&state))
            return to(st::Finalizing{std::move(r->path)}, {Command::StopCapture});
        return same();
    };
    // The same four states that scheduler::is_active tests.
    auto capturing = [&] {
        return std::holds_alternative<st::Starting>(state) ||
               std::holds_alternative<st::LeftWhileStarting>(state) ||
               std::holds_alternative<st::Recording>(state) ||
               std::holds_alternative<st::Finalizing>(state);
    };

    return std::visit(
        Overloaded{
            [&](ev::WindowOpened&) -> Result {
                // Only Scheduled begins watching; a Missed meeting must be Rescheduled back to
                // Scheduled before a later window opening can watch it again.
                if (std::holds_alternative<st::Scheduled>(state)) return to(st::Watching{});
                return same();
            },
            [&](ev::WindowClosed&) -> Result {
                // Only meetings not yet joined are missed; sessions that are capturing or already
                // done keep their state when the window closes.
                if (std::holds_alternative<st::Scheduled>(state) ||
                    std::holds_alternative<st::Watching>(state))
                    return to(st::Missed{});
                return same();
            },
            [&](ev::Rescheduled&) -> Result {
                if (std::holds_alternative<st::Watching>(state) ||
                    std::holds_alternative<st::Missed>(state))
                    return to(st::Scheduled{});
                return same();
            },
            [&](ev::Joined& e) -> Result {
                // A join on another platform, or a join while the window is not open (Scheduled),
                // changes nothing; only Watching starts a capture.
                if (e.platform == platform && std::holds_alternative<st::Watching>(state))
                    return to(st::Starting{}, {Command::StartCapture});
                return same();
            },
            [&](ev::Left& e) -> Result {
                // Leaving another platform's call leaves this session alone, whereas Quitting and
                // Stopped stop it whatever the platform.
                if (e.platform != platform) return same();
                return stop();
            },
            [&](ev::Quitting&) -> Result { return stop(); },
            [&](ev::Stopped&) -> Result { return stop(); },
            [&](ev::CaptureStarted& e) -> Result {
                // The recording's start time is when the capture report is handled, not when the
                // join was detected.
                if (std::holds_alternative<st::Starting>(state))
                    return to(st::Recording{now, std::move(e.path)});
                // The user left before the capture was confirmed, so the capture is stopped as
                // soon as its file is known.
                if (std::holds_alternative<st::LeftWhileStarting>(state))
                    return to(st::Finalizing{std::move(e.path)}, {Command::StopCapture});
                // A capture report that doesn't fit the state is refused instead of being ignored,
                // for example a CaptureStarted that arrives while already Recording.
                return refused();
            },
            [&](ev::CaptureFinished& e) -> Result {
                // The saved path comes from the report, not from the path held in the state.
                if (std::holds_alternative<st::Recording>(state) ||
                    std::holds_alternative<st::Finalizing>(state))
                    return to(st::Saved{std::move(e.path), e.lost});
                return refused();
            },
            [&](ev::CaptureFailed& e) -> Result {
                // A failure is accepted from any of the four active states, including
                // LeftWhileStarting before any file exists.
                if (capturing())
                    return to(st::Failed{std::move(e.reason), std::move(e.file), e.lost, e.cause});
                return refused();
            },
        },
        event);
}

std::string diagnostic(const SessionState& state) {
    return std::visit(Overloaded{
                          [](const st::Recording& s) {
                              return "Recording { started_at: " + time::to_json_text(s.started_at) +
                                     ", path: " + quote_path(s.path) + " }";
                          },
                          [](const st::Finalizing& s) {
                              return "Finalizing { path: " + quote_path(s.path) + " }";
                          },
                          [](const st::Saved& s) {
                              return "Saved { path: " + quote_path(s.path) + lost_text(s.lost) +
                                     " }";
                          },
                          [](const st::Failed& s) {
                              return "Failed { reason: " + quote_text(s.reason) +
                                     ", file: " + optional_path(s.file) + lost_text(s.lost) +
                                     cause_text(s.cause) + " }";
                          },
                          [&](const auto&) { return std::string(kStateNames[state.index()]); },
                      },
                      state);
}

std::string diagnostic(const SessionEvent& event) {
    return std::visit(
        Overloaded{
            [](const ev::WindowOpened&) { return std::string("WindowOpened"); },
            [](const ev::WindowClosed&) { return std::string("WindowClosed"); },
            [](const ev::Rescheduled&) { return std::string("Rescheduled"); },
            [](const ev::Joined& e) {
                return "Joined(" + std::string(meeting::diagnostic_name(e.platform)) + ")";
            },
            [](const ev::Left& e) {
                return "Left(" + std::string(meeting::diagnostic_name(e.platform)) + ")";
            },
            [](const ev::Quitting&) { return std::string("Quitting"); },
            [](const ev::Stopped&) { return std::string("Stopped"); },
            [](const ev::CaptureStarted& e) {
                return "CaptureStarted(" + quote_path(e.path) + ")";
            },
            [](const ev::CaptureFinished& e) {
                return "CaptureFinished(" + quote_path(e.path) + lost_text(e.lost) + ")";
            },
            [](const ev::CaptureFailed& e) {
                return "CaptureFailed { reason: " + quote_text(e.reason) +
                       ", file: " + optional_path(e.file) + lost_text(e.lost) +
                       cause_text(e.cause) + " }";
            },
        },
        event);
}

std::string_view diagnostic(Command command) {
    // Only two commands exist; anything other than StartCapture prints as StopCapture.
    return command == Command::StartCapture ? "StartCapture" : "StopCapture";
}

std::string IllegalTransition::display() const {
    // Reads, for example: event CaptureStarted("a.mp4") cannot happen in state Saved { path:
    // "b.mp4" }.
    return "event " + diagnostic(event) + " cannot happen in state " + diagnostic(state);
}

std::expected<json::Value, InvalidUtf8Path> to_json(const SessionState& state) {
    json::Value out = json::Value::object();
    out["kind"] = kStateNames[state.index()];
    // put_path records a bad path instead of returning early, so the visit runs to its end and the
    // whole write fails afterwards.
    std::optional<InvalidUtf8Path> bad;
    auto put_path = [&](const char* member, const std::filesystem::path& p) {
        auto text = path_text(p);
        if (!text) {
            bad = text.error();
            return;
        }
        out[member] = std::move(*text);
    };
    std::visit(Overloaded{
                   [&](const st::Recording& s) {
                       out["started_at"] = time::to_json_text(s.started_at);
                       put_path("path", s.path);
                   },
                   [&](const st::Finalizing& s) { put_path("path", s.path); },
                   [&](const st::Saved& s) {
                       put_path("path", s.path);
                       // Written only when something was lost; the reader falls back to an empty
                       // Loss when it is absent.
                       if (s.lost.any()) out["lost"] = to_json(s.lost);
                   },
                   [&](const st::Failed& s) {
                       out["reason"] = s.reason;
                       if (s.file) {
                           put_path("file", *s.file);
                       } else {
                           // A failure with no file is written with an explicit null instead of
                           // leaving the member out.
                           out["file"] = nullptr;
                       }
                       if (s.lost.any()) out["lost"] = to_json(s.lost);
                       if (s.cause != StopCause::Unknown) out["cause"] = json_name(s.cause);
                   },
                   [](const auto&) {},
               },
               state);
    if (bad) return std::unexpected(*bad);
    return out;
}

json::Read<SessionState> session_state_from_json(const json::Value& value, std::string_view record,
                                                 std::string_view path) {
    QOV_TRY(object, json::Object::of(value, std::string(record), std::string(path)));
    QOV_TRY(kind, object.required<std::string>("kind"));

    if (kind == "Scheduled") return st::Scheduled{};
    if (kind == "Watching") return st::Watching{};
    if (kind == "Missed") return st::Missed{};
    if (kind == "Starting") return st::Starting{};
    if (kind == "LeftWhileStarting") return st::LeftWhileStarting{};
    // Recording returns before the lost member is read, so any lost member stored on a Recording
    // state is never looked at.
    if (kind == "Recording") {
        QOV_TRY(started_at, instant_member(object, "started_at"));
        QOV_TRY(p, path_member(object, "path"));
        return st::Recording{started_at, std::move(p)};
    }
    // Written only when some time was lost; older rows and older readers do without it.
    QOV_TRY(lost, object.optional_with("lost", [&](const json::Value& v, const std::string& at) {
        return loss_from_json(v, record, at);
    }));
    if (kind == "Finalizing" || kind == "Saved") {
        QOV_TRY(p, path_member(object, "path"));
        if (kind == "Saved") return st::Saved{std::move(p), lost.value_or(Loss{})};
        return st::Finalizing{std::move(p)};
    }
    if (kind == "Failed") {
        QOV_TRY(reason, object.required<std::string>("reason"));
        QOV_TRY(file, object.optional<std::string>("file"));
        std::optional<std::filesystem::path> file_path;
        if (file) file_path = std::filesystem::path(std::move(*file));
        QOV_TRY(cause, stop_cause_member(object));
        return st::Failed{std::move(reason), std::move(file_path), lost.value_or(Loss{}), cause};
    }
    // An unknown kind fails here, after the optional members above have been read without error.
    return std::unexpected(object.error("kind", "names no known session state"));
}

json::Read<SessionState> parse_session_state(std::string_view text) {
    QOV_TRY(value, json::parse(text, "session state"));
    // Uses the default record and path labels for error messages.
    return session_state_from_json(value);
}

std::string diagnostic(const SessionId& id) {
    return std::visit(Overloaded{
                          [](const session_id::Scheduled& s) {
                              return "Scheduled(" + quote_text(s.event_id.text()) + ")";
                          },
                          [](const session_id::Unscheduled& u) {
                              return "Unscheduled { platform: " +
                                     std::string(meeting::diagnostic_name(u.platform)) +
                                     ", started_at: " + time::to_json_text(u.started_at) + " }";
                          },
                      },
                      id);
}

json::Value to_json(const SessionId& id) {
    json::Value out = json::Value::object();
    std::visit(Overloaded{
                   [&](const session_id::Scheduled& s) { out["scheduled"] = to_json(s.event_id); },
                   [&](const session_id::Unscheduled& u) {
                       json::Value inner = json::Value::object();
                       inner["platform"] = meeting::to_json(u.platform);
                       // Unlike started_at inside a Recording state, this member is spelled
                       // startedAt.
                       inner["startedAt"] = time::to_json_text(u.started_at);
                       out["unscheduled"] = std::move(inner);
                   },
               },
               id);
    return out;
}

json::Read<SessionId> session_id_from_json(const json::Value& value, std::string_view record,
                                           std::string_view path) {
    QOV_TRY(object, json::Object::of(value, std::string(record), std::string(path)));
    const bool scheduled = object.find("scheduled") != nullptr;
    const bool unscheduled = object.find("unscheduled") != nullptr;
    // Rejects both extra members and members with other names: {"scheduled": …, "note": 1} fails,
    // and so does {"other": 1}.
    if (value.size() != 1 || (!scheduled && !unscheduled)) {
        return std::unexpected(
            json::JsonError{json::where(record, path) +
                            " must have exactly one member, \"scheduled\" or \"unscheduled\""});
    }
    if (scheduled) {
        QOV_TRY(id, 
            event_id_from_json(*object.find("scheduled"), record, object.path_of("scheduled")));
        return session_id::Scheduled{std::move(id)};
    }
    // Fails when "unscheduled" is not an object, before its platform or start time is read.
    QOV_TRY(inner, object.required<json::Object>("unscheduled"));
    QOV_TRY(platform, 
        inner.required_with("platform", [&](const json::Value& v, const std::string& p) {
            return meeting::platform_from_json(v, record, p);
        }));
    QOV_TRY(started_at, instant_member(inner, "startedAt"));
    return session_id::Unscheduled{platform, started_at};
}

json::Read<SessionId> parse_session_id(std::string_view text) {
    QOV_TRY(value, json::parse(text, "session id"));
    return session_id_from_json(value);
}

}  // namespace qov
