// Keeping each application's copy current: the signals this program asks for and follows, the
// whole reads, and the bringing up to date before a walk.
#include <glib.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "QovmarkMac/host/linux/atspi_accessibility.h"
#include "QovmarkMac/host/linux/atspi_calls.h"
#include "QovmarkMac/host/linux/dbus_link.h"

namespace QovmarkMac::host {

using namespace atspi;

namespace {

// A whole tree read may take this many element time-outs.
constexpr int kTreeTimeouts = 4;
// A copy unused this long is given up with its signals, which would otherwise pile up.
constexpr auto kUnused = std::chrono::seconds(10);
// Past this many signalled elements (at least, or an eighth of the copy), one whole read is
// quicker; and no more than this many are read one by one in one bringing up to date, the rest
// the next time.
constexpr std::size_t kFewChanged = 200;
// An item list this short is read again rather than element by element: whenever one of its
// elements signalled, else once it is this old, so that at the engine's pace of a pass a second
// a change that nobody signals is seen within three seconds.
constexpr std::size_t kShortList = 1000;
constexpr auto kControlsAge = std::chrono::milliseconds(2500);
// What the root no longer reaches is dropped at most this often: finding it walks the whole
// copy, which a page that changes all the time would pay on every pass (every five seconds it
// was a tenth of a live page's snapshots). Until then it is kept but never reached by a walk.
constexpr auto kPruneAge = std::chrono::seconds(30);
constexpr std::size_t kMostSingleReads = 4000;
// Applications send the events below only while an assistive client asks for them.
constexpr std::array<const char*, 5> kFollowedEvents = {
    "object:children-changed", "object:property-change", "object:state-changed",
    "object:text-changed", "document:"};
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
constexpr const char* kEventDocument = "org.a11y.atspi.Event.Document";
// The signals that tell of a change of role, name, description, states or children: the other
// events of elements (bounds, caret, selection...) change nothing a copy holds.
constexpr std::array<const char*, 4> kChangeSignals = {"ChildrenChanged", "PropertyChange",
                                                       "StateChanged", "TextChanged"};

}  // namespace

AtspiAccessibility::Mirror& AtspiAccessibility::mirror(std::int32_t pid, const std::string& bus,
                                                       const std::string& root) {
    auto m = mirrors_.find(pid);
    // Another connection of the process is another application: its copy starts afresh.
    if (m != mirrors_.end() && m->second.bus != bus) {
        forget(m);
        m = mirrors_.end();
    }
    if (m == mirrors_.end()) {
        // Signals are asked for first: the bus applies that before it passes on the read.
        follow(bus, true);
        m = mirrors_
                .try_emplace(pid, Mirror{bus, AtspiMirror(root), {}, {}, true, true, 0, {}, {}, {}})
                .first;
    }
    return m->second;
}

void AtspiAccessibility::forget(std::map<std::int32_t, Mirror>::iterator m) {
    follow(m->second.bus, false);
    mirrors_.erase(m);
    if (mirrors_.empty() && listening_) {
        listening_ = heard_ = false;
        listen(false, 0);
    }
}

void AtspiAccessibility::forgetAll() {
    while (!mirrors_.empty()) forget(mirrors_.begin());
}

bool AtspiAccessibility::listen(bool on, int timeoutMs) {
    if (!bus_) return false;
    std::vector<Pending> asked;
    for (const char* event : kFollowedEvents) {
        Message m = method("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                           "org.a11y.atspi.Registry", on ? "RegisterEvent" : "DeregisterEvent");
        if (!m || !appendStrings(m.get(), {event})) return false;
        if (!on) {
            bus_->post(m);
            continue;
        }
        DBusMessageIter it, properties;
        dbus_message_iter_init_append(m.get(), &it);
        if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING,
                                              &properties) ||
            !dbus_message_iter_close_container(&it, &properties) || !appendStrings(m.get(), {""}))
            return false;
        asked.push_back(bus_->send(m, timeoutMs));
    }
    // The registry tells the applications before it answers, so what is asked of them after
    // the answers comes to them after they know.
    bool ok = true;
    for (auto& p : asked) ok = bus_->wait(std::move(p)).has_value() && ok;
    if (on && !idleCheck_) {
        idleCheck_ = g_timeout_add_seconds(
            static_cast<guint>(std::chrono::seconds(kUnused).count() / 2),
            [](gpointer self) -> gboolean {
                auto* ax = static_cast<AtspiAccessibility*>(self);
                ax->drain();
                if (!ax->mirrors_.empty()) return G_SOURCE_CONTINUE;
                ax->idleCheck_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    return ok;
}

void AtspiAccessibility::follow(const std::string& bus, bool on) {
    if (!bus_ || !dbus_validate_bus_name(bus.c_str(), nullptr)) return;
    const std::string from = "type='signal',sender='" + bus + "',interface='";
    std::vector<std::string> rules;
    for (const char* member : kChangeSignals)
        rules.push_back(from + kEventObject + "',member='" + member + "'");
    rules.push_back(from + kEventDocument + "'");
    // The application leaving, or its connection closing.
    rules.push_back("type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                    "',member='NameOwnerChanged',arg0='" +
                    bus + "'");
    for (const auto& rule : rules) {
        Message m = method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                           on ? "AddMatch" : "RemoveMatch");
        if (m && appendStrings(m.get(), {rule.c_str()})) bus_->post(m);
    }
}

std::int32_t AtspiAccessibility::readWhole(Mirror& m, int timeoutMs, bool routine) {
    const auto sent = m.tree.stamp();
    const auto asked = std::chrono::steady_clock::now();
    // One message carries the whole tree, so it may take the time of a few element reads;
    // the walks' own budgets still bound what follows it.
    auto reply =
        bus_->call(method(m.bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"),
                   timeoutMs * kTreeTimeouts);
    if (!reply && reply.error() != kAXErrorAttributeUnsupported) return reply.error();
    // Without the list every element is read on its own.
    std::unordered_map<std::string, AtspiNode> nodes;
    if (reply) {
        if (auto items = parseItems(reply->get())) nodes = assembleTree(std::move(*items));
    }
    m.listed = nodes.size();
    m.tree.replace(std::move(nodes), sent);
    m.controlsAt = asked;
    if (routine) return kAXSuccess;
    m.whole = false;
    ++wholeReads_;
    return kAXSuccess;
}

std::int32_t AtspiAccessibility::bringUpToDate(Mirror& m, int timeoutMs) {
    bool readWholeNow = m.whole;
    std::size_t routine = 0;  // elements read every time, which say nothing of how much changed
    if (m.whole || !heard_) {
        if (const std::int32_t code = readWhole(m, timeoutMs); code != kAXSuccess) return code;
    } else {
        // The answer comes after every signal the application sent before it.
        auto reply = bus_->call(method(m.bus, "/", DBUS_INTERFACE_PEER, "Ping"), timeoutMs);
        if (!reply && reply.error() != kAXErrorAttributeUnsupported) return reply.error();
        if (m.whole) return bringUpToDate(m, timeoutMs);  // the application left meanwhile
        // A short list holds the application's own controls, some of whose changes go
        // unsignalled, in one message: it is read again when any of them signalled, and
        // otherwise once it is kControlsAge old.
        const bool signalled = m.tree.takeOutsideSignalled();
        if (m.listed > kShortList) {
            routine = m.tree.markUnsignalled();
        } else if (signalled || std::chrono::steady_clock::now() - m.controlsAt >= kControlsAge) {
            if (const std::int32_t code = readWhole(m, timeoutMs, true); code != kAXSuccess)
                return code;
            routine = m.tree.markUnsignalled(true);
        } else {
            routine = m.tree.markUnsignalledInDocuments();
        }
    }
    // Marked elements and newly reached ones, round by round, all of a round asked before any
    // answer is awaited. One that cannot be read now is read again by the walk or the next time.
    std::unordered_set<std::string> skipped;
    std::size_t singles = 0;
    for (auto due = m.tree.due(skipped); !due.empty(); due = m.tree.due(skipped)) {
        // Counted among the signalled only: what the whole read leaves out is read one by one
        // whichever way.
        const std::size_t marked = m.tree.marked();
        const std::size_t changed = marked - std::min(marked, std::exchange(routine, 0));
        if (!readWholeNow && changed > std::max(kFewChanged, m.tree.size() / 8)) {
            readWholeNow = true;
            if (const std::int32_t code = readWhole(m, timeoutMs); code != kAXSuccess) return code;
            continue;
        }
        if (singles >= kMostSingleReads) break;
        due.resize(std::min(due.size(), kMostSingleReads - singles));
        singles += due.size();
        const auto sent = m.tree.stamp();
        // Of an element due only for its texts or its children, only those are asked.
        std::vector<Asked> asked(due.size());
        std::vector<bool> textsOnly(due.size()), childrenOnly(due.size());
        for (std::size_t i = 0; i < due.size(); ++i) {
            textsOnly[i] = m.tree.textsOnly(due[i]);
            childrenOnly[i] = m.tree.childrenOnly(due[i]);
            if (textsOnly[i]) {
                asked[i][1] = askTexts(*bus_, m.bus, due[i], timeoutMs);
            } else if (childrenOnly[i]) {
                asked[i][2] = askChildren(*bus_, m.bus, due[i], timeoutMs);
            } else {
                asked[i] = ask(*bus_, m.bus, due[i], timeoutMs);
            }
        }
        for (std::size_t i = 0; i < due.size(); ++i) {
            std::expected<AtspiNode, std::int32_t> n;
            if (childrenOnly[i]) {
                auto reply = bus_->wait(std::move(asked[i][2]));
                std::vector<std::string> children;
                if (reply && readChildren(reply->get(), m.bus, children)) {
                    m.tree.updateChildren(due[i], std::move(children), sent);
                    continue;
                }
                n = std::unexpected(reply ? kAXErrorFailure : reply.error());
            } else if (textsOnly[i]) {
                auto reply = bus_->wait(std::move(asked[i][1]));
                if (reply) {
                    AtspiNode texts;
                    readTexts(reply->get(), texts);
                    m.tree.updateTexts(due[i], std::move(texts.name), std::move(texts.description),
                                       sent);
                    continue;
                }
                n = std::unexpected(reply.error());
            } else {
                n = answer(*bus_, m.bus, std::move(asked[i]));
            }
            if (n) {
                m.tree.update(due[i], std::move(*n), sent);
            } else {
                // Gone, or not answering now: either way not asked again this time.
                if (n.error() == kAXErrorInvalidUIElement) m.tree.erase(due[i]);
                skipped.insert(due[i]);
            }
        }
    }
    if (const auto now = std::chrono::steady_clock::now(); now - m.prunedAt >= kPruneAge) {
        m.tree.prune();
        m.prunedAt = now;
    }
    return kAXSuccess;
}

void AtspiAccessibility::drain() {
    if (!bus_) return;
    bus_->pump();
    const auto now = std::chrono::steady_clock::now();
    for (auto m = mirrors_.begin(); m != mirrors_.end();) {
        const auto next = std::next(m);
        if (now - m->second.usedAt > kUnused) forget(m);
        m = next;
    }
}

void AtspiAccessibility::signalled(DBusMessage* message) {
    const char* sender = dbus_message_get_sender(message);
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    const char* path = dbus_message_get_path(message);
    if (!sender || !interface || !member || !path) return;
    const std::string_view from(sender), in(interface), name(member);
    if (from == DBUS_SERVICE_DBUS && in == DBUS_INTERFACE_DBUS && name == "NameOwnerChanged") {
        const char* bus = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &bus, DBUS_TYPE_STRING,
                                   &before, DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID))
            return;
        // What the copy holds can no longer be followed.
        for (auto& [pid, m] : mirrors_) {
            if (m.bus == bus) m.whole = true;
        }
        return;
    }
    const bool change =
        in == kEventDocument ||
        (in == kEventObject && std::any_of(kChangeSignals.begin(), kChangeSignals.end(),
                                           [&](const char* s) { return name == s; }));
    if (!change) return;
    const bool children = in == kEventObject && name == "ChildrenChanged";
    // A change of text, name or description leaves the rest of the element as it was.
    const bool texts = in == kEventObject && (name == "TextChanged" || [&] {
                           DBusMessageIter it;
                           const char* kind = nullptr;
                           if (name != "PropertyChange" || !dbus_message_iter_init(message, &it) ||
                               !readBasic(&it, DBUS_TYPE_STRING, kind) || !kind)
                               return false;
                           const std::string_view k(kind);
                           return k == "accessible-name" || k == "accessible-description";
                       }());
    for (auto& [pid, m] : mirrors_) {
        if (m.bus != from) continue;
        if (children) {
            m.tree.markChildren(path);
        } else if (texts) {
            m.tree.markTexts(path);
        } else {
            m.tree.mark(path);
        }
    }
}

}  // namespace QovmarkMac::host
