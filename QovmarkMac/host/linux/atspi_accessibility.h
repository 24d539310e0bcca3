#pragma once
// Accessibility elements of other applications over AT-SPI, the desktop's accessibility bus.
// Roles are given the names the probes know ("AXButton", "AXWebArea", ...). Each application's
// tree is read whole once, in one message (its cache's item list), and then kept current from
// the application's signals (see atspi_mirror.h), which this program asks for while it keeps
// a copy: a walk first asks the application for an answer that follows every signal it sent so
// far, then reads afresh what those signals name (only the children of an element whose
// children alone changed, only the texts of one whose texts alone changed) and what goes
// unsignalled, and reads the rest from the copy. The
// application's own controls (outside its web documents) are read again when one of them
// signalled, else every few seconds, so a change of them that nobody signals is seen at most
// that late; of the named elements inside documents only the texts are read again, since only
// a text that turns empty goes unsignalled. Elements the tree read left out, and applications
// without that list, are read one element per message. The whole read may
// take four element time-outs, and the walks of one snapshot share one bringing up to date,
// one reading of the registry and one of each web document's address. A copy not used for a
// while is given up, with its signals, and so are all when the last switch is off. The probes'
// switches of an application's accessibility are the bus's enabled state and this program's
// presence as an assistive client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QovmarkMac/host/accessibility.h"
#include "QovmarkMac/host/linux/atspi_mirror.h"

struct DBusMessage;

namespace QovmarkMac::host {

// The AX role name of an AT-SPI role number.
std::string axRole(std::uint32_t atspiRole);

// One entry of an application's cache item list.
struct AtspiItem {
    std::string path;
    std::string parent;
    std::int32_t index = 0;       // in the parent
    std::int32_t childCount = 0;  // as the element reports it
    AtspiNode node;               // without its children
};

// The items of a reply to the cache's GetItems; none when it is not one.
std::optional<std::vector<AtspiItem>> parseItems(DBusMessage* reply);

// The tree of an application by object path. An element whose listed children fall short
// of its child count is left out, so that it is read on its own.
std::unordered_map<std::string, AtspiNode> assembleTree(std::vector<AtspiItem> items);

// The probes switch one application's accessibility at a time; on this desktop two things
// stand for all of them: the bus's enabled state, and this program's presence as an assistive
// client, once which applications build their trees and offer them in one message. The state
// is turned on only when it was off, and off again only when the last switch this program
// turned on is released, so that an assistive program's setting is never undone; the
// presence lasts while any switch is on.
class EnabledSwitch {
  public:
    using Read = std::function<std::expected<bool, std::int32_t>()>;
    using Write = std::function<std::int32_t(bool)>;
    EnabledSwitch(Read read, Write write, Write client)
        : read_(std::move(read)), write_(std::move(write)), client_(std::move(client)) {}

    // The result code of the switch.
    std::int32_t set(std::int32_t pid, std::string_view attribute, bool on);
    bool ours() const { return ours_; }

  private:
    Read read_;
    Write write_;
    Write client_;
    std::set<std::pair<std::int32_t, std::string>> on_;
    bool ours_ = false;
};

class DBusLink;

class AtspiAccessibility final : public Accessibility {
  public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    // The accessibility bus answers: any program of the session may read it.
    bool trusted() override;
    Element application(std::int32_t pid) override;
    void setTimeout(Element element, double seconds) override;
    std::expected<AXValue, std::int32_t> copy(Element element, std::string_view attribute) override;
    std::expected<std::vector<AXValue>, std::int32_t> copyMany(
        Element element, std::span<const std::string_view> attributes) override;
    std::int32_t setBool(Element element, std::string_view attribute, bool value) override;

    // The element as AT-SPI describes it, and its children as elements.
    std::expected<AtspiNode, std::int32_t> node(Element element);
    std::vector<Element> children(Element element, const AtspiNode& node);
    // The address of a web document element; none when it has none.
    std::expected<std::optional<std::string>, std::int32_t> documentURL(Element element);
    // Whether the process shows an application on the accessibility bus.
    bool hasApplication(std::int32_t pid);
    // The element's object path: the same element keeps it while it lives.
    std::string path(Element element) const;
    // How many times a whole tree was read.
    std::size_t wholeReads() const { return wholeReads_; }

  private:
    struct Handle {
        std::int32_t pid = 0;
        std::string bus;  // empty until an application element is looked up
        std::string path;
        double timeout = 0;  // seconds per message
    };
    struct Mirror {
        std::string bus;
        AtspiMirror tree;
        std::chrono::steady_clock::time_point usedAt;
        std::chrono::steady_clock::time_point currentAt;  // last brought up to date
        bool due = true;         // to bring up to date before the next read
        bool whole = true;       // to read whole: new, or its signals were lost
        std::size_t listed = 0;  // elements in the application's last item list
        std::chrono::steady_clock::time_point controlsAt;  // the list last asked for
        // Web documents' addresses read since it was last brought up to date.
        std::unordered_map<std::string, std::optional<std::string>> urls;
        std::chrono::steady_clock::time_point prunedAt;  // what the root no longer reaches
    };

    bool connect();
    Handle* handle(Element element);
    int timeoutMs(Element element) const;
    std::int32_t resolve(Handle& h, int timeoutMs);
    // The element from the copy of its application's tree, or read on its own; valid for the walk.
    std::expected<AtspiMirror::Held*, std::int32_t> read(Element element);
    // The children of an element of a copy, numbered once while they stay the same.
    std::vector<Element> children(Element element, AtspiMirror::Held& held);
    std::optional<std::string> busOf(std::int32_t pid, int timeoutMs);
    std::optional<std::string> findBus(std::int32_t pid) const;
    Element intern(std::int32_t pid, const std::string& bus, const std::string& path);
    // With the bus's paths already looked up.
    Element intern(std::int32_t pid, const std::string& bus, const std::string& path,
                   std::unordered_map<std::string, std::uint64_t>& paths);
    std::expected<bool, std::int32_t> enabled(int timeoutMs);
    std::int32_t setEnabled(bool on, int timeoutMs);
    std::int32_t setClient(bool present, int timeoutMs);
    std::expected<AXValue, std::int32_t> value(Element element, AtspiMirror::Held& held,
                                               std::string_view attribute);
    Mirror& mirror(std::int32_t pid, const std::string& bus, const std::string& root);
    void forget(std::map<std::int32_t, Mirror>::iterator mirror);
    void forgetAll();
    // Asks for, or gives up, the events that keep copies current: for every application, as
    // the registry does not pass on which one.
    bool listen(bool on, int timeoutMs);
    void follow(const std::string& bus, bool on);
    std::int32_t bringUpToDate(Mirror& m, int timeoutMs);
    // `routine`: the short list read each time, not counted as a whole read.
    std::int32_t readWhole(Mirror& m, int timeoutMs, bool routine = false);
    // Reads what arrived without waiting; gives up copies left unused.
    void drain();
    void signalled(DBusMessage* message);

    std::unique_ptr<DBusLink> session_;
    std::unique_ptr<DBusLink> bus_;
    std::vector<Handle> handles_;
    // Counts the times the handles were dropped: numbers given before are no longer valid.
    std::uint64_t numbering_ = 1;
    // By bus, then path.
    std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> interned_;
    std::map<std::string, std::int32_t> busPIDs_;
    // The registry's applications as last read, and when; none since the connection was made.
    std::vector<std::pair<std::string, std::string>> registryApps_;
    std::optional<std::chrono::steady_clock::time_point> registryAt_;
    std::map<std::string, std::string> roots_;  // the application element's path by bus
    std::map<std::int32_t, Mirror> mirrors_;
    std::size_t wholeReads_ = 0;
    bool listening_ = false;  // the events are asked for
    bool heard_ = false;      // and the registry answered
    // The main loop's sources: one reads the accessibility bus as signals come, one gives up
    // copies left unused.
    unsigned watch_ = 0;
    unsigned idleCheck_ = 0;
    EnabledSwitch switch_;
    int switchTimeoutMs_ = 250;
};

}  // namespace QovmarkMac::host
