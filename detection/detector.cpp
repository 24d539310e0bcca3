/*
 * Judges each watched platform once per step. join_evidence reads whether a call can be joined,
 * presence reads whether a known call goes on, and turn_of reads audio activity and the grace
 * allowed for silence. Detector::step feeds these into one session per platform: Idle becomes
 * Active on present evidence, Active becomes Idle or Over after two consecutive negative steps or
 * a silence longer than the grace, and Over becomes Idle only on absent evidence. Each step also
 * records the platforms certainly without a call, and whether Chrome and Slack had audio input,
 * which wanted() turns into the probes to run next.
 */
#include "detection/detector.h"

#include <algorithm>

namespace qov {

namespace {

using detector::Monotonic;
using detector::Platform;
using detector::Presence;
namespace ds = detector::session;
namespace de = detector::evidence;
using namespace std::chrono_literals;

// Steps visit the platforms in this order, which fixes the order of the events that step returns;
// it also seeds the watch list of a new Detector.
constexpr std::array<Platform, 3> kPlatforms = {Platform::Zoom, Platform::Meet, Platform::Slack};

// Indexes the three sessions by the enum's underlying value, so every platform value must lie from
// 0 to 2.
std::size_t index_of(Platform platform) {
    return static_cast<std::size_t>(platform);
}

// An unreadable reading is never ok, so is_ok(r, false) and is_ok(r, true) can both be false.
bool is_ok(const Reading<bool>& r, bool value) {
    return r.has_value() && *r == value;
}

// An unreadable flag counts as on: it might be.
bool maybe_on(const Reading<bool>& r) {
    return !r.has_value() || *r;
}

// Matches the bundle itself, or an identifier nested under it at a dot: with com.google.Chrome,
// the identifier com.google.Chrome.helper matches but com.google.ChromeX does not.
bool identity_matches(std::string_view id, std::string_view bundle) {
    if (!id.starts_with(bundle)) return false;
    return id.size() == bundle.size() || id[bundle.size()] == '.';
}

// Some process of the application runs audio input (or may: unreadable readings count).
bool mic_heard(const std::vector<AudioProcess>& processes, std::string_view bundle) {
    // Only the microphone counts here, whereas app_heard also counts output.
    return std::any_of(processes.begin(), processes.end(), [&](const AudioProcess& p) {
        return belongs_to(p, bundle) && maybe_on(p.mic);
    });
}

// Whether a URL is a Meet room link; with a room, whether it is that room.
bool tab_belongs(const std::string& url, const std::optional<std::string>& room) {
    auto code = meet_room(url);
    if (!code) return false;
    // Without a room, every Meet room tab belongs, so the question becomes whether any Meet room
    // is open at all.
    return !room || *code == *room;
}

// The absent sign of Meet and Slack when their presence is unclear.
bool absent_from_evidence(const detector::Evidence& evidence, const Snapshot& snapshot,
                          std::string_view bundle, bool probe_failed) {
    if (std::holds_alternative<de::Present>(evidence)) return false;
    if (std::holds_alternative<de::Absent>(evidence)) return true;
    // Unknown evidence reads as absent only when the probe ran and a readable audio list shows no
    // input from the app. Slack passes whether a Slack reading exists, because Unknown with a
    // reading means its button was unreadable.
    if (probe_failed || !snapshot.audio.has_value()) return false;
    return !mic_heard(*snapshot.audio, bundle);
}

// heard keeps a call alive this step. grace is how long a call may go unheard before it is left;
// keep_or_leave compares it against whole elapsed seconds.
struct Turn {
    bool heard = false;
    std::chrono::seconds grace{3};
};

}  // namespace

namespace detector {

namespace {
std::string optional_text(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : std::string("none");
}
}  // namespace

std::string diagnostic(const Event& event) {
    if (const auto* j = std::get_if<Joined>(&event)) {
        std::string out = "Joined { platform: ";
        out += meeting::diagnostic_name(j->platform);
        out += ", room: " + optional_text(j->room) + ", open_rooms: [";
        for (std::size_t i = 0; i < j->open_rooms.size(); ++i) {
            if (i > 0) out += ", ";
            out += "\"" + j->open_rooms[i] + "\"";
        }
        return out + "] }";
    }
    // Any event that is not Joined is Left, so std::get cannot throw here.
    return "Left { platform: " +
           std::string(meeting::diagnostic_name(std::get<Left>(event).platform)) + " }";
}

std::string diagnostic(const Session& session) {
    if (std::holds_alternative<ds::Idle>(session)) return "Idle";
    if (const auto* o = std::get_if<ds::Over>(&session))
        return "Over { room: " + optional_text(o->room) + " }";
    const auto& a = std::get<ds::Active>(session);
    return "Active { room: " + optional_text(a.room) +
           ", confirmed: " + (a.confirmed ? "true" : "false") +
           ", counter: " + std::to_string(a.counter) + " }";
}

// A Joined becomes a seen detection with its tab URL and open room tabs; a Left becomes Ended for
// the same platform.
Detection to_detection(const Event& event) {
    if (const auto* j = std::get_if<Joined>(&event))
        return detection::seen(j->platform, j->room, j->open_rooms);
    return detection::Ended{std::get<Left>(event).platform};
}

}  // namespace detector

bool belongs_to(const AudioProcess& process, std::string_view bundle) {
    // The application's own identity, when known, decides alone; otherwise the process's bundle id
    // decides.
    if (process.app_bundle_id) return identity_matches(*process.app_bundle_id, bundle);
    // An unreadable identity might be anyone's.
    if (!process.bundle_id.has_value()) return true;
    // A bundle id that was read but is empty counts only when the pid has no value either, so a
    // process with a known pid and no identity belongs to no application.
    if (const auto& id = *process.bundle_id) return identity_matches(*id, bundle);
    return !process.pid.has_value();
}

bool app_heard(const Snapshot& snapshot, std::string_view bundle) {
    // An unreadable audio list counts as heard, so silence that could not be observed never ends a
    // call.
    if (!snapshot.audio.has_value()) return true;
    return std::any_of(snapshot.audio->begin(), snapshot.audio->end(), [&](const AudioProcess& p) {
        return belongs_to(p, bundle) && (maybe_on(p.mic) || maybe_on(p.output));
    });
}

std::optional<std::string> meet_room(std::string_view url) {
    auto parsed = JoinUrl::parse(url);
    if (!parsed) return std::nullopt;
    return parsed->meet_code();
}

detector::Evidence join_evidence(Platform platform, const Snapshot& snapshot) {
    switch (platform) {
        case Platform::Zoom: {
            // Both Zoom flags must read true to join, yet either one read false means absent. For
            // example, meeting window true with the other flag unreadable gives Unknown.
            if (!snapshot.zoom) return de::Unknown{};
            const auto& mw = snapshot.zoom->meeting_window;
            const auto& cpt = snapshot.zoom->cpt_host;
            if (is_ok(mw, false) || is_ok(cpt, false)) return de::Absent{};
            if (is_ok(mw, true) && is_ok(cpt, true)) return de::Present{};
            return de::Unknown{};
        }
        case Platform::Meet: {
            if (!snapshot.chrome || !snapshot.chrome->meet_tab_urls.has_value())
                return de::Unknown{};
            std::vector<std::string> urls;
            for (const auto& url : *snapshot.chrome->meet_tab_urls) {
                if (meet_room(url)) urls.push_back(url);
            }
            // A readable tab list with no Meet room tab is Absent, whatever the leave button says.
            if (urls.empty()) return de::Absent{};
            const auto& button = snapshot.chrome->leave_call_button;
            // The leave-call button must be probed and readable: missing or unreadable gives
            // Unknown, and hidden gives Absent.
            if (!button || !button->has_value()) return de::Unknown{};
            if (!**button) return de::Absent{};
            std::optional<std::string> call_url;
            // The call URL is kept only when it names a Meet room, so a Present result may carry
            // no call room.
            if (snapshot.chrome->call_url && meet_room(*snapshot.chrome->call_url))
                call_url = snapshot.chrome->call_url;
            return de::Present{std::move(urls), std::move(call_url)};
        }
        case Platform::Slack: {
            // Only the leave-huddle button decides: shown means Present, hidden means Absent, and
            // unprobed or unreadable means Unknown.
            if (!snapshot.slack || !snapshot.slack->leave_huddle_button.has_value())
                return de::Unknown{};
            if (*snapshot.slack->leave_huddle_button) return de::Present{};
            return de::Absent{};
        }
    }
    return de::Unknown{};
}

std::pair<Presence, bool> presence(Platform platform, const Snapshot& snapshot,
                                   const std::optional<std::string>& room,
                                   const detector::Evidence& evidence) {
    switch (platform) {
        case Platform::Zoom: {
            if (!snapshot.zoom) return {Presence::Unclear, false};
            const auto& mw = snapshot.zoom->meeting_window;
            const auto& cpt = snapshot.zoom->cpt_host;
            // Staying is more lenient than joining: one Zoom flag read true keeps the call, while
            // Negative needs both flags read false.
            if (is_ok(mw, true) || is_ok(cpt, true)) return {Presence::Ongoing, false};
            if (is_ok(mw, false) && is_ok(cpt, false)) return {Presence::Negative, true};
            return {Presence::Unclear, false};
        }
        case Platform::Meet: {
            if (snapshot.chrome) {
                const auto& chrome = *snapshot.chrome;
                // A readable tab list with no tab of the call's room (or, without a room, no Meet
                // room tab at all) means Closed, with the absent sign.
                if (chrome.meet_tab_urls.has_value() &&
                    std::none_of(chrome.meet_tab_urls->begin(), chrome.meet_tab_urls->end(),
                                 [&](const std::string& url) { return tab_belongs(url, room); })) {
                    return {Presence::Closed, true};
                }
                // Recording state is used only with a known room. Any tab of the room that is
                // recording gives Ongoing, and every tab of the room reading not recording gives
                // Negative. An unknown state, or no tab of the room, falls through to Unclear.
                if (room && chrome.meet_tabs && chrome.meet_tabs->has_value()) {
                    bool any = false;
                    bool all_off = true;
                    for (const auto& tab : **chrome.meet_tabs) {
                        if (meet_room(tab.url) != room) continue;
                        any = true;
                        if (tab.recording == true) return {Presence::Ongoing, false};
                        if (tab.recording != false) all_off = false;
                    }
                    if (any && all_off) return {Presence::Negative, true};
                }
            }
            return {Presence::Unclear,
                    absent_from_evidence(evidence, snapshot, detector::kChromeBundle, false)};
        }
        case Platform::Slack:
            // Slack has no presence sign, so a Slack call ends only by silence: turn_of counts a
            // shown button as hearing, and a hidden one shortens the grace to 3 s.
            return {Presence::Unclear,
                    absent_from_evidence(evidence, snapshot, detector::kSlackBundle,
                                         snapshot.slack.has_value())};
    }
    return {Presence::Unclear, false};
}

// Every session starts Idle, the variant's first alternative. Because chrome_heard_ and
// slack_heard_ start false, the first wanted() asks for neither the Chrome join probe nor the
// Slack probe.
Detector::Detector() : watched_(kPlatforms.begin(), kPlatforms.end()) {}

detector::Session& Detector::session_of(Platform platform) {
    return sessions_[index_of(platform)];
}

const detector::Session& Detector::session(Platform platform) const {
    return sessions_[index_of(platform)];
}

bool Detector::is_watched(Platform platform) const {
    return std::find(watched_.begin(), watched_.end(), platform) != watched_.end();
}

void Detector::watch(const std::vector<Platform>& platforms) {
    watched_ = platforms;
    for (auto platform : kPlatforms) {
        if (!is_watched(platform)) session_of(platform) = ds::Idle{};
    }
    // slack_gone_ is forgotten too, so a Slack watch added later gives an unreadable button 30 s
    // of grace.
    if (!is_watched(Platform::Slack)) slack_gone_ = false;
}

Wanted Detector::wanted() const {
    const bool meet = is_watched(Platform::Meet);
    const bool meet_active = std::holds_alternative<ds::Active>(session(Platform::Meet));
    // The Chrome join probe runs only while Meet is not active and Chrome had input last step;
    // once Meet is active, the per-tab probe replaces it. Slack is probed while its session is
    // Active or Over, or when Slack had input last step.
    return Wanted{
        .zoom = is_watched(Platform::Zoom),
        .chrome = meet && !meet_active && chrome_heard_,
        .chromeTabs = meet && meet_active,
        .slack = is_watched(Platform::Slack) &&
                 (!std::holds_alternative<ds::Idle>(session(Platform::Slack)) || slack_heard_),
    };
}

namespace {

// What counts as hearing the call this step, and how long a call unheard is kept. The Slack
// button's last readable answer is kept in `slack_gone`.
Turn turn_of(Platform platform, const Snapshot& snapshot, bool& slack_gone) {
    Turn turn;
    switch (platform) {
        case Platform::Zoom:
            turn.heard = app_heard(snapshot, detector::kZoomBundle);
            break;
        case Platform::Meet:
            turn.heard = app_heard(snapshot, detector::kChromeBundle);
            break;
        case Platform::Slack: {
            const Reading<bool>* button =
                snapshot.slack ? &snapshot.slack->leave_huddle_button : nullptr;
            // A readable button updates slack_gone before it is used, so this step's reading also
            // sets this step's grace.
            if (button != nullptr && button->has_value()) slack_gone = !**button;
            turn.heard = button != nullptr && is_ok(*button, true);
            if (button != nullptr && button->has_value()) {
                // A shown button allows 30 s of grace and a hidden one 3 s. slack_gone starts
                // false, so a button never yet read allows 30 s.
                turn.grace = **button ? 30s : 3s;
            } else {
                // Unreadable: trust the last readable answer.
                turn.grace = slack_gone ? 3s : 30s;
            }
            break;
        }
    }
    return turn;
}

// A call in progress: this step's signs keep it, or end it by their count or by silence.
std::optional<detector::Event> keep_or_leave(Platform platform, detector::Session& session,
                                             Presence kind, const Turn& turn, Monotonic now) {
    std::optional<detector::Event> event;
    // The session must be Active, since std::get throws otherwise; step calls this only from its
    // Active branch.
    auto& active = std::get<ds::Active>(session);
    const auto left = [&](bool by_count) {
        event = detector::Left{platform};
        // Meet always moves to Over, keeping the room so that another room can still be joined.
        // Zoom moves to Over only when left by silence, and to Idle when two negative steps end
        // it. Slack always returns to Idle.
        const bool stays_over =
            platform == Platform::Meet || (platform == Platform::Zoom && !by_count);
        if (stays_over) {
            session = ds::Over{active.room};
        } else {
            session = ds::Idle{};
        }
    };
    if (kind == Presence::Ongoing) {
        active.since = now;
        active.confirmed = true;
        active.counter = 0;
    } else if (kind == Presence::Closed || (kind == Presence::Negative && active.confirmed)) {
        if (++active.counter >= 2) left(true);
    } else if (turn.heard) {
        active.since = now;
        active.counter = 0;
    } else {
        // A clock reading earlier than since counts as no time elapsed. With a grace of 3 s and
        // since at 10.0 s, now at 12.9 s floors to 2 s and the call stays; now at 13.0 s reaches 3
        // s and the call is left.
        const auto elapsed = now > active.since ? now - active.since : Monotonic::duration{0};
        if (std::chrono::floor<std::chrono::seconds>(elapsed) >= turn.grace) {
            left(false);
        } else {
            // A silent step within the grace breaks a run of negative steps, so only consecutive
            // ones count.
            active.counter = 0;
        }
    }
    return event;
}

}  // namespace

std::vector<detector::Event> Detector::step(const Snapshot& snapshot, Monotonic now) {
    // absent() reports only the latest step.
    absent_.clear();
    std::vector<detector::Event> events;

    for (auto platform : kPlatforms) {
        if (!is_watched(platform)) continue;

        const auto evidence = join_evidence(platform, snapshot);
        // turn_of runs even while the session is Idle, so the last readable Slack button carries
        // over into a later call.
        const Turn turn = turn_of(platform, snapshot, slack_gone_);

        auto& session = session_of(platform);
        std::optional<std::string> room;
        // presence is judged for the active call's room; otherwise it uses the room of the call
        // URL in present evidence.
        if (const auto* a = std::get_if<ds::Active>(&session)) {
            room = a->room;
        } else if (const auto* p = std::get_if<de::Present>(&evidence); p && p->call_url) {
            room = meet_room(*p->call_url);
        }
        const auto [kind, absent_sign] = presence(platform, snapshot, room, evidence);

        std::optional<detector::Event> event;
        // A join is confirmed at once only when presence already reads Ongoing. Joined carries the
        // tab URL, while the session keeps the room code parsed from it.
        const auto join = [&](const de::Present& p) {
            session = ds::Active{p.call_url ? meet_room(*p.call_url) : std::nullopt, now,
                                 kind == Presence::Ongoing, 0};
            event = detector::Joined{platform, p.call_url, p.urls};
        };

        if (std::holds_alternative<ds::Idle>(session)) {
            if (const auto* p = std::get_if<de::Present>(&evidence)) join(*p);
        } else if (const auto* over = std::get_if<ds::Over>(&session)) {
            const auto* p = std::get_if<de::Present>(&evidence);
            // Over ends without an event on absent evidence. A call URL with no room code counts
            // as the room that was left, and an Over without a room never joins again before
            // absent evidence.
            if (std::holds_alternative<de::Absent>(evidence)) {
                session = ds::Idle{};
            } else if (p != nullptr && over->room && p->call_url &&
                       meet_room(*p->call_url).value_or(*over->room) != *over->room) {
                // A call in another room than the one left is a new call, even though no step
                // in between read the Meet signs as absent.
                join(*p);
            }
        } else {
            event = keep_or_leave(platform, session, kind, turn, now);
        }

        if (event) events.push_back(std::move(*event));
        const bool idle = std::holds_alternative<ds::Idle>(session);
        const bool over = std::holds_alternative<ds::Over>(session);
        // Only Idle platforms, or Over ones with a definite presence, are listed; an Active call
        // never is. A platform that fell to Idle this step is listed at once.
        if (absent_sign && (idle || (kind != Presence::Unclear && over)))
            absent_.push_back(platform);
    }

    // The input heard now decides the Chrome and Slack probes of the next wanted(). An unreadable
    // audio list turns both probes on.
    if (!snapshot.audio.has_value()) {
        chrome_heard_ = true;
        slack_heard_ = true;
    } else {
        chrome_heard_ = mic_heard(*snapshot.audio, detector::kChromeBundle);
        slack_heard_ = mic_heard(*snapshot.audio, detector::kSlackBundle);
    }
    return events;
}

}  // namespace qov
