/*
 * Tracks one session per calendar meeting or unscheduled call and drives each through the session
 * reducer in response to clock ticks, call detection, capture results, user stops and quitting.
 * refresh rebuilds the session list from the calendar while keeping active captures; tick opens
 * and closes watch windows and starts queued unscheduled calls once their platform is free;
 * detected routes a seen call to the nearest watching meeting or to a new unscheduled session.
 * Every change passes through Session::apply, which yields an Update only when the state changes
 * or commands come out. Holds keep a call the user stopped from being recorded again, and failed_
 * keeps the last in-call capture failure until that platform starts again or ends.
 */
#include "core/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"

namespace qov {

namespace st = session_state;
namespace ev = session_event;
using namespace std::chrono_literals;

namespace {

// Meeting times come from outside; keep the window arithmetic inside the instant's range.
Instant shifted(Instant t, std::chrono::nanoseconds by) {
    using Rep = Instant::rep;
    const Rep base = t.time_since_epoch().count();
    const Rep delta = by.count();
    Rep out;
    // On overflow the result saturates at the representable limit in the direction of the shift,
    // so a far-future start plus a window clamps to the latest instant instead of wrapping.
    if (__builtin_add_overflow(base, delta, &out))
        out = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return Instant{std::chrono::nanoseconds{out}};
}

std::chrono::nanoseconds distance(Instant a, Instant b) {
    using Rep = Instant::rep;
    constexpr Rep kCap = std::numeric_limits<Rep>::max();
    Rep d;
    // Returns the absolute difference; a difference that overflows, or equals the minimum whose
    // negation would overflow, is reported as the maximum, so an unrepresentable gap compares as
    // the farthest.
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &d))
        return std::chrono::nanoseconds{kCap};
    if (d == std::numeric_limits<Rep>::min()) return std::chrono::nanoseconds{kCap};
    return std::chrono::nanoseconds{d < 0 ? -d : d};
}

[[noreturn]] void program_error() {
    constexpr const char* kMessage =
        "the reducer accepts window, join, leave, quit, stop, and failure events here";
    log::error("scheduler", kMessage);
    std::fprintf(stderr, "%s\n", kMessage);
    // Reached only when the reducer rejects an event the scheduler itself chose for the state;
    // logs, prints to stderr and aborts.
    std::abort();
}

meeting::Platform platform_of(const Meeting& meeting) {
    // A meeting is Meet when its join URL carries a Meet code and Zoom otherwise; a calendar
    // meeting never maps to Slack.
    return meeting.join_url.meet_code() ? meeting::Platform::Meet : meeting::Platform::Zoom;
}

bool same_room(const JoinUrl& hold_room, const JoinUrl& call) {
    // A hold room with no Meet code matches only a call that also has none; otherwise the two
    // codes must be equal.
    if (!hold_room.meet_code()) return !call.meet_code();
    return call.meet_code() == hold_room.meet_code();
}

// The failure of a capture that the end of the previous run cut off; none unless active.
std::optional<SessionEvent> interruption(const SessionState& state) {
    std::optional<std::filesystem::path> file;
    // A capture that was still recording had no stop asked of it: the program ended unasked.
    // One being finalized had its stop, and the program went before the file was saved.
    StopCause cause = StopCause::Crash;
    // A Recording capture ends as Crash with its file, a Finalizing one as Quit with its file;
    // Starting and LeftWhileStarting fall through as Crash with no file.
    if (const auto* r = std::get_if<st::Recording>(&state)) {
        file = r->path;
    } else if (const auto* f = std::get_if<st::Finalizing>(&state)) {
        file = f->path;
        cause = StopCause::Quit;
    } else if (!scheduler::is_active(state)) {
        return std::nullopt;
    }
    // Nothing is known about lost time for a cut-off capture, so the loss is empty.
    return ev::CaptureFailed{std::string(scheduler::kQuitBeforeSaved), std::move(file), Loss{},
                             cause};
}

}  // namespace

namespace detection {

Seen seen(meeting::Platform platform, const std::optional<std::string>& room,
          const std::vector<std::string>& open_rooms) {
    Seen out{platform, std::nullopt, {}};
    // Text that does not parse as a join URL is dropped, leaving current empty or the room out of
    // urls.
    if (room) {
        if (auto parsed = JoinUrl::parse(*room)) out.current = std::move(*parsed);
    }
    for (const auto& text : open_rooms) {
        if (auto parsed = JoinUrl::parse(text)) out.urls.push_back(std::move(*parsed));
    }
    return out;
}

}  // namespace detection

bool Held::covers(const detection::Seen& seen) const {
    // A hold covers only calls on its platform; with no room it covers every call there, otherwise
    // the current room decides or, when unknown, any open room that matches.
    if (hold.platform != seen.platform) return false;
    if (!hold.room) return true;
    if (seen.current) return same_room(*hold.room, *seen.current);
    return std::any_of(seen.urls.begin(), seen.urls.end(),
                       [&](const JoinUrl& url) { return same_room(*hold.room, url); });
}

namespace scheduler {

bool is_active(const SessionState& state) {
    // Watching is not active: a session counts as active only once a capture has been asked for
    // and until it is finalized.
    return std::holds_alternative<st::Starting>(state) ||
           std::holds_alternative<st::LeftWhileStarting>(state) ||
           std::holds_alternative<st::Recording>(state) ||
           std::holds_alternative<st::Finalizing>(state);
}

bool joins(const Meeting& meeting, meeting::Platform platform, const std::vector<JoinUrl>& rooms) {
    const auto& code = meeting.join_url.meet_code();
    switch (platform) {
        // Any meeting without a Meet code counts as a Zoom meeting, so a Zoom call matches every
        // such meeting.
        case meeting::Platform::Zoom:
            return !code.has_value();
        case meeting::Platform::Meet:
            return code.has_value() &&
                   std::any_of(rooms.begin(), rooms.end(),
                               [&](const JoinUrl& room) { return room.meet_code() == code; });
        case meeting::Platform::Slack:
            return false;
    }
    // Reached only for a platform value outside the named enumerators.
    return false;
}

meeting::Platform Session::platform() const {
    if (const auto* m = meeting()) return platform_of(*m);
    // Without a meeting the origin is an unscheduled call, which carries its own platform.
    return std::get<Unscheduled>(origin.value).platform;
}

SessionId Session::id() const {
    return origin.id();
}

std::expected<std::optional<Update>, IllegalTransition> Session::apply(const SessionEvent& event,
                                                                       Instant now) {
    auto step = reduce(platform(), state, event, now);
    if (!step) return std::unexpected(std::move(step.error()));
    // A step that changes nothing returns an empty optional and leaves state untouched; a rejected
    // event returns the error with state unchanged.
    if (step->state == state && step->commands.empty()) return std::optional<Update>{};
    state = step->state;
    return std::optional<Update>(Update{origin, std::move(*step)});
}

std::optional<Update> Session::legal(const SessionEvent& event, Instant now) {
    auto result = apply(event, now);
    // For events the scheduler knows are accepted in every state; a rejection aborts.
    if (!result) program_error();
    return std::move(*result);
}

std::optional<Update> Session::interrupt(Instant now) {
    auto event = interruption(state);
    if (!event) return std::nullopt;
    return legal(*event, now);
}

}  // namespace scheduler

using scheduler::is_active;
using scheduler::joins;
using scheduler::Session;

Scheduler::Scheduler(WatchWindow window, bool record_slack)
    : window_(window), record_slack_(record_slack) {}

Instant Scheduler::opening(const Meeting& meeting) const {
    return shifted(meeting.range.start, -std::chrono::nanoseconds(window_.before()));
}

Instant Scheduler::closing(const Meeting& meeting) const {
    return shifted(meeting.range.start, std::chrono::nanoseconds(window_.after_start()));
}

Session* Scheduler::find(const SessionId& id) {
    for (auto& session : sessions_) {
        if (session.id() == id) return &session;
    }
    return nullptr;
}

std::vector<Update> Scheduler::refresh(const std::vector<Meeting>& meetings, const Lookup& lookup,
                                       Instant now) {
    // Old sessions are moved aside and the list is rebuilt in calendar order; old_by_id views text
    // owned by these old sessions.
    std::vector<Session> old = std::move(sessions_);
    sessions_.clear();
    sessions_.reserve(meetings.size() + old.size());
    std::vector<Update> updates;

    // Hashed by event id so that a window of thousands of meetings stays linear. A key is
    // erased before its session is moved out, so no key outlives the text it views.
    std::unordered_map<std::string_view, std::size_t> old_by_id;
    old_by_id.reserve(old.size());
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (const auto* m = old[i].meeting()) old_by_id.try_emplace(m->id.text(), i);
    }
    std::vector<bool> taken(old.size(), false);
    std::unordered_set<std::string_view> given;
    given.reserve(meetings.size());

    for (const auto& meeting : meetings) {
        // The store never hands out one event twice; keep one session per id regardless.
        if (!given.insert(meeting.id.text()).second) continue;

        if (auto it = old_by_id.find(meeting.id.text()); it != old_by_id.end()) {
            const std::size_t index = it->second;
            old_by_id.erase(it);
            taken[index] = true;
            Session session = std::move(old[index]);
            // An active session keeps its old meeting even when the calendar moved or changed it.
            if (is_active(session.state)) {
                // A capture in progress keeps the meeting it was started for.
                sessions_.push_back(std::move(session));
                continue;
            }
            // An idle session is rebuilt with the new meeting but keeps its state; a moved start
            // sends Rescheduled so the reducer re-judges it against the new time.
            const bool moved = session.meeting()->range.start != meeting.range.start;
            Session fresh{SessionOrigin{meeting}, std::move(session.state)};
            if (moved) {
                if (auto u = fresh.legal(ev::Rescheduled{}, now)) updates.push_back(std::move(*u));
            }
            sessions_.push_back(std::move(fresh));
            continue;
        }

        SessionState state = st::Scheduled{};
        if (lookup) {
            // A meeting new to this list may have a stored state; an active one is turned into a
            // capture failure by interrupt below.
            if (auto stored = lookup(meeting.id)) {
                // Watching and Missed are re-derived from the clock by the next tick.
                if (!std::holds_alternative<st::Watching>(*stored) &&
                    !std::holds_alternative<st::Missed>(*stored)) {
                    state = std::move(*stored);
                }
            }
        }
        Session fresh{SessionOrigin{meeting}, std::move(state)};
        if (auto u = fresh.interrupt(now)) updates.push_back(std::move(*u));
        sessions_.push_back(std::move(fresh));
    }

    for (std::size_t i = 0; i < old.size(); ++i) {
        // Sessions no longer in the calendar, including every unscheduled call, are kept only
        // while their capture is active; the rest are dropped here.
        if (!taken[i] && is_active(old[i].state)) sessions_.push_back(std::move(old[i]));
    }
    return updates;
}

std::vector<Update> Scheduler::tick(Instant now) {
    std::erase_if(
        held_, [&](const Held& h) { return h.restored && h.hold.until && *h.hold.until <= now; });

    std::vector<Update> updates;
    for (auto& session : sessions_) {
        std::optional<Update> u;
        if (const auto* m = session.meeting()) {
            // Before the opening nothing is sent; between opening and closing WindowOpened, after
            // it WindowClosed, and the reducer yields nothing when the state already fits.
            if (now < opening(*m)) continue;
            if (now < closing(*m)) {
                u = session.legal(ev::WindowOpened{}, now);
            } else {
                u = session.legal(ev::WindowClosed{}, now);
            }
        } else {
            const auto platform = session.platform();
            // An unscheduled session is told its call was left on each tick, except a Slack call
            // while Slack recording is on.
            if (platform == meeting::Platform::Slack && record_slack_) continue;
            u = session.legal(ev::Left{platform}, now);
        }
        if (u) updates.push_back(std::move(*u));
    }

    std::erase_if(unscheduled_, [&](const Unscheduled& call) {
        // Queued calls survive only while they are Slack calls and Slack recording is on.
        return !(record_slack_ && call.platform == meeting::Platform::Slack);
    });

    std::vector<Unscheduled> still_waiting;
    std::vector<Unscheduled> calls = std::move(unscheduled_);
    unscheduled_.clear();
    for (auto& call : calls) {
        // A queued call starts only once no session of its platform is active; otherwise it waits
        // for a later tick.
        const bool busy = std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) {
            return s.platform() == call.platform && is_active(s.state);
        });
        if (busy) {
            still_waiting.push_back(std::move(call));
        } else {
            updates.push_back(start_unscheduled(call, now));
        }
    }
    unscheduled_ = std::move(still_waiting);
    return updates;
}

std::vector<Update> Scheduler::detected(const Detection& detection, Instant now,
                                        const date::time_zone* zone) {
    if (const auto* e = std::get_if<detection::Ended>(&detection)) {
        // The end of a call on the failed platform clears the shown failure before every session
        // there is told it was left.
        if (failed_platform() == e->platform) failed_.reset();
        return ended(e->platform, now);
    }
    auto updates = seen(std::get<detection::Seen>(detection), now, zone);
    for (const auto& u : updates) {
        // A session on the failed platform that starts a capture again clears the failure.
        if (std::holds_alternative<st::Starting>(u.transition.state) &&
            failed_platform() == Session{u.origin, u.transition.state}.platform())
            failed_.reset();
    }
    return updates;
}

std::optional<meeting::Platform> Scheduler::failed_platform() const {
    if (!failed_) return std::nullopt;
    // Only the origin decides the platform; the state given is a placeholder for building the
    // Session.
    return Session{failed_->origin, st::Failed{}}.platform();
}

std::vector<Update> Scheduler::ended(meeting::Platform platform, Instant now) {
    // Queued calls and holds for the platform go with the call, so the next call there is treated
    // afresh.
    std::erase_if(unscheduled_, [&](const Unscheduled& c) { return c.platform == platform; });
    std::erase_if(held_, [&](const Held& h) { return h.hold.platform == platform; });
    std::vector<Update> updates;
    for (auto& session : sessions_) {
        if (session.platform() != platform) continue;
        if (auto u = session.legal(ev::Left{platform}, now)) updates.push_back(std::move(*u));
    }
    return updates;
}

std::vector<Update> Scheduler::seen(const detection::Seen& seen, Instant now,
                                    const date::time_zone* zone) {
    if (held(seen.platform)) {
        const bool covered =
            std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.covers(seen); });
        // All holds on the platform are marked seen so that settle_holds keeps restored ones while
        // the stopped call goes on.
        if (covered) {
            // The stopped call goes on; it is not recorded again.
            for (auto& h : held_) {
                if (h.hold.platform == seen.platform) h.seen = true;
            }
            return {};
        }
        // A call the holds do not cover is a different one: the platform's holds are dropped and
        // detection carries on.
        std::erase_if(held_, [&](const Held& h) { return h.hold.platform == seen.platform; });
    }

    const std::vector<JoinUrl> rooms =
        seen.current ? std::vector<JoinUrl>{*seen.current} : seen.urls;
    std::vector<Session*> candidates;
    for (auto& session : sessions_) {
        const auto* m = session.meeting();
        // Only meeting sessions in Watching can be joined; others already have or had a capture.
        if (m == nullptr || !std::holds_alternative<st::Watching>(session.state)) continue;
        if (joins(*m, seen.platform, rooms)) candidates.push_back(&session);
    }

    if (candidates.empty()) {
        // With no calendar match, only an unscheduled Slack call may start.
        if (auto u = join_unscheduled(seen.platform, now, zone)) return {std::move(*u)};
        return {};
    }
    // Several Meet rooms open and none known to be the call: do not guess.
    if (!seen.current && seen.platform == meeting::Platform::Meet && candidates.size() > 1)
        return {};

    // Picks the meeting whose start is nearest to now on either side, the earlier in list order on
    // a tie: at 10:05, a 10:00 meeting (5 min) wins over 10:30 (25 min).
    Session* chosen = candidates.front();
    auto best = distance(chosen->meeting()->range.start, now);
    for (Session* candidate : candidates) {
        const auto d = distance(candidate->meeting()->range.start, now);
        if (d < best) {
            best = d;
            chosen = candidate;
        }
    }
    if (auto u = chosen->legal(ev::Joined{seen.platform}, now)) return {std::move(*u)};
    return {};
}

std::optional<Update> Scheduler::join_unscheduled(meeting::Platform platform, Instant now,
                                                  const date::time_zone* zone) {
    // Only Slack calls are recorded without a calendar entry, and only when Slack recording is on.
    if (platform != meeting::Platform::Slack || !record_slack_) return std::nullopt;
    const auto is_slack_call = [](const Session& s) {
        return s.meeting() == nullptr && s.platform() == meeting::Platform::Slack;
    };
    for (const auto& s : sessions_) {
        if (is_slack_call(s) && (std::holds_alternative<st::Starting>(s.state) ||
                                 std::holds_alternative<st::Recording>(s.state))) {
            // A Slack capture already starting or recording is taken to be this huddle, so nothing
            // new starts.
            return std::nullopt;
        }
    }
    // Made before the check below, so a queued call keeps the time it was detected.
    Unscheduled call = Unscheduled::make(platform, now, zone);
    for (const auto& s : sessions_) {
        if (is_slack_call(s) && (std::holds_alternative<st::LeftWhileStarting>(s.state) ||
                                 std::holds_alternative<st::Finalizing>(s.state))) {
            // The previous huddle's capture is still being stopped; start once it has ended.
            std::erase_if(unscheduled_, [](const Unscheduled& c) {
                return c.platform == meeting::Platform::Slack;
            });
            unscheduled_.push_back(std::move(call));
            return std::nullopt;
        }
    }
    return start_unscheduled(call, now);
}

Update Scheduler::start_unscheduled(const Unscheduled& call, Instant now) {
    Session session{SessionOrigin{call}, st::Watching{}};
    // A new session begins in Watching so that Joined moves it into a capture; the reducer must
    // accept this or the program aborts.
    auto u = session.legal(ev::Joined{call.platform}, now);
    if (!u) program_error();
    sessions_.push_back(std::move(session));
    return std::move(*u);
}

std::expected<std::optional<Update>, IllegalTransition> Scheduler::captured(
    const SessionId& id, const SessionEvent& event, Instant now) {
    Session* session = find(id);
    // An unknown id, such as a session dropped by refresh, yields no update rather than an error.
    if (session == nullptr) return std::optional<Update>{};
    // Starting or Recording: the user is still in the call. LeftWhileStarting and Finalizing
    // mean that they left it, pressed Stop or quit, and a failure then needs no telling here.
    const bool in_call = std::holds_alternative<st::Starting>(session->state) ||
                         std::holds_alternative<st::Recording>(session->state);
    auto update = session->apply(event, now);
    // A failure is shown only when it came while the user was in the call; the result, error
    // included, is returned unchanged.
    if (update && *update && in_call) {
        if (const auto* f = std::get_if<st::Failed>(&(*update)->transition.state))
            failed_ = activity::Failed{session->origin, f->reason};
    }
    return update;
}

std::optional<Update> Scheduler::stop(const SessionId& id, Instant now) {
    Session* session = find(id);
    if (session == nullptr) return std::nullopt;
    auto u = session->legal(ev::Stopped{}, now);
    if (!u) return std::nullopt;

    const auto platform = session->platform();
    // Only the first stop on a platform makes a hold; a meeting's hold lasts to its end, and only
    // a Meet meeting names its room.
    if (!held(platform)) {
        Hold hold{platform, std::nullopt, std::nullopt};
        if (const auto* m = session->meeting()) {
            hold.until = m->range.end;
            if (platform == meeting::Platform::Meet) hold.room = m->join_url;
        }
        // A fresh hold is not restored and counts as seen, so tick's time expiry and settle_holds
        // both leave it alone.
        held_.push_back(Held{std::move(hold), false, true});
    }
    return u;
}

std::vector<Update> Scheduler::quit(Instant now) {
    std::vector<Update> updates;
    for (auto& session : sessions_) {
        // Every session gets Quitting; the reducer returns updates only for those it changes.
        if (auto u = session.legal(ev::Quitting{}, now)) updates.push_back(std::move(*u));
    }
    return updates;
}

std::vector<Update> Scheduler::set_window(WatchWindow window, Instant now) {
    if (window == window_) return {};
    window_ = window;
    std::vector<Update> updates;
    for (auto& session : sessions_) {
        const auto* m = session.meeting();
        if (m == nullptr) continue;
        // After a window change, a Watching meeting now outside the window, or a Missed one whose
        // new close is still ahead, is rescheduled to be re-judged.
        const bool watching_outside = std::holds_alternative<st::Watching>(session.state) &&
                                      (now < opening(*m) || now >= closing(*m));
        const bool missed_before_close =
            std::holds_alternative<st::Missed>(session.state) && now < closing(*m);
        if (!watching_outside && !missed_before_close) continue;
        if (auto u = session.legal(ev::Rescheduled{}, now)) updates.push_back(std::move(*u));
    }
    return updates;
}

std::vector<Recovered> Scheduler::recover(const std::vector<StoredEntry>& stored, Instant now) {
    std::vector<Recovered> out;
    for (const auto& entry : stored) {
        // Only entries whose stored state is active get a failure; the result goes to the caller
        // and sessions_ is not touched.
        auto event = interruption(entry.session.state);
        if (!event) continue;
        // A capture failure is accepted on any platform, so an unknown origin does not matter.
        const auto* unscheduled = std::get_if<session_id::Unscheduled>(&entry.id);
        // The platform comes from the origin, else from an unscheduled id, else Zoom.
        const meeting::Platform platform =
            entry.session.origin ? Session{*entry.session.origin, entry.session.state}.platform()
            : unscheduled        ? unscheduled->platform
                                 : meeting::Platform::Zoom;
        auto step = reduce(platform, entry.session.state, std::move(*event), now);
        if (!step) program_error();
        out.push_back(Recovered{entry.id, entry.session.origin, std::move(*step)});
    }
    return out;
}

void Scheduler::restore_holds(const std::vector<Hold>& holds) {
    held_.clear();
    // Restored holds start unseen, so settle_holds can drop those whose platform turns out to have
    // no call.
    for (const auto& hold : holds) held_.push_back(Held{hold, true, false});
}

std::vector<Hold> Scheduler::holds() const {
    std::vector<Hold> out;
    out.reserve(held_.size());
    for (const auto& h : held_) out.push_back(h.hold);
    return out;
}

void Scheduler::settle_holds(const std::vector<meeting::Platform>& absent) {
    std::erase_if(held_, [&](const Held& h) {
        // Drops only restored holds not yet matched by a seen call, on platforms reported as
        // having no call.
        return h.restored && !h.seen &&
               std::find(absent.begin(), absent.end(), h.hold.platform) != absent.end();
    });
}

bool Scheduler::held(meeting::Platform platform) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Held& h) { return h.hold.platform == platform; });
}

std::vector<meeting::Platform> Scheduler::detecting() const {
    std::vector<meeting::Platform> out;
    for (auto platform :
         {meeting::Platform::Zoom, meeting::Platform::Meet, meeting::Platform::Slack}) {
        // A platform is polled for calls while Slack recording is on, while held or failed, or
        // while any of its sessions is watching, starting or recording.
        const bool watched =
            (platform == meeting::Platform::Slack && record_slack_) || held(platform) ||
            failed_platform() == platform ||
            std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) {
                return s.platform() == platform && (std::holds_alternative<st::Watching>(s.state) ||
                                                    std::holds_alternative<st::Starting>(s.state) ||
                                                    std::holds_alternative<st::Recording>(s.state));
            });
        if (watched) out.push_back(platform);
    }
    return out;
}

std::vector<Meeting> Scheduler::meetings_in(
    const std::function<bool(const SessionState&)>& test) const {
    std::vector<Meeting> out;
    for (const auto& s : sessions_) {
        if (const auto* m = s.meeting(); m != nullptr && test(s.state)) out.push_back(*m);
    }
    return out;
}

std::chrono::nanoseconds Scheduler::wait(Instant now) const {
    constexpr std::chrono::nanoseconds kLongest = 30s;
    // While any platform is polled, wake every second; otherwise sleep until the earliest opening
    // of a Scheduled meeting, capped at 30 s: 12 s away gives 12 s, 2 minutes gives 30 s, already
    // due gives 0.
    if (!detecting().empty()) return 1s;
    const auto scheduled =
        meetings_in([](const SessionState& s) { return std::holds_alternative<st::Scheduled>(s); });
    if (scheduled.empty()) return kLongest;
    Instant earliest = opening(scheduled.front());
    for (const auto& m : scheduled) earliest = std::min(earliest, opening(m));
    if (earliest <= now) return std::chrono::nanoseconds{0};
    return std::min(distance(earliest, now), kLongest);
}

bool Scheduler::capturing() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const Session& s) { return is_active(s.state); });
}

bool Scheduler::idle() const {
    // Queued calls, watching sessions and active captures each keep the scheduler busy.
    if (!unscheduled_.empty()) return false;
    return std::none_of(sessions_.begin(), sessions_.end(), [](const Session& s) {
        return std::holds_alternative<st::Watching>(s.state) || is_active(s.state);
    });
}

Activity Scheduler::activity() const {
    for (const auto& s : sessions_) {
        // The first recording or saving session in list order takes precedence over a failure and
        // over any meeting being watched.
        if (const auto* r = std::get_if<st::Recording>(&s.state))
            return activity::Recording{s.origin, r->started_at};
        if (std::holds_alternative<st::Finalizing>(s.state)) return activity::Saving{s.origin};
    }
    if (failed_) return *failed_;

    const Meeting* watched = nullptr;
    const Meeting* next = nullptr;
    for (const auto& s : sessions_) {
        const auto* m = s.meeting();
        if (m == nullptr) continue;
        if (std::holds_alternative<st::Watching>(s.state) ||
            std::holds_alternative<st::Starting>(s.state) ||
            std::holds_alternative<st::LeftWhileStarting>(s.state)) {
            // Among sessions waiting for or starting a capture, the earliest meeting start is
            // shown; otherwise the earliest Scheduled meeting with its opening time.
            if (watched == nullptr || m->range.start < watched->range.start) watched = m;
        } else if (std::holds_alternative<st::Scheduled>(s.state)) {
            if (next == nullptr || m->range.start < next->range.start) next = m;
        }
    }
    if (watched != nullptr) return activity::Watching{*watched};
    if (next != nullptr) return activity::Idle{activity::Next{*next, opening(*next)}};
    return activity::Idle{};
}

std::vector<Live> Scheduler::live() const {
    std::vector<Live> out;
    for (const auto& s : sessions_) {
        if (const auto* r = std::get_if<st::Recording>(&s.state)) {
            // A recording session gives its start time; a finalizing one has none to give.
            out.push_back(Live{s.origin, r->started_at});
        } else if (std::holds_alternative<st::Finalizing>(s.state)) {
            out.push_back(Live{s.origin, std::nullopt});
        }
    }
    return out;
}

}  // namespace qov
