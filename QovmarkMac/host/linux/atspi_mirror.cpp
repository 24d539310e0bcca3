#include "QovmarkMac/host/linux/atspi_mirror.h"

#include <atspi/atspi-constants.h>

#include <algorithm>

namespace QovmarkMac::host {
namespace {

constexpr std::uint64_t bit(int state) {
    return std::uint64_t{1} << state;
}

constexpr std::uint64_t kUnsignalled =
    bit(ATSPI_STATE_MANAGES_DESCENDANTS) | bit(ATSPI_STATE_TRANSIENT);

// A name or description that turns empty goes unsignalled (the bridge sends no event for a
// missing text); these are the roles whose elements the probes tell apart by their texts.
bool namedByTexts(std::uint32_t role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_PAGE_TAB:
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_DOCUMENT_WEB:
            return true;
        default:
            return false;
    }
}

}  // namespace

void AtspiMirror::classify(const std::string& path, const AtspiNode& node) {
    const bool texts = !node.name.empty() || !node.description.empty();
    const bool states = (node.states & kUnsignalled) != 0;
    if (states || (texts && namedByTexts(node.role))) {
        unsignalled_.insert(path);
    } else {
        unsignalled_.erase(path);
    }
    // Only the texts of such an element go unsignalled.
    if (!states && texts && namedByTexts(node.role)) {
        textsOnly_.insert(path);
    } else {
        textsOnly_.erase(path);
    }
}

void AtspiMirror::markUnsignalledTexts(const std::string& path) {
    const bool full = marked_.contains(path) && !textMarks_.contains(path);
    marked_[path] = ++marks_;
    childMarks_.erase(path);
    if (!full && textsOnly_.contains(path)) {
        textMarks_.insert(path);
    } else {
        textMarks_.erase(path);
    }
}

bool AtspiMirror::textsOnly(const std::string& path) const {
    return textMarks_.contains(path) && nodes_.contains(path);
}

bool AtspiMirror::childrenOnly(const std::string& path) const {
    return childMarks_.contains(path) && nodes_.contains(path);
}

void AtspiMirror::updateChildren(const std::string& path, std::vector<std::string> children,
                                 std::uint64_t sent) {
    auto n = nodes_.find(path);
    if (n == nodes_.end()) return;
    AtspiNode node = n->second.node;
    node.children = std::move(children);
    update(path, std::move(node), sent);
}

void AtspiMirror::updateTexts(const std::string& path, std::string name, std::string description,
                              std::uint64_t sent) {
    auto n = nodes_.find(path);
    if (n == nodes_.end()) return;
    AtspiNode node = n->second.node;
    node.name = std::move(name);
    node.description = std::move(description);
    update(path, std::move(node), sent);
}

void AtspiMirror::replace(std::unordered_map<std::string, AtspiNode> nodes, std::uint64_t sent) {
    // Only the listed elements are answered for.
    std::erase_if(marked_,
                  [&](const auto& m) { return m.second <= sent && nodes.contains(m.first); });
    std::erase_if(textMarks_, [&](const auto& p) { return !marked_.contains(p); });
    std::erase_if(childMarks_, [&](const auto& p) { return !marked_.contains(p); });
    listed_.clear();
    // The application's list may leave parts of the tree out: what was read of them stays
    // until the root no longer reaches it.
    for (auto& [path, node] : nodes) {
        listed_.insert(path);
        store(path, std::move(node));
    }
    findOutside();
}

void AtspiMirror::mark(const std::string& path) {
    // Kept for an element the copy does not hold too: the signal may have come while the read
    // that brings the element in was answered.
    marked_[path] = ++marks_;
    textMarks_.erase(path);
    childMarks_.erase(path);
    if (watched_.contains(path) || !nodes_.contains(path)) outsideSignalled_ = true;
}

void AtspiMirror::markChildren(const std::string& path) {
    const bool full = marked_.contains(path) && !childMarks_.contains(path);
    mark(path);
    if (!full && nodes_.contains(path)) childMarks_.insert(path);
}

void AtspiMirror::markTexts(const std::string& path) {
    const bool full = marked_.contains(path) && !textMarks_.contains(path);
    mark(path);
    if (!full && nodes_.contains(path)) textMarks_.insert(path);
}

void AtspiMirror::findOutside() {
    if (!outsideStale_) return;
    outsideStale_ = false;
    outside_.clear();
    watched_.clear();
    frontier_.clear();
    std::vector<const std::string*> queue{&root_};
    std::unordered_set<std::string_view> seen{root_};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        auto n = nodes_.find(*queue[next]);
        if (n == nodes_.end()) {
            frontier_.insert(*queue[next]);
            continue;
        }
        // A document's own change (its title) may show in the controls (the tab's title).
        watched_.insert(n->first);
        if (n->second.node.role == ATSPI_ROLE_DOCUMENT_WEB) continue;
        outside_.insert(n->first);
        for (const auto& child : n->second.node.children) {
            if (seen.insert(child).second) queue.push_back(&child);
        }
    }
}

std::size_t AtspiMirror::markUnsignalled(bool listFresh) {
    const std::uint64_t first = marks_;
    const auto fresh = [&](const std::string& path) { return listFresh && listed_.contains(path); };
    for (const auto& path : unsignalled_) {
        if (!fresh(path)) markUnsignalledTexts(path);
    }
    // Outside its web documents an application does not always signal a change at all (a
    // browser's own controls: texts, states, the page a tab shows); those elements are few.
    findOutside();
    for (const auto& path : outside_) {
        if (fresh(path)) continue;
        marked_[path] = ++marks_;
        textMarks_.erase(path);
        childMarks_.erase(path);
    }
    return static_cast<std::size_t>(marks_ - first);
}

std::size_t AtspiMirror::markUnsignalledInDocuments() {
    const std::uint64_t first = marks_;
    findOutside();
    for (const auto& path : unsignalled_) {
        if (!outside_.contains(path)) markUnsignalledTexts(path);
    }
    return static_cast<std::size_t>(marks_ - first);
}

AtspiMirror::Held& AtspiMirror::update(const std::string& path, AtspiNode node,
                                       std::uint64_t sent) {
    if (auto m = marked_.find(path); m != marked_.end() && m->second <= sent) {
        marked_.erase(m);
        textMarks_.erase(path);
        childMarks_.erase(path);
    }
    return store(path, std::move(node));
}

AtspiMirror::Held& AtspiMirror::store(const std::string& path, AtspiNode node) {
    classify(path, node);
    auto [it, added] = nodes_.try_emplace(path);
    Held& held = it->second;
    const bool reshaped = added || held.node.children != node.children;
    if (reshaped) unpruned_ = true;
    if ((reshaped || held.node.role != node.role) &&
        (watched_.contains(path) || frontier_.contains(path)))
        outsideStale_ = true;
    held.node = std::move(node);
    if (added) unknown_.erase(path);
    if (reshaped) {
        // The reader's numbers were of the children before.
        held.childIDs.clear();
        held.numbering = 0;
        for (const auto& child : held.node.children) {
            if (!nodes_.contains(child)) unknown_[child] = path;
        }
    }
    return held;
}

void AtspiMirror::erase(const std::string& path) {
    marked_.erase(path);
    textMarks_.erase(path);
    childMarks_.erase(path);
    unsignalled_.erase(path);
    textsOnly_.erase(path);
    if (nodes_.erase(path) == 0) return;
    unpruned_ = outsideStale_ = true;
    if (path == root_) unknown_[path] = "";
    // Its parent did not always say that it lost it (a page that replaces its document).
    for (const auto& [parent, held] : nodes_) {
        const auto& children = held.node.children;
        if (std::find(children.begin(), children.end(), path) == children.end()) continue;
        // Its children at least, whatever part of it was due.
        unknown_[path] = parent;
        const bool full = marked_.contains(parent) && !childMarks_.contains(parent);
        marked_[parent] = ++marks_;
        textMarks_.erase(parent);
        if (!full) childMarks_.insert(parent);
    }
}

template <class Visit>
void AtspiMirror::reach(Visit&& visit) const {
    std::unordered_set<std::string_view> seen{root_};
    std::vector<const std::string*> queue{&root_};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const std::string& path = *queue[next];
        auto n = nodes_.find(path);
        visit(path, n == nodes_.end() ? nullptr : &n->second.node);
        if (n == nodes_.end()) continue;
        for (const auto& child : n->second.node.children) {
            // A child listed twice, or a cycle, is walked once.
            if (seen.insert(child).second) queue.push_back(&child);
        }
    }
}

std::vector<std::string> AtspiMirror::due(const std::unordered_set<std::string>& skipped) {
    std::vector<std::string> out;
    for (const auto& [path, stamp] : marked_) {
        if (!skipped.contains(path)) out.push_back(path);
    }
    // Elements still listed by the held element that listed them, found without walking the
    // copy, which a page that changes all the time would have walked on each round.
    for (auto u = unknown_.begin(); u != unknown_.end();) {
        const auto parent = nodes_.find(u->second);
        const bool listed = u->second.empty()
                                ? u->first == root_
                                : parent != nodes_.end() &&
                                      std::find(parent->second.node.children.begin(),
                                                parent->second.node.children.end(),
                                                u->first) != parent->second.node.children.end();
        if (!listed || nodes_.contains(u->first)) {
            u = unknown_.erase(u);
            continue;
        }
        if (!skipped.contains(u->first) && !marked_.contains(u->first)) out.push_back(u->first);
        ++u;
    }
    return out;
}

void AtspiMirror::prune() {
    if (!unpruned_) return;
    unpruned_ = false;
    // Views of the paths in reached elements, which stay.
    std::unordered_set<std::string_view> reached;
    reached.reserve(nodes_.size());
    std::size_t known = 0;
    reach([&](const std::string& path, const AtspiNode* node) {
        if (!node) return;
        reached.insert(path);
        ++known;
    });
    if (known == nodes_.size()) return;
    std::erase_if(nodes_, [&](const auto& n) { return !reached.contains(n.first); });
    const auto gone = [&](const std::string& p) { return !nodes_.contains(p); };
    std::erase_if(marked_, [&](const auto& m) { return gone(m.first); });
    std::erase_if(unsignalled_, gone);
    std::erase_if(textsOnly_, gone);
    std::erase_if(textMarks_, gone);
    std::erase_if(childMarks_, gone);
    std::erase_if(unknown_, [&](const auto& u) { return !u.second.empty() && gone(u.second); });
}

const AtspiNode* AtspiMirror::find(const std::string& path) const {
    auto n = nodes_.find(path);
    // Nothing is marked once the copy was brought up to date: a walk pays one look-up.
    if (n == nodes_.end() || (!marked_.empty() && marked_.contains(path))) return nullptr;
    return &n->second.node;
}

AtspiMirror::Held* AtspiMirror::hold(const std::string& path) {
    auto n = nodes_.find(path);
    if (n == nodes_.end() || (!marked_.empty() && marked_.contains(path))) return nullptr;
    return &n->second;
}

}  // namespace QovmarkMac::host
