#pragma once
// The reply of the recordings command: today's upcoming meetings with their plans, and every
// recording (and every session that failed before it had a file), newest first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "core/meeting.h"
#include "core/processing.h"
#include "engine/status.h"
#include "store/recordings.h"

namespace qov::commands {

struct RecordingView {
    std::string id;  // the recording id, or "failed:" and the session id's JSON
    std::string title;
    std::optional<meeting::Platform> platform;
    Instant at;
    std::optional<std::string> path;
    std::optional<std::uint64_t> bytes;
    std::optional<double> duration_seconds;
    RecordingStatus status;
    std::optional<processing::Processing> processing;
    Loss lost{};  // of the recording's file
};

struct UpcomingView {
    MeetingView meeting;
    Plan plan;
};

struct RecordingsView {
    std::vector<UpcomingView> upcoming;
    std::vector<RecordingView> recordings;
};

// Later "at" first; the same "at" by the bytes of "id". Stable.
void sort_rows(std::vector<RecordingView>& rows);

// {"id", "title", "platform", "at", "path", "bytes", "durationSeconds", "status", "lost",
// "processing"}.
json::Value to_json(RecordingView view);
// {"meeting", "plan"}.
json::Value to_json(const UpcomingView& view);
// {"upcoming", "recordings"}.
json::Value to_json(RecordingsView view);

}  // namespace qov::commands
