#pragma once
// Recording files in the recordings folder, and the two pure listings of the recordings page:
// the recordings with their user-facing status, and the upcoming meetings with their plans.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "core/meeting.h"
#include "core/origin.h"
#include "core/session.h"
#include "core/setup.h"

namespace qov {

// One recording file found in the recordings folder.
struct DiskFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    Instant modified;
    bool operator==(const DiskFile&) const = default;
};

namespace recording_status {
struct Saved {
    bool operator==(const Saved&) const = default;
};
struct Incomplete {
    std::string reason;
    StopCause cause = StopCause::Unknown;
    bool operator==(const Incomplete&) const = default;
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
}  // namespace recording_status

// The user-facing result of a recording; written only, never read back.
using RecordingStatus =
    std::variant<recording_status::Saved, recording_status::Incomplete, recording_status::Failed>;

// {"kind": "saved"}, {"kind": "incomplete", "reason", "cause"}, {"kind": "failed", "reason"}.
json::Value to_json(const RecordingStatus& status);

namespace plan {
struct WillRecord {
    bool operator==(const WillRecord&) const = default;
};
struct Watching {
    bool operator==(const Watching&) const = default;
};
struct Recording {
    bool operator==(const Recording&) const = default;
};
struct Saving {
    bool operator==(const Saving&) const = default;
};
struct Missed {
    bool operator==(const Missed&) const = default;
};
struct Blocked {
    Permission permission = Permission::ScreenRecording;
    bool operator==(const Blocked&) const = default;
};
// The recording failed before the meeting ended, and the meeting is not being recorded.
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
}  // namespace plan

// What the recorder will do about an upcoming meeting.
using Plan = std::variant<plan::WillRecord, plan::Watching, plan::Recording, plan::Saving,
                          plan::Missed, plan::Blocked, plan::Failed>;

// {"kind": "willRecord"} ... {"kind": "blocked", "permission": "microphone"},
// {"kind": "failed", "reason": "..."}.
json::Value to_json(const Plan& plan);

struct Upcoming {
    Meeting meeting;
    Plan plan;
    bool operator==(const Upcoming&) const = default;
};

namespace recordings {

struct Recording {
    RecordingStatus status;
    std::string title;
    std::optional<DiskFile> file;
    Instant started_at;
    std::optional<meeting::Platform> platform;
    bool operator==(const Recording&) const = default;
};

struct IoError {
    std::string message;
    std::string display() const { return message; }
    bool operator==(const IoError&) const = default;
};

// Meet when the meeting's link carries a Meet room code, Zoom otherwise.
meeting::Platform platform_of(const Meeting& meeting);
meeting::Platform platform_of(const SessionOrigin& origin);
// The meeting's start or the unscheduled call's start.
Instant start_of(const SessionOrigin& origin);
const std::string& title_of(const SessionOrigin& origin);

// "zoom", "meet" or "slack" exactly; anything else is none.
std::optional<meeting::Platform> platform_named(std::string_view name);

// Seconds and nanoseconds of a file time; none when they do not fit an Instant.
std::optional<Instant> file_time(const struct timespec& t);

// Whether a folder entry of that name can be a recording file: not hidden, ending ".mp4".
bool recording_name(std::string_view name);

// The path, size and modification time of a file, following symbolic links.
std::expected<DiskFile, IoError> metadata(const std::filesystem::path& path);

// The file stem without a leading "YYYY-MM-DD HHMM " prefix.
std::string title_of(const std::filesystem::path& path);

// The recordings list, newest first.
std::vector<Recording> recordings(const std::vector<StoredSession>& sessions,
                                  const std::vector<DiskFile>& files);

// Whether a meeting whose session is in this state is over for the recorder: saved or failed.
bool done(const std::optional<SessionState>& state);

// The upcoming meetings in input order, leaving out those already saved, and those failed
// unless the meeting goes on at `now`: its failure is told while it matters.
std::vector<Upcoming> upcoming(
    const std::vector<std::pair<Meeting, std::optional<SessionState>>>& meetings,
    const Permissions& permissions, Instant now);

}  // namespace recordings
}  // namespace qov
