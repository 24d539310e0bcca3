#pragma once
// The recording engine's decision core: one session per calendar meeting of the sync window,
// the unscheduled calls, and the user's stop holds. From the clock, the watch window, the
// stored meetings, the detections and the capture reports it decides which event each
// session's state machine receives, and hands every change back as an Update for the
// orchestrator to store and carry out. No I/O, no threads, no clocks: `now` comes in.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"
#include "core/hold.h"
#include "core/meeting.h"
#include "core/origin.h"
#include "core/session.h"
#include "core/settings.h"

namespace date {
class time_zone;
}

namespace qov {

// One session change: the session's origin after the change and the step that made it.
struct Update {
    SessionOrigin origin;
    Transition transition;
    bool operator==(const Update&) const = default;
};

// A change made at start-up to a stored session; keyed by id, since its origin may be gone.
struct Recovered {
    SessionId id;
    std::optional<SessionOrigin> origin;
    Transition transition;
    bool operator==(const Recovered&) const = default;
};

namespace detection {
// The user is in a call on the platform. `current` is the link of that call when the platform
// shows one; `urls` are the other meeting links open on the platform.
struct Seen {
    meeting::Platform platform;
    std::optional<JoinUrl> current;
    std::vector<JoinUrl> urls;
    bool operator==(const Seen&) const = default;
};
// The user is no longer in a call on the platform.
struct Ended {
    meeting::Platform platform;
    bool operator==(const Ended&) const = default;
};

// From a detector's join: the room and the open rooms as texts; non-links are dropped.
Seen seen(meeting::Platform platform, const std::optional<std::string>& room,
          const std::vector<std::string>& open_rooms);
}  // namespace detection

using Detection = std::variant<detection::Seen, detection::Ended>;

// A stop hold as the scheduler keeps it.
struct Held {
    Hold hold;
    bool restored = false;  // loaded from the store at start-up
    bool seen = false;      // the held call has been observed

    // Whether the hold covers the call that the detection reports.
    bool covers(const detection::Seen& seen) const;
    bool operator==(const Held&) const = default;
};

// A session whose capture runs (started_at present) or is being finished (absent).
struct Live {
    SessionOrigin origin;
    std::optional<Instant> started_at;
    bool operator==(const Live&) const = default;
};

namespace activity {
struct Recording {
    SessionOrigin origin;
    Instant started_at;
    bool operator==(const Recording&) const = default;
};
struct Saving {
    SessionOrigin origin;
    bool operator==(const Saving&) const = default;
};
// A capture that failed to start, or ended without being asked to, while its call went on: the
// call is not being recorded, and `reason` says why.
struct Failed {
    SessionOrigin origin;
    std::string reason;
    bool operator==(const Failed&) const = default;
};
struct Watching {
    Meeting meeting;
    bool operator==(const Watching&) const = default;
};
struct Next {
    Meeting meeting;
    Instant opens_at;
    bool operator==(const Next&) const = default;
};
struct Idle {
    std::optional<Next> next;
    bool operator==(const Idle&) const = default;
};
}  // namespace activity

// What the recorder does, in order of precedence.
using Activity = std::variant<activity::Recording, activity::Saving, activity::Failed,
                              activity::Watching, activity::Idle>;

namespace scheduler {

struct Session {
    SessionOrigin origin;
    SessionState state;

    // An unscheduled call's own platform; for a meeting Meet when its link has a room code.
    meeting::Platform platform() const;
    SessionId id() const;
    const Meeting* meeting() const { return std::get_if<Meeting>(&origin.value); }

    // One event; no update when neither the state changes nor a command is asked for.
    std::expected<std::optional<Update>, IllegalTransition> apply(const SessionEvent& event,
                                                                  Instant now);
    // The same, for events the state machine always accepts; a refusal ends the program.
    std::optional<Update> legal(const SessionEvent& event, Instant now);
    // The failure of a capture cut off when the application last stopped.
    std::optional<Update> interrupt(Instant now);

    bool operator==(const Session&) const = default;
};

// Starting, LeftWhileStarting, Recording or Finalizing.
bool is_active(const SessionState& state);

// Whether the detection joins the meeting: Zoom links for Zoom, the same room for Meet.
bool joins(const Meeting& meeting, meeting::Platform platform, const std::vector<JoinUrl>& rooms);

// The reason stored for a capture that the end of the previous run cut off.
inline constexpr std::string_view kQuitBeforeSaved = "Qovmark quit before the recording was saved";

}  // namespace scheduler

class Scheduler {
  public:
    using Lookup = std::function<std::optional<SessionState>(const EventId&)>;

    Scheduler(WatchWindow window, bool record_slack);

    // Rebuilds the sessions from the meetings of the sync window.
    std::vector<Update> refresh(const std::vector<Meeting>& meetings, const Lookup& lookup,
                                Instant now);
    // Opens and closes watch windows, ends unscheduled sessions no longer wanted, and starts
    // waiting calls.
    std::vector<Update> tick(Instant now);
    // `now` is UTC; `zone` (never null) gives the local time for an unscheduled call's title.
    std::vector<Update> detected(const Detection& detection, Instant now,
                                 const date::time_zone* zone);
    // A capture report; the refusal is handed back with nothing changed. A capture that fails
    // while its call goes on (the session was Starting or Recording) is told as the activity
    // until the detector sees that call end or a new recording start on its platform.
    std::expected<std::optional<Update>, IllegalTransition> captured(const SessionId& id,
                                                                     const SessionEvent& event,
                                                                     Instant now);
    // The user's stop; makes a hold when a capture was stopped.
    std::optional<Update> stop(const SessionId& id, Instant now);
    std::vector<Update> quit(Instant now);
    std::vector<Update> set_window(WatchWindow window, Instant now);

    // Every stored session still in an active state was cut off by the end of the previous
    // run: each becomes Failed, whatever its origin and wherever its meeting lies.
    static std::vector<Recovered> recover(const std::vector<StoredEntry>& stored, Instant now);

    void restore_holds(const std::vector<Hold>& holds);
    std::vector<Hold> holds() const;
    // Ends the restored holds never seen whose platform the detector reports absent.
    void settle_holds(const std::vector<meeting::Platform>& absent);
    bool held(meeting::Platform platform) const;

    // The platforms to watch, in the order Zoom, Meet, Slack.
    std::vector<meeting::Platform> detecting() const;
    // How long the orchestrator may wait before its next pass.
    std::chrono::nanoseconds wait(Instant now) const;
    bool capturing() const;
    bool idle() const;
    Activity activity() const;
    std::vector<Live> live() const;

    bool record_slack() const { return record_slack_; }
    void set_record_slack(bool on) { record_slack_ = on; }
    const WatchWindow& window() const { return window_; }
    const std::vector<scheduler::Session>& sessions() const { return sessions_; }
    const std::vector<Unscheduled>& waiting() const { return unscheduled_; }
    const std::vector<Held>& held_list() const { return held_; }

  private:
    Instant opening(const Meeting& meeting) const;
    Instant closing(const Meeting& meeting) const;
    std::vector<Update> seen(const detection::Seen& seen, Instant now, const date::time_zone* zone);
    // The platform of the failure being told, if any.
    std::optional<meeting::Platform> failed_platform() const;
    std::vector<Update> ended(meeting::Platform platform, Instant now);
    std::optional<Update> join_unscheduled(meeting::Platform platform, Instant now,
                                           const date::time_zone* zone);
    Update start_unscheduled(const Unscheduled& call, Instant now);
    std::vector<Meeting> meetings_in(const std::function<bool(const SessionState&)>& test) const;
    scheduler::Session* find(const SessionId& id);

    std::vector<scheduler::Session> sessions_;
    std::vector<Unscheduled> unscheduled_;
    std::vector<Held> held_;
    std::optional<activity::Failed> failed_;
    WatchWindow window_;
    bool record_slack_;
};

}  // namespace qov
