#include "QovmarkMac/host/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "QovmarkMac/host/linux/atspi_calls.h"
#include "QovmarkMac/host/linux/dbus_link.h"
#include "base/error.h"

namespace QovmarkMac::host {

using namespace atspi;

namespace {

constexpr double kDefaultTimeout = 6.0;
// The walks of one snapshot share one bringing up to date.
constexpr auto kTreeReuse = std::chrono::milliseconds(250);
// Handles are dropped between walks once there are this many, since the probes keep none.
constexpr std::size_t kMaxHandles = 200000;

bool isWindowRole(std::uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

std::unexpected<std::int32_t> noValue() {
    return std::unexpected(kAXErrorNoValue);
}

}  // namespace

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
        ++numbering_;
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

std::expected<AtspiNode, std::int32_t> AtspiAccessibility::node(Element element) {
    QOV_TRY(n, read(element));
    return n->node;
}

std::expected<AtspiMirror::Held*, std::int32_t> AtspiAccessibility::read(Element element) {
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
    if (AtspiMirror::Held* n = m.tree.hold(h.path)) return n;
    // Kept, like the elements of the tree read, and followed by the application's signals.
    const auto sent = m.tree.stamp();
    auto n = answer(*bus_, h.bus, ask(*bus_, h.bus, h.path, timeout));
    if (!n) {
        if (n.error() == kAXErrorInvalidUIElement) m.tree.erase(h.path);
        return std::unexpected(n.error());
    }
    return &m.tree.update(h.path, std::move(*n), sent);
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

std::vector<Element> AtspiAccessibility::children(Element element, AtspiMirror::Held& held) {
    const auto& paths = held.node.children;
    if (held.numbering == numbering_ && held.childIDs.size() == paths.size()) {
        std::vector<Element> out;
        out.reserve(paths.size());
        for (std::uint64_t id : held.childIDs) out.push_back(Element{id});
        return out;
    }
    auto out = children(element, held.node);
    // Kept only when each child was numbered: an unknown element numbers none.
    if (out.size() != paths.size()) return out;
    held.childIDs.clear();
    held.childIDs.reserve(out.size());
    for (Element e : out) held.childIDs.push_back(e.id);
    held.numbering = numbering_;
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

std::expected<AXValue, std::int32_t> AtspiAccessibility::value(Element element,
                                                               AtspiMirror::Held& held,
                                                               std::string_view attribute) {
    const AtspiNode& n = held.node;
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
    if (attribute == "AXChildren") return AXValue(children(element, held));
    if (attribute == "AXWindows") {
        std::vector<Element> windows;
        // Each child is read with the asking element's time-out.
        const double timeout = handle(element) ? handle(element)->timeout : kDefaultTimeout;
        for (Element child : children(element, held)) {
            if (Handle* c = handle(child)) c->timeout = timeout;
            auto c = read(child);
            if (c && isWindowRole((*c)->node.role)) windows.push_back(child);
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
