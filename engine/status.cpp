/*
 * Turns engine state (meetings, live sessions, activities) into flat view structs, and those views
 * into JSON objects with camelCase keys and a "kind" tag for each activity. StatusHandle keeps one
 * Status that all copies share, behind a poisonable lock. snapshot copies the document under that
 * lock. update applies a change under the lock and gives the result a version number. It then
 * publishes the result to the shell as "status" under a second mutex that drops any version older
 * than one already sent, and wakes the menu.
 */
#include "engine/status.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "core/origin.h"

namespace qov {

namespace {

constexpr std::string_view kTarget = "status";

meeting::Platform platform_of(const Meeting& meeting) {
    // A meeting whose join URL yields a meet code is reported as Meet; every other meeting,
    // including one without a usable code, is reported as Zoom.
    return meeting.join_url.meet_code() ? meeting::Platform::Meet : meeting::Platform::Zoom;
}

SessionView session_view(const SessionOrigin& origin) {
    // An origin that is not a Meeting is read as Unscheduled, which carries its own title and
    // platform instead of deriving the platform from a URL.
    if (const auto* m = std::get_if<Meeting>(&origin.value)) return {m->title, platform_of(*m)};
    const auto& call = std::get<Unscheduled>(origin.value);
    return {call.title, call.platform};
}

// Every timestamp in the emitted document goes through this, so all instants share the text form
// of time::to_json_text.
json::Value instant(Instant t) {
    return time::to_json_text(t);
}

}  // namespace

MeetingView meeting_view(const Meeting& meeting) {
    return MeetingView{meeting.id.text(), meeting.title, meeting.range.start, meeting.range.end,
                       platform_of(meeting)};
}

LiveView live_view(const Live& live) {
    auto session = session_view(live.origin);
    // The id comes from the origin rather than from the Live itself; lost keeps its default value
    // here.
    return LiveView{live.origin.id(), std::move(session.title), session.platform, live.started_at};
}

ActivityView activity_view_of(const Activity& activity) {
    return std::visit(
        [](const auto& a) -> ActivityView {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, activity::Recording>) {
                return activity_view::Recording{session_view(a.origin), a.started_at};
            } else if constexpr (std::is_same_v<A, activity::Saving>) {
                return activity_view::Saving{session_view(a.origin)};
            } else if constexpr (std::is_same_v<A, activity::Failed>) {
                return activity_view::Failed{session_view(a.origin), a.reason};
            } else if constexpr (std::is_same_v<A, activity::Watching>) {
                return activity_view::Watching{meeting_view(a.meeting)};
            } else {
                // The final branch covers the remaining alternative as Idle; an empty next gives
                // an Idle view with no NextView.
                if (!a.next) return activity_view::Idle{};
                return activity_view::Idle{
                    NextView{meeting_view(a.next->meeting), a.next->opens_at}};
            }
        },
        activity);
}

json::Value to_json(const MeetingView& view) {
    json::Value out = json::Value::object();
    out["eventId"] = view.event_id;
    out["title"] = view.title;
    out["start"] = instant(view.start);
    out["end"] = instant(view.end);
    out["platform"] = meeting::to_json(view.platform);
    return out;
}

json::Value to_json(const NextView& view) {
    json::Value out = json::Value::object();
    out["meeting"] = to_json(view.meeting);
    out["opensAt"] = instant(view.opens_at);
    return out;
}

json::Value to_json(const SessionView& view) {
    json::Value out = json::Value::object();
    out["title"] = view.title;
    out["platform"] = meeting::to_json(view.platform);
    return out;
}

// Each kind writes its own fields beside "kind". For example, Recording yields
// {"kind":"recording","session":{"title":…,"platform":…},"startedAt":…}, and Idle with no next
// meeting writes "next": null instead of leaving the key out.
json::Value to_json(const ActivityView& view) {
    json::Value out = json::Value::object();
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, activity_view::Idle>) {
                out["kind"] = "idle";
                out["next"] = a.next ? to_json(*a.next) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<A, activity_view::Watching>) {
                out["kind"] = "watching";
                out["meeting"] = to_json(a.meeting);
            } else if constexpr (std::is_same_v<A, activity_view::Recording>) {
                out["kind"] = "recording";
                out["session"] = to_json(a.session);
                out["startedAt"] = instant(a.started_at);
            } else if constexpr (std::is_same_v<A, activity_view::Saving>) {
                out["kind"] = "saving";
                out["session"] = to_json(a.session);
            } else {
                out["kind"] = "failed";
                out["session"] = to_json(a.session);
                out["reason"] = a.reason;
            }
        },
        view);
    return out;
}

json::Value to_json(const LiveView& view) {
    json::Value out = json::Value::object();
    out["id"] = to_json(view.id);
    out["title"] = view.title;
    out["platform"] = meeting::to_json(view.platform);
    out["startedAt"] = view.started_at ? instant(*view.started_at) : json::Value(nullptr);
    out["lost"] = loss_view_json(view.lost);
    return out;
}

json::Value to_json(const Status& status) {
    json::Value live = json::Value::array();
    for (const auto& view : status.live) live.push_back(to_json(view));
    json::Value out = json::Value::object();
    out["account"] = to_json(status.account);
    out["cloud"] = to_json(status.cloud);
    // Optional fields become JSON null rather than being omitted, so every key listed in the
    // header is always present.
    out["lastSynced"] = status.last_synced ? instant(*status.last_synced) : json::Value(nullptr);
    out["activity"] = to_json(status.activity);
    out["live"] = std::move(live);
    out["watchWindow"] = to_json(status.watch_window);
    out["recordUnscheduled"] = to_json(status.record_unscheduled);
    out["recordingsFolder"] = status.recordings_folder;
    out["setupComplete"] = status.setup_complete;
    out["signInFailure"] =
        status.sign_in_failure ? json::Value(*status.sign_in_failure) : json::Value(nullptr);
    out["tokenUnreadable"] =
        status.token_unreadable ? json::Value(*status.token_unreadable) : json::Value(nullptr);
    return out;
}

// version and published both start at 0, so the first real change (version 1) is always emitted.
StatusHandle::StatusHandle(std::shared_ptr<shell::Shell> app, Status initial,
                           Sender<shell::MenuWake> wake)
    : shared_(std::make_shared<Shared>(std::move(app), std::move(wake))) {
    shared_->status = std::move(initial);
}

Status StatusHandle::snapshot() const {
    auto held = shared_->lock.hold();
    return shared_->status;
}

void StatusHandle::update(const std::function<void(Status&)>& change) const {
    Status changed;
    std::uint64_t version = 0;
    {
        // A change that throws may leave the document half changed: the lock is poisoned and
        // nobody may read it any more.
        auto held = shared_->lock.hold();
        // The copy is compared with the defaulted operator== over every field, so a change to
        // quit_unguarded alone also counts as a change.
        Status before = shared_->status;
        change(shared_->status);
        // An unchanged document returns here without taking a version, emitting or waking the
        // menu.
        if (shared_->status == before) return;
        // The result is copied under the lock so that JSON serialisation and the emit run without
        // holding the document lock.
        changed = shared_->status;
        // Versions are taken under the document lock, so their order is the order in which the
        // changes were applied.
        version = ++shared_->version;
    }
    {
        std::lock_guard lock(shared_->publishing);
        // Two racing changes may reach this point in either order; a document older than the
        // one already emitted is not sent, so the interface is left with the newest.
        if (version > shared_->published) {
            shared_->published = version;
            // A failed emit is only logged. published has already advanced, so this version is not
            // sent again; the next change carries the newer document.
            if (auto sent = shared_->app->emit("status", to_json(changed)); !sent) {
                log::warn(kTarget, "could not publish the status", {log::error(sent.error())});
            }
        }
    }
    (void)shared_->wake.send(shell::MenuWake{});
}

// Sends a wake with the document untouched and ignores whether the send succeeded.
void StatusHandle::wake_menu() const {
    (void)shared_->wake.send(shell::MenuWake{});
}

}  // namespace qov
