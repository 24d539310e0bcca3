#pragma once
// Turns detection snapshots into "joined a call" and "left the call" events per platform.
// Joining needs strong evidence; staying in a call is judged leniently, with a grace period
// and two consecutive negative steps, so that a flickering signal neither starts a second
// recording nor ends one early. Pure: the caller passes the monotonic time of each step.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/meeting.h"
#include "core/scheduler.h"
#include "detection/snapshot.h"

namespace qov {

namespace detector {

// The detector's platforms are the meeting platforms, one to one.
using Platform = meeting::Platform;
using Monotonic = std::chrono::steady_clock::time_point;

// Bundle identifiers by which a platform's processes are recognised in the audio list.
inline constexpr std::string_view kZoomBundle = "us.zoom.xos";
inline constexpr std::string_view kChromeBundle = "com.google.Chrome";
inline constexpr std::string_view kSlackBundle = "com.tinyspeck.slackmacgap";

namespace session {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Active {
    std::optional<std::string> room;  // the Meet room code of the call, when its tab is known
    Monotonic since;                  // the last sign of the call
    bool confirmed = false;           // seen with its strong sign
    std::uint8_t counter = 0;         // consecutive negative steps
    bool operator==(const Active&) const = default;
};
// A call was left; it is not joined again until the evidence reads absent. The room of the
// left call is kept so that a Meet call in another room can still be joined.
struct Over {
    std::optional<std::string> room;
    bool operator==(const Over&) const = default;
};
}  // namespace session

using Session = std::variant<session::Idle, session::Active, session::Over>;

namespace evidence {
struct Present {
    std::vector<std::string> urls;
    std::optional<std::string> call_url;
    bool operator==(const Present&) const = default;
};
struct Absent {
    bool operator==(const Absent&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
}  // namespace evidence

// What one snapshot says about joining on one platform.
using Evidence = std::variant<evidence::Present, evidence::Absent, evidence::Unknown>;

// What one snapshot says about a call that goes on.
enum class Presence : std::uint8_t { Ongoing, Closed, Negative, Unclear };

struct Joined {
    Platform platform;
    std::optional<std::string> room;      // Meet: the URL of the call's tab
    std::vector<std::string> open_rooms;  // Meet: every open Meet room tab
    bool operator==(const Joined&) const = default;
};
struct Left {
    Platform platform;
    bool operator==(const Left&) const = default;
};

using Event = std::variant<Joined, Left>;

std::string diagnostic(const Event& event);
std::string diagnostic(const Session& session);

// What the scheduler is told about an event; texts that are not join links are dropped.
Detection to_detection(const Event& event);

}  // namespace detector

// The process belongs to the application with bundle identifier `bundle` (or counts as
// belonging to every application because its identity could not be read).
bool belongs_to(const AudioProcess& process, std::string_view bundle);

// Some process of the application runs audio input or output, or the audio list is unreadable.
bool app_heard(const Snapshot& snapshot, std::string_view bundle);

// The Google Meet room code of a URL; none for a Zoom link or a text that is no join link.
std::optional<std::string> meet_room(std::string_view url);

detector::Evidence join_evidence(detector::Platform platform, const Snapshot& snapshot);

// The presence and the absent sign of one platform for the room of the turn.
std::pair<detector::Presence, bool> presence(detector::Platform platform, const Snapshot& snapshot,
                                             const std::optional<std::string>& room,
                                             const detector::Evidence& evidence);

class Detector {
  public:
    // Watches Zoom, Meet and Slack; every session idle.
    Detector();

    // Platforms left out of the list forget their call without an event.
    void watch(const std::vector<detector::Platform>& platforms);
    // The probes worth running in the next snapshot.
    Wanted wanted() const;
    // At most one event per platform, in the order Zoom, Meet, Slack.
    std::vector<detector::Event> step(const Snapshot& snapshot, detector::Monotonic now);
    // The platforms that the last step found certainly without a call.
    std::vector<detector::Platform> absent() const { return absent_; }

    const std::vector<detector::Platform>& watched() const { return watched_; }
    const detector::Session& session(detector::Platform platform) const;
    bool chrome_heard() const { return chrome_heard_; }
    bool slack_heard() const { return slack_heard_; }
    bool slack_gone() const { return slack_gone_; }

  private:
    detector::Session& session_of(detector::Platform platform);
    bool is_watched(detector::Platform platform) const;

    std::vector<detector::Platform> watched_;
    std::vector<detector::Platform> absent_;
    std::array<detector::Session, 3> sessions_;
    bool chrome_heard_ = false;
    bool slack_heard_ = false;
    bool slack_gone_ = false;
};

}  // namespace qov
