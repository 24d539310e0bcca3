#pragma once
// The one status document that the interface and the menu show, and the shared handle through
// which every writer changes it. A change is published only when it changed the document.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/json_fwd.h"
#include "base/poisonable_lock.h"
#include "base/time.h"
#include "core/account.h"
#include "core/cloud_status.h"
#include "core/meeting.h"
#include "core/scheduler.h"
#include "core/session.h"
#include "core/settings.h"
#include "engine/shell.h"

namespace qov {

struct MeetingView {
    std::string event_id;
    std::string title;
    Instant start;
    Instant end;
    meeting::Platform platform = meeting::Platform::Zoom;
    bool operator==(const MeetingView&) const = default;
};

struct NextView {
    MeetingView meeting;
    Instant opens_at;
    bool operator==(const NextView&) const = default;
};

struct SessionView {
    std::string title;
    meeting::Platform platform = meeting::Platform::Zoom;
    bool operator==(const SessionView&) const = default;
};

namespace activity_view {
struct Idle {
    std::optional<NextView> next;
    bool operator==(const Idle&) const = default;
};
struct Watching {
    MeetingView meeting;
    bool operator==(const Watching&) const = default;
};
struct Recording {
    SessionView session;
    Instant started_at;
    bool operator==(const Recording&) const = default;
};
struct Saving {
    SessionView session;
    bool operator==(const Saving&) const = default;
};
// The call goes on but is not being recorded, for `reason`.
struct Failed {
    SessionView session;
    std::string reason;
    bool operator==(const Failed&) const = default;
};
}  // namespace activity_view

using ActivityView =
    std::variant<activity_view::Idle, activity_view::Watching, activity_view::Recording,
                 activity_view::Saving, activity_view::Failed>;

struct LiveView {
    SessionId id;
    std::string title;
    meeting::Platform platform = meeting::Platform::Zoom;
    std::optional<Instant> started_at;  // none while the recording is being saved
    Loss lost{};                        // what the recording in progress could not save so far
    bool operator==(const LiveView&) const = default;
};

struct Status {
    Account account = Account::NotConfigured;
    Cloud cloud = Cloud::SignedOut;
    std::optional<Instant> last_synced;
    ActivityView activity = activity_view::Idle{};
    std::vector<LiveView> live;
    WatchWindowMinutes watch_window;
    RecordUnscheduled record_unscheduled;
    std::string recordings_folder;
    bool setup_complete = false;
    // Why the last browser sign-in failed, until another begins or one succeeds.
    std::optional<std::string> sign_in_failure;
    // Why the sign-in kept from an earlier run could not be read (the keyring's words), until a
    // sign-in succeeds.
    std::optional<std::string> token_unreadable;
    // Not written to JSON, but a change of it is a change of the document: the menu shows it.
    bool quit_unguarded = false;
    bool operator==(const Status&) const = default;
};

MeetingView meeting_view(const Meeting& meeting);
LiveView live_view(const Live& live);
ActivityView activity_view_of(const Activity& activity);

json::Value to_json(const MeetingView& view);
json::Value to_json(const NextView& view);
json::Value to_json(const SessionView& view);
json::Value to_json(const ActivityView& view);
json::Value to_json(const LiveView& view);
// {"account", "cloud", "lastSynced", "activity", "live", "watchWindow", "recordUnscheduled",
// "recordingsFolder", "setupComplete", "signInFailure", "tokenUnreadable"}.
json::Value to_json(const Status& status);

// Raised on every use of a status handle after a change failed while holding its lock; it ends
// the thread or task that meets it.
using StatusPoisoned = LockPoisoned;

// Cheap to copy; all copies share one document.
class StatusHandle {
  public:
    StatusHandle(std::shared_ptr<shell::Shell> app, Status initial, Sender<shell::MenuWake> wake);

    Status snapshot() const;
    // Applies the change under the lock; when the document changed, emits "status" and wakes
    // the menu. A change that throws poisons the handle and the exception goes on.
    void update(const std::function<void(Status&)>& change) const;
    // Wakes the menu refresher without a change, as after a permission request.
    void wake_menu() const;

  private:
    struct Shared {
        std::shared_ptr<shell::Shell> app;
        Sender<shell::MenuWake> wake;

        PoisonableLock lock{"status is poisoned: an earlier change failed"};  // the document
        Status status;
        std::uint64_t version = 0;

        // Held while a document is emitted, so that an older document never goes out after a
        // newer one.
        std::mutex publishing;
        std::uint64_t published = 0;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace qov
