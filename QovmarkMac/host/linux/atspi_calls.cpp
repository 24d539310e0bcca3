// Reading what the applications answer over AT-SPI: their elements, one at a time or as a
// cache's whole item list.
#include "QovmarkMac/host/linux/atspi_calls.h"

#include <atspi/atspi-constants.h>

#include <algorithm>

#include "QovmarkMac/host/linux/atspi_accessibility.h"

namespace QovmarkMac::host {

namespace atspi {

namespace {

// References whose path equals this stand for no element, so readRefs drops them instead of
// turning them into children.
constexpr const char* kNullPath = "/org/a11y/atspi/null";

}  // namespace

// (so): a bus name and an object path.
bool readRef(DBusMessageIter* it, std::string& bus, std::string& path) {
    // Fails unless the iterator is on a struct. The iterator is not advanced past the struct, so
    // the caller moves on. The bus is read first, and a struct without a second field fails.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter s;
    dbus_message_iter_recurse(it, &s);
    if (!readString(&s, bus) || !dbus_message_iter_next(&s)) return false;
    return readString(&s, path);
}

// a(so)
bool readRefs(DBusMessageIter* it, std::vector<std::pair<std::string, std::string>>& out) {
    // Returns false at the first entry that is not a (so) struct. Entries already appended stay in
    // out.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
        std::string bus, path;
        if (!readRef(&a, bus, path)) return false;
        // Null references are skipped, so out can be shorter than the array.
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
    // Only the first two words are read: extra words are ignored, and a missing second word leaves
    // the high half zero. For example, words 0x5 and 0x1 give 0x100000005. Any array succeeds,
    // even an empty one, which gives 0.
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&a, &bits);
        out |= static_cast<std::uint64_t>(bits) << (32 * word);
        dbus_message_iter_next(&a);
    }
    return true;
}

// Name and description from the reply of the accessible properties.
void readTexts(DBusMessage* reply, AtspiNode& n) {
    // Never fails. A reply that is not a dictionary, or lacks a key, leaves that field of n as it
    // was. Keys other than Name and Description are passed over.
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
    // If the interface argument cannot be appended, the message is dropped rather than sent
    // without it.
    if (m && !appendStrings(m.get(), {kAccessible})) m.reset();
    return link.send(m, timeoutMs);
}

// The children of the reply of GetChildren.
bool readChildren(DBusMessage* reply, const std::string& bus, std::vector<std::string>& out) {
    DBusMessageIter it;
    std::vector<std::pair<std::string, std::string>> refs;
    // Fails only when the reply is not an array of references. Null references never reach the
    // loop.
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
Asked ask(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs) {
    // All four calls go out before anything is awaited, so one element costs one round trip. Their
    // positions are fixed: 0 role, 1 properties, 2 children, 3 states. answer and the callers that
    // fill only slot 1 or 2 rely on this order.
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
    // All four replies are awaited before any is checked, so none is left outstanding. The first
    // error is then reported in the order role, properties, children, states.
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
    // A missing role and malformed children make the element a failure. Texts and states are best
    // effort: an unreadable states reply leaves n.states as constructed.
    if (!dbus_message_iter_init(roleReply->get(), &it) ||
        !readBasic(&it, DBUS_TYPE_UINT32, roleNumber))
        return std::unexpected(kAXErrorFailure);
    n.role = roleNumber;
    readTexts(propsReply->get(), n);
    if (!readChildren(kidsReply->get(), bus, n.children)) return std::unexpected(kAXErrorFailure);
    if (dbus_message_iter_init(statesReply->get(), &it)) readStates(&it, n.states);
    return n;
}

}  // namespace atspi

using namespace atspi;

// Maps an AT-SPI role number to an AX role name. Several roles fold into one, for example frame,
// window and dialog all become AXWindow, so the name cannot be mapped back. Any role not listed,
// including an unknown number, becomes AXGroup.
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
        // Children are grouped under their parent's path with their index. A parent that is not
        // itself an item, such as the root's, gets a list that is never read.
        kids[item.parent].emplace_back(item.index, item.path);
        counts[item.path] = item.childCount;
        nodes[item.path] = std::move(item.node);
    }
    // A node survives only if its listed children number exactly its child count and their sorted
    // indices run 0, 1, 2 and so on. With a count of 3, indices 0 and 2 fail on size, and 0, 1, 1
    // fail at i = 2. Nodes that fail are removed from the result.
    for (auto it = nodes.begin(); it != nodes.end();) {
        // For a leaf, this creates an empty list, which a count of 0 makes complete.
        auto& listed = kids[it->first];
        std::stable_sort(listed.begin(), listed.end());
        bool complete = static_cast<std::int32_t>(listed.size()) == counts[it->first];
        for (std::size_t i = 0; complete && i < listed.size(); ++i)
            complete = listed[i].first == static_cast<std::int32_t>(i);
        if (!complete) {
            it = nodes.erase(it);
            continue;
        }
        // The children built from the item list replace whatever the node held.
        it->second.children.clear();
        for (auto& [index, path] : listed) it->second.children.push_back(path);
        ++it;
    }
    return nodes;
}

std::optional<std::vector<AtspiItem>> parseItems(DBusMessage* reply) {
    // The whole layout is checked at once, so the init and recurse below start on a known shape.
    // Any other layout yields nullopt.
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
        // Field order is: the item's own reference (only its path is kept), an ignored reference,
        // the parent's reference, index, child count, the interfaces array skipped by a bare next,
        // name, role, description, and states.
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
        // One malformed item voids the whole list rather than returning part of it.
        if (!ok) return std::nullopt;
        item.node.role = role;
        items.push_back(std::move(item));
        // The role is set only after every field read, and each item is moved out whole before the
        // next struct.
        dbus_message_iter_next(&array);
    }
    return items;
}

}  // namespace QovmarkMac::host
