#include "QovmarkMac/host/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "QovmarkMac/host/linux/dbus_link.h"
#include "base/error.h"

namespace QovmarkMac::host {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr double kDefaultTimeout = 6.0;
// The walks of one snapshot share one bringing up to date.
constexpr auto kTreeReuse = std::chrono::milliseconds(250);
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
// Handles are dropped between walks once there are this many, since the probes keep none.
constexpr std::size_t kMaxHandles = 200000;

// (so): a bus name and an object path.
bool readRef(DBusMessageIter* it, std::string& bus, std::string& path) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter s;
    dbus_message_iter_recurse(it, &s);
    if (!readString(&s, bus) || !dbus_message_iter_next(&s)) return false;
    return readString(&s, path);
}

// a(so)
bool readRefs(DBusMessageIter* it, std::vector<std::pair<std::string, std::string>>& out) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
        std::string bus, path;
        if (!readRef(&a, bus, path)) return false;
        if (path != kNullPath) out.emplace_back(std::move(bus), std::move(path));
        dbus_message_iter_next(&a);
    }
    return true;
}

// au: the state set as two 32-bit words.
bool readStates(DBusMessageIter* it, std::uint64_t& out) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    out = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&a, &bits);
        out |= static_cast<std::uint64_t>(bits) << (32 * word);
        dbus_message_iter_next(&a);
    }
    return true;
}

bool isWindowRole(std::uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

std::unexpected<std::int32_t> noValue() {
    return std::unexpected(kAXErrorNoValue);
}

// Name and description from the reply of the accessible properties.
void readTexts(DBusMessage* reply, AtspiNode& n) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter dict;
    dbus_message_iter_recurse(&it, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        std::string key;
        if (readString(&entry, key) && dbus_message_iter_next(&entry) &&
            dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&entry, &variant);
            if (key == "Name") readString(&variant, n.name);
            if (key == "Description") readString(&variant, n.description);
        }
        dbus_message_iter_next(&dict);
    }
}

Pending askTexts(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs) {
    Message m = method(bus, path, kProperties, "GetAll");
    if (m && !appendStrings(m.get(), {kAccessible})) m.reset();
    return link.send(m, timeoutMs);
}

// The children of the reply of GetChildren.
bool readChildren(DBusMessage* reply, const std::string& bus, std::vector<std::string>& out) {
    DBusMessageIter it;
    std::vector<std::pair<std::string, std::string>> refs;
    if (!dbus_message_iter_init(reply, &it) || !readRefs(&it, refs)) return false;
    for (auto& [owner, path] : refs) {
        // Children on another connection (embedded processes) are not followed.
        if (owner == bus) out.push_back(std::move(path));
    }
    return true;
}

Pending askChildren(DBusLink& link, const std::string& bus, const std::string& path,
                    int timeoutMs) {
    return link.send(method(bus, path, kAccessible, "GetChildren"), timeoutMs);
}

// Everything of one element, asked in one round trip: role, properties, children, states.
using Asked = std::array<Pending, 4>;

Asked ask(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs) {
    auto send = [&](const char* interface, const char* member,
                    std::initializer_list<const char*> args) {
        Message m = method(bus, path, interface, member);
        if (m && !appendStrings(m.get(), args)) m.reset();
        return link.send(m, timeoutMs);
    };
    return {send(kAccessible, "GetRole", {}), send(kProperties, "GetAll", {kAccessible}),
            send(kAccessible, "GetChildren", {}), send(kAccessible, "GetState", {})};
}

std::expected<AtspiNode, std::int32_t> answer(DBusLink& link, const std::string& bus, Asked asked) {
    auto roleReply = link.wait(std::move(asked[0]));
    auto propsReply = link.wait(std::move(asked[1]));
    auto kidsReply = link.wait(std::move(asked[2]));
    auto statesReply = link.wait(std::move(asked[3]));
    for (auto* r : {&roleReply, &propsReply, &kidsReply, &statesReply}) {
        if (!*r) return std::unexpected(r->error());
    }
    AtspiNode n;
    DBusMessageIter it;
    dbus_uint32_t roleNumber = 0;
    if (!dbus_message_iter_init(roleReply->get(), &it) ||
        !readBasic(&it, DBUS_TYPE_UINT32, roleNumber))
        return std::unexpected(kAXErrorFailure);
    n.role = roleNumber;
    readTexts(propsReply->get(), n);
    if (!readChildren(kidsReply->get(), bus, n.children)) return std::unexpected(kAXErrorFailure);
    if (dbus_message_iter_init(statesReply->get(), &it)) readStates(&it, n.states);
    return n;
}

}  // namespace

std::string axRole(std::uint32_t role) {
    switch (role) {
        case ATSPI_ROLE_APPLICATION:
            return "AXApplication";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return "AXWindow";
        case ATSPI_ROLE_PUSH_BUTTON:
            return "AXButton";
        case ATSPI_ROLE_DOCUMENT_WEB:
            return "AXWebArea";
        case ATSPI_ROLE_PAGE_TAB:
        case ATSPI_ROLE_RADIO_BUTTON:
            return "AXRadioButton";
        case ATSPI_ROLE_PAGE_TAB_LIST:
            return "AXTabGroup";
        case ATSPI_ROLE_MENU_BAR:
            return "AXMenuBar";
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
            return "AXCheckBox";
        case ATSPI_ROLE_LINK:
            return "AXLink";
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
            return "AXTextField";
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_LABEL:
            return "AXStaticText";
        default:
            return "AXGroup";
    }
}

std::unordered_map<std::string, AtspiNode> assembleTree(std::vector<AtspiItem> items) {
    std::unordered_map<std::string, AtspiNode> nodes;
    std::unordered_map<std::string, std::vector<std::pair<std::int32_t, std::string>>> kids;
    std::unordered_map<std::string, std::int32_t> counts;
    for (auto& item : items) {
        kids[item.parent].emplace_back(item.index, item.path);
        counts[item.path] = item.childCount;
        nodes[item.path] = std::move(item.node);
    }
    for (auto it = nodes.begin(); it != nodes.end();) {
        auto& listed = kids[it->first];
        std::stable_sort(listed.begin(), listed.end());
        bool complete = static_cast<std::int32_t>(listed.size()) == counts[it->first];
        for (std::size_t i = 0; complete && i < listed.size(); ++i)
            complete = listed[i].first == static_cast<std::int32_t>(i);
        if (!complete) {
            it = nodes.erase(it);
            continue;
        }
        it->second.children.clear();
        for (auto& [index, path] : listed) it->second.children.push_back(path);
        ++it;
    }
    return nodes;
}

std::int32_t EnabledSwitch::set(std::int32_t pid, std::string_view attribute, bool on) {
    const std::pair<std::int32_t, std::string> key{pid, std::string(attribute)};
    if (!on) {
        if (on_.erase(key) == 0 || !on_.empty()) return kAXSuccess;
        client_(false);
        if (!ours_) return kAXSuccess;
        // Given up first, so that a release that fails is not tried again.
        ours_ = false;
        return write_(false);
    }
    if (on_.contains(key)) return kAXSuccess;
    std::int32_t code = kAXSuccess;
    if (!ours_) {
        auto current = read_();
        if (!current) return current.error();
        // On already: someone else's, left as it is when released.
        if (!*current) {
            code = write_(true);
            // Unanswered, the write may still take effect later: it is undone on release all
            // the same.
            if (code != kAXSuccess && code != kAXErrorCannotComplete) return code;
            ours_ = true;
        }
    }
    if (on_.empty()) client_(true);
    on_.insert(key);
    return code;
}

AtspiAccessibility::AtspiAccessibility()
    : switch_([this] { return enabled(switchTimeoutMs_); },
              [this](bool on) { return setEnabled(on, switchTimeoutMs_); },
              [this](bool present) {
                  // Nothing of this program stays on once its last switch is off.
                  if (!present) forgetAll();
                  return setClient(present, switchTimeoutMs_);
              }) {}

AtspiAccessibility::~AtspiAccessibility() {
    if (watch_) g_source_remove(watch_);
    if (idleCheck_) g_source_remove(idleCheck_);
}

bool AtspiAccessibility::connect() {
    if (session_ && !session_->connected()) session_.reset(), bus_.reset();
    if (bus_ && !bus_->connected()) bus_.reset();
    if (bus_) return true;
    // A new connection has none of the old one's signals: every copy is read whole again.
    mirrors_.clear();
    listening_ = heard_ = false;
    registryAt_.reset();
    if (watch_) g_source_remove(std::exchange(watch_, 0));
    if (idleCheck_) g_source_remove(std::exchange(idleCheck_, 0));
    if (!session_) {
        // Never the library's own fallback, which may start a session bus of its own.
        std::string address;
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
            address = a;
        } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
            std::error_code ec;
            const auto socket = std::filesystem::path(run) / "bus";
            if (std::filesystem::exists(socket, ec)) address = "unix:path=" + socket.string();
        }
        if (address.empty()) return false;
        session_ = DBusLink::open(address);
        if (!session_) return false;
    }
    auto reply =
        session_->call(method("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"), 1000);
    if (!reply) return false;
    DBusMessageIter it;
    std::string address;
    if (!dbus_message_iter_init(reply->get(), &it) || !readString(&it, address)) return false;
    bus_ = DBusLink::open(address);
    if (!bus_) return false;
    bus_->deliverTo([this](DBusMessage* m) { signalled(m); });
    // While the main loop runs, signals are read as they come rather than left to pile up.
    if (const int fd = bus_->fd(); fd >= 0) {
        watch_ = g_unix_fd_add(
            fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](int, GIOCondition, gpointer self) -> gboolean {
                auto* ax = static_cast<AtspiAccessibility*>(self);
                ax->drain();
                if (ax->bus_ && ax->bus_->connected()) return G_SOURCE_CONTINUE;
                ax->watch_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    return true;
}

bool AtspiAccessibility::trusted() {
    return connect();
}

AtspiAccessibility::Handle* AtspiAccessibility::handle(Element element) {
    if (element.id == 0 || element.id > handles_.size()) return nullptr;
    return &handles_[element.id - 1];
}

int AtspiAccessibility::timeoutMs(Element element) const {
    const bool known = element.id != 0 && element.id <= handles_.size();
    const double seconds = known ? handles_[element.id - 1].timeout : kDefaultTimeout;
    return std::max(1, static_cast<int>(std::lround(seconds * 1000)));
}

Element AtspiAccessibility::intern(std::int32_t pid, const std::string& bus,
                                   const std::string& path) {
    return intern(pid, bus, path, interned_[bus]);
}

Element AtspiAccessibility::intern(std::int32_t pid, const std::string& bus,
                                   const std::string& path,
                                   std::unordered_map<std::string, std::uint64_t>& paths) {
    if (auto it = paths.find(path); it != paths.end()) return Element{it->second};
    paths.emplace(path, handles_.size() + 1);
    handles_.push_back({pid, bus, path, kDefaultTimeout});
    return Element{handles_.size()};
}

Element AtspiAccessibility::application(std::int32_t pid) {
    if (handles_.size() > kMaxHandles) {
        handles_.clear();
        interned_.clear();
    }
    // A new walk brings the copy up to date unless the last walk did a moment ago.
    auto m = mirrors_.find(pid);
    if (m != mirrors_.end() && std::chrono::steady_clock::now() - m->second.currentAt > kTreeReuse)
        m->second.due = true;
    handles_.push_back({pid, "", "", kDefaultTimeout});
    return Element{handles_.size()};
}

void AtspiAccessibility::setTimeout(Element element, double seconds) {
    if (Handle* h = handle(element)) h->timeout = seconds;
    // The switch is one flag of the bus, set through whichever element asked last.
    switchTimeoutMs_ = timeoutMs(element);
}

std::optional<std::string> AtspiAccessibility::busOf(std::int32_t pid, int timeoutMs) {
    // The walks of one snapshot share one reading of the registry too.
    const auto now = std::chrono::steady_clock::now();
    if (registryAt_ && now - *registryAt_ < kTreeReuse) return findBus(pid);
    auto reply = bus_->call(method("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                   kAccessible, "GetChildren"),
                            timeoutMs);
    registryAt_.reset();
    std::vector<std::pair<std::string, std::string>> apps;
    DBusMessageIter it;
    if (!reply || !dbus_message_iter_init(reply->get(), &it) || !readRefs(&it, apps))
        return std::nullopt;
    std::map<std::string, std::int32_t> known;
    std::vector<std::pair<std::string, Pending>> asked;
    for (const auto& [bus, path] : apps) {
        if (auto k = busPIDs_.find(bus); k != busPIDs_.end()) {
            known.insert(*k);
            continue;
        }
        Message m = method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                           "GetConnectionUnixProcessID");
        if (!m || !appendStrings(m.get(), {bus.c_str()})) continue;
        asked.emplace_back(bus, bus_->send(m, timeoutMs));
    }
    for (auto& [bus, pending] : asked) {
        auto r = bus_->wait(std::move(pending));
        DBusMessageIter a;
        dbus_uint32_t value = 0;
        if (r && dbus_message_iter_init(r->get(), &a) && readBasic(&a, DBUS_TYPE_UINT32, value))
            known[bus] = static_cast<std::int32_t>(value);
    }
    busPIDs_ = std::move(known);
    // Copies of applications that left the bus go with them.
    for (auto m = mirrors_.begin(); m != mirrors_.end();) {
        const auto next = std::next(m);
        if (std::none_of(busPIDs_.begin(), busPIDs_.end(),
                         [&](const auto& b) { return b.second == m->first; }))
            forget(m);
        m = next;
    }
    registryApps_ = std::move(apps);
    registryAt_ = now;
    return findBus(pid);
}

std::optional<std::string> AtspiAccessibility::findBus(std::int32_t pid) const {
    for (const auto& [bus, path] : registryApps_) {
        auto k = busPIDs_.find(bus);
        if (k != busPIDs_.end() && k->second == pid) return bus + "\n" + path;
    }
    return std::nullopt;
}

std::int32_t AtspiAccessibility::resolve(Handle& h, int timeoutMs) {
    if (!connect()) return kAXErrorAPIDisabled;
    if (!h.bus.empty()) return kAXSuccess;
    auto ref = busOf(h.pid, timeoutMs);
    if (!ref) return kAXErrorInvalidUIElement;
    const auto cut = ref->find('\n');
    h.bus = ref->substr(0, cut);
    h.path = ref->substr(cut + 1);
    roots_[h.bus] = h.path;
    interned_[h.bus].try_emplace(h.path, static_cast<std::uint64_t>(&h - handles_.data()) + 1);
    return kAXSuccess;
}

bool AtspiAccessibility::hasApplication(std::int32_t pid) {
    if (!connect()) return false;
    return busOf(pid, 1000).has_value();
}

std::string AtspiAccessibility::path(Element element) const {
    if (element.id == 0 || element.id > handles_.size()) return {};
    const auto& h = handles_[element.id - 1];
    return h.bus + h.path;
}

std::optional<std::vector<AtspiItem>> parseItems(DBusMessage* reply) {
    if (std::string_view(dbus_message_get_signature(reply)) != "a((so)(so)(so)iiassusau)")
        return std::nullopt;
    DBusMessageIter it, array;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &array);
    std::vector<AtspiItem> items;
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&array, &s);
        AtspiItem item;
        std::string bus, ignored;
        dbus_uint32_t role = 0;
        const bool ok = readRef(&s, bus, item.path) && dbus_message_iter_next(&s) &&
                        readRef(&s, ignored, ignored) && dbus_message_iter_next(&s) &&
                        readRef(&s, ignored, item.parent) && dbus_message_iter_next(&s) &&
                        readBasic(&s, DBUS_TYPE_INT32, item.index) && dbus_message_iter_next(&s) &&
                        readBasic(&s, DBUS_TYPE_INT32, item.childCount) &&
                        dbus_message_iter_next(&s) && dbus_message_iter_next(&s) &&  // interfaces
                        readString(&s, item.node.name) && dbus_message_iter_next(&s) &&
                        readBasic(&s, DBUS_TYPE_UINT32, role) && dbus_message_iter_next(&s) &&
                        readString(&s, item.node.description) && dbus_message_iter_next(&s) &&
                        readStates(&s, item.node.states);
        if (!ok) return std::nullopt;
        item.node.role = role;
        items.push_back(std::move(item));
        dbus_message_iter_next(&array);
    }
    return items;
}

std::expected<AtspiNode, std::int32_t> AtspiAccessibility::node(Element element) {
    QOV_TRY(n, read(element));
    return *n;
}

std::expected<const AtspiNode*, std::int32_t> AtspiAccessibility::read(Element element) {
    Handle* found = handle(element);
    if (!found) return std::unexpected(kAXErrorInvalidUIElement);
    const int timeout = timeoutMs(element);
    if (const std::int32_t code = resolve(*found, timeout); code != kAXSuccess)
        return std::unexpected(code);
    // Nothing below adds handles, so the reference stays valid.
    const Handle& h = *found;
    const auto root = roots_.find(h.bus);
    Mirror& m = mirror(h.pid, h.bus, root != roots_.end() ? root->second : h.path);
    if (m.due && !heard_) {
        // Asked again until the registry answers; meanwhile the tree is read whole.
        listening_ = true;
        heard_ = listen(true, timeout);
        if (!heard_) m.whole = true;
    }
    if (m.due) {
        // An application too busy to answer is not asked again element by element.
        m.urls.clear();
        if (const std::int32_t code = bringUpToDate(m, timeout); code != kAXSuccess)
            return std::unexpected(code);
        m.due = false;
        m.currentAt = std::chrono::steady_clock::now();
    }
    m.usedAt = std::chrono::steady_clock::now();
    if (const AtspiNode* n = m.tree.find(h.path)) return n;
    // Kept, like the elements of the tree read, and followed by the application's signals.
    const auto sent = m.tree.stamp();
    auto n = answer(*bus_, h.bus, ask(*bus_, h.bus, h.path, timeout));
    if (!n) {
        if (n.error() == kAXErrorInvalidUIElement) m.tree.erase(h.path);
        return std::unexpected(n.error());
    }
    return &m.tree.update(h.path, std::move(*n), sent);
}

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

std::vector<Element> AtspiAccessibility::children(Element element, const AtspiNode& n) {
    std::vector<Element> out;
    const Handle* h = handle(element);
    if (!h || n.children.empty()) return out;
    // Copied: interning may move the handles.
    const std::int32_t pid = h->pid;
    const std::string bus = h->bus;
    auto& paths = interned_[bus];
    out.reserve(n.children.size());
    for (const auto& path : n.children) out.push_back(intern(pid, bus, path, paths));
    return out;
}

std::expected<std::optional<std::string>, std::int32_t> AtspiAccessibility::documentURL(
    Element element) {
    Handle* h = handle(element);
    if (!h) return std::unexpected(kAXErrorInvalidUIElement);
    const int timeout = timeoutMs(element);
    if (const std::int32_t code = resolve(*h, timeout); code != kAXSuccess)
        return std::unexpected(code);
    // Read once for the walks that share one bringing up to date of the copy.
    auto m = mirrors_.find(h->pid);
    Mirror* shared =
        m != mirrors_.end() && m->second.bus == h->bus && !m->second.due ? &m->second : nullptr;
    if (shared) {
        if (auto u = shared->urls.find(h->path); u != shared->urls.end()) return u->second;
    }
    QOV_TRY(reply, bus_->call(method(h->bus, h->path, "org.a11y.atspi.Document", "GetAttributes"),
                              timeout));
    DBusMessageIter it, dict;
    if (!dbus_message_iter_init(reply.get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return std::unexpected(kAXErrorFailure);
    dbus_message_iter_recurse(&it, &dict);
    // Chromium names the address "URI", other engines "DocURL".
    std::optional<std::string> url;
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        std::string key, value;
        if (readString(&entry, key) && dbus_message_iter_next(&entry) &&
            readString(&entry, value) && (key == "URI" || key == "DocURL") && !value.empty())
            url = value;
        dbus_message_iter_next(&dict);
    }
    if (shared) shared->urls[h->path] = url;
    return url;
}

std::expected<bool, std::int32_t> AtspiAccessibility::enabled(int timeoutMs) {
    if (!connect()) return std::unexpected(kAXErrorAPIDisabled);
    Message m = method("org.a11y.Bus", "/org/a11y/bus", kProperties, "Get");
    if (!m || !appendStrings(m.get(), {"org.a11y.Status", "IsEnabled"}))
        return std::unexpected(kAXErrorFailure);
    QOV_TRY(reply, session_->call(m, timeoutMs));
    DBusMessageIter it, variant;
    dbus_bool_t on = FALSE;
    if (!dbus_message_iter_init(reply.get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return std::unexpected(kAXErrorFailure);
    dbus_message_iter_recurse(&it, &variant);
    if (!readBasic(&variant, DBUS_TYPE_BOOLEAN, on)) return std::unexpected(kAXErrorFailure);
    return on != FALSE;
}

std::int32_t AtspiAccessibility::setEnabled(bool on, int timeoutMs) {
    if (!connect()) return kAXErrorAPIDisabled;
    Message m = method("org.a11y.Bus", "/org/a11y/bus", kProperties, "Set");
    if (!m || !appendStrings(m.get(), {"org.a11y.Status", "IsEnabled"})) return kAXErrorFailure;
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(m.get(), &it);
    const dbus_bool_t value = on ? TRUE : FALSE;
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING,
                                          &variant) ||
        !dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value) ||
        !dbus_message_iter_close_container(&it, &variant))
        return kAXErrorFailure;
    auto reply = session_->call(m, timeoutMs);
    return reply ? kAXSuccess : reply.error();
}

std::int32_t AtspiAccessibility::setClient(bool present, int timeoutMs) {
    if (!connect()) return kAXErrorAPIDisabled;
    // A rare event: applications send nothing for it, yet count this program as a client.
    const char* event = "window:activate";
    const char* everyApplication = "";
    Message m = method("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                       "org.a11y.atspi.Registry", present ? "RegisterEvent" : "DeregisterEvent");
    if (!m || !appendStrings(m.get(), {event})) return kAXErrorFailure;
    if (present) {
        DBusMessageIter it, properties;
        dbus_message_iter_init_append(m.get(), &it);
        if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING,
                                              &properties) ||
            !dbus_message_iter_close_container(&it, &properties) ||
            !appendStrings(m.get(), {everyApplication}))
            return kAXErrorFailure;
    }
    auto reply = bus_->call(m, timeoutMs);
    return reply ? kAXSuccess : reply.error();
}

std::expected<AXValue, std::int32_t> AtspiAccessibility::value(Element element, const AtspiNode& n,
                                                               std::string_view attribute) {
    if (attribute == "AXRole") return AXValue(axRole(n.role));
    if (attribute == "AXSubrole") {
        if (n.role != ATSPI_ROLE_PAGE_TAB) return noValue();
        return AXValue(std::string("AXTabButton"));
    }
    if (attribute == "AXTitle" || attribute == "AXDescription") {
        const std::string& text = attribute == "AXTitle" ? n.name : n.description;
        if (text.empty()) return noValue();
        return AXValue(text);
    }
    if (attribute == "AXChildren") return AXValue(children(element, n));
    if (attribute == "AXWindows") {
        std::vector<Element> windows;
        // Each child is read with the asking element's time-out.
        const double timeout = handle(element) ? handle(element)->timeout : kDefaultTimeout;
        for (Element child : children(element, n)) {
            if (Handle* c = handle(child)) c->timeout = timeout;
            auto c = read(child);
            if (c && isWindowRole((*c)->role)) windows.push_back(child);
        }
        return AXValue(std::move(windows));
    }
    if (attribute == "AXURL") {
        if (n.role != ATSPI_ROLE_DOCUMENT_WEB) return noValue();
        QOV_TRY(url, documentURL(element));
        if (!url) return noValue();
        return AXValue(AXURL{*url});
    }
    return std::unexpected(kAXErrorAttributeUnsupported);
}

std::expected<AXValue, std::int32_t> AtspiAccessibility::copy(Element element,
                                                              std::string_view attribute) {
    Handle* h = handle(element);
    if (!h) return std::unexpected(kAXErrorInvalidUIElement);
    if (attribute == "AXEnhancedUserInterface" || attribute == "AXManualAccessibility") {
        QOV_TRY(on, enabled(timeoutMs(element)));
        return AXValue(on);
    }
    if (attribute == "AXSize") {
        const int timeout = timeoutMs(element);
        if (const std::int32_t code = resolve(*h, timeout); code != kAXSuccess)
            return std::unexpected(code);
        Message m = method(h->bus, h->path, "org.a11y.atspi.Component", "GetExtents");
        const dbus_uint32_t screen = 0;
        if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID))
            return std::unexpected(kAXErrorFailure);
        QOV_TRY(reply, bus_->call(m, timeout));
        DBusMessageIter it, s;
        dbus_int32_t box[4] = {};
        if (!dbus_message_iter_init(reply.get(), &it) ||
            dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
            return std::unexpected(kAXErrorFailure);
        dbus_message_iter_recurse(&it, &s);
        for (auto& v : box) {
            if (!readBasic(&s, DBUS_TYPE_INT32, v)) return std::unexpected(kAXErrorFailure);
            dbus_message_iter_next(&s);
        }
        return AXValue(AXSize{static_cast<double>(box[2]), static_cast<double>(box[3])});
    }
    QOV_TRY(n, read(element));
    return value(element, *n, attribute);
}

std::expected<std::vector<AXValue>, std::int32_t> AtspiAccessibility::copyMany(
    Element element, std::span<const std::string_view> attributes) {
    QOV_TRY(n, read(element));
    std::vector<AXValue> values;
    values.reserve(attributes.size());
    for (auto attribute : attributes) {
        auto v = value(element, *n, attribute);
        values.push_back(v ? std::move(*v) : AXValue(AXErrorValue{v.error()}));
    }
    return values;
}

std::int32_t AtspiAccessibility::setBool(Element element, std::string_view attribute, bool value) {
    const Handle* h = handle(element);
    if (!h) return kAXErrorInvalidUIElement;
    if (attribute != "AXEnhancedUserInterface" && attribute != "AXManualAccessibility")
        return kAXErrorAttributeUnsupported;
    switchTimeoutMs_ = timeoutMs(element);
    return switch_.set(h->pid, attribute, value);
}

}  // namespace QovmarkMac::host
