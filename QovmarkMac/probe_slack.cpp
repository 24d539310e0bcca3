#include "QovmarkMac/probe_slack.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

#include "detection/detector.h"

namespace QovmarkMac {
namespace {

using qov::snapshot::error_reading;

constexpr double kSlackMessageTimeout = 0.25;
constexpr int kNodeLimit = 10000;
constexpr double kTimeLimit = 1.0;

bool isLeaveHuddle(const std::optional<std::string>& label) {
    if (!label) return false;
    return icu::UnicodeString::fromUTF8(*label).caseCompare(
               icu::UnicodeString::fromUTF8("Leave huddle"), U_FOLD_CASE_DEFAULT) == 0;
}

bool ignorable(std::int32_t code) {
    return code == host::kAXErrorNoValue || code == host::kAXErrorAttributeUnsupported;
}

}  // namespace

std::optional<AccessibilityNode> AXTree::node(host::Accessibility& ax, host::Element element) {
    static constexpr std::array<std::string_view, 4> kAttributes = {"AXRole", "AXTitle",
                                                                    "AXDescription", "AXChildren"};
    ax.setTimeout(element, kSlackMessageTimeout);
    auto values = ax.copyMany(element, kAttributes);
    if (!values || values->size() != kAttributes.size()) return std::nullopt;
    std::array<std::optional<std::string>, 3> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& v = (*values)[i];
        if (const auto* s = std::get_if<std::string>(&v)) {
            texts[i] = *s;
        } else if (const auto* e = std::get_if<host::AXErrorValue>(&v); e && !ignorable(e->code)) {
            return std::nullopt;
        }
    }
    AccessibilityNode n{std::move(texts[0]), {std::move(texts[1]), std::move(texts[2])}, {}};
    const auto& kids = (*values)[3];
    if (const auto* list = std::get_if<std::vector<host::Element>>(&kids)) {
        n.children = *list;
    } else if (failed(kids)) {
        return std::nullopt;
    }
    return n;
}

bool AXTree::failed(const host::AXValue& value) {
    const auto* e = std::get_if<host::AXErrorValue>(&value);
    return e && !ignorable(e->code);
}

qov::Reading<bool> LeaveHuddleSearch::find(const std::vector<host::Element>& windows, int nodeLimit,
                                           double timeLimit, const std::function<double()>& clock,
                                           const AXTree::Reader& read) {
    struct Walk {
        std::vector<host::Element> queue;
        std::size_t next = 0;
        bool unread() const { return next < queue.size(); }
    };
    const double findStart = clock();
    const double deadline = findStart + timeLimit;
    std::vector<Walk> walks;
    walks.reserve(windows.size());
    for (auto w : windows) walks.push_back(Walk{{w}, 0});
    int visited = 0;
    int failures = 0;

    // True when the button was found.
    auto readNext = [&](Walk& w) {
        const host::Element element = w.queue[w.next++];
        ++visited;
        auto node = read(element);
        if (!node) {
            ++failures;
            return false;
        }
        if (!node->role) {
            ++failures;
        } else if (*node->role == "AXButton" &&
                   (isLeaveHuddle(node->labels[0]) || isLeaveHuddle(node->labels[1]))) {
            return true;
        }
        w.queue.insert(w.queue.end(), node->children.begin(), node->children.end());
        return false;
    };

    // Fair pass: each walk gets an equal share of what the walks before it left over.
    for (std::size_t i = 0; i < walks.size(); ++i) {
        Walk& w = walks[i];
        const auto r = static_cast<int>(walks.size() - i);
        int nodeShare = (nodeLimit - visited) / r;
        const double now = clock();
        const double walkDeadline = now + (deadline - now) / r;
        while (w.unread() && nodeShare >= 1 && clock() < walkDeadline) {
            if (readNext(w)) return true;
            --nodeShare;
        }
    }
    // Second pass: whatever is left, from the first window on.
    for (Walk& w : walks) {
        if (!w.unread()) continue;
        int rest = nodeLimit - visited;
        while (w.unread() && rest >= 1 && clock() < deadline) {
            if (readNext(w)) return true;
            --rest;
        }
    }
    if (std::any_of(walks.begin(), walks.end(), [](const Walk& w) { return w.unread(); })) {
        return error_reading("AX walk stopped after " + std::to_string(visited) + " nodes");
    }
    if (failures >= 1) {
        return error_reading("AX read failed for " + std::to_string(failures) + " of " +
                             std::to_string(visited) + " nodes");
    }
    return false;
}

qov::snapshot::Slack SlackHuddle::read() {
    for (const auto& app : apps_.withBundleID(qov::detector::kSlackBundle)) {
        if (!app.terminated) return {leaveHuddleButton(app.pid)};
    }
    release();
    return {false};
}

qov::Reading<bool> SlackHuddle::leaveHuddleButton(std::int32_t pid) {
    if (!ax_.trusted()) return error_reading("Accessibility not granted");
    const double start = uptime_.seconds();
    const host::Element app = ax_.application(pid);
    ax_.setTimeout(app, kSlackMessageTimeout);
    // Slack builds its accessibility tree only on request.
    if (enabledPID_ != pid) {
        if (ax_.setBool(app, "AXManualAccessibility", true) == host::kAXSuccess) enabledPID_ = pid;
    }
    auto windows = ax_.copy(app, "AXWindows");
    const auto* list = windows ? std::get_if<std::vector<host::Element>>(&*windows) : nullptr;
    if (!list) {
        const std::int32_t code = windows ? host::kAXSuccess : windows.error();
        return error_reading("AX read of Slack's windows failed: " + std::to_string(code));
    }

    // The huddle controls live in a small window; search the smallest first. An unreadable
    // size counts as the largest area.
    std::vector<std::pair<double, host::Element>> sized;
    sized.reserve(list->size());
    for (auto w : *list) {
        if (uptime_.seconds() >= start + kTimeLimit) {
            return error_reading("AX walk stopped while sizing Slack's windows");
        }
        ax_.setTimeout(w, kSlackMessageTimeout);
        double area = std::numeric_limits<double>::max();
        if (auto size = ax_.copy(w, "AXSize")) {
            if (const auto* s = std::get_if<host::AXSize>(&*size)) area = s->width * s->height;
        }
        sized.emplace_back(area, w);
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<host::Element> ordered;
    ordered.reserve(sized.size());
    for (const auto& [area, w] : sized) ordered.push_back(w);

    return LeaveHuddleSearch::find(
        ordered, kNodeLimit, kTimeLimit - (uptime_.seconds() - start),
        [this] { return uptime_.seconds(); },
        [this](host::Element e) { return AXTree::node(ax_, e); });
}

void SlackHuddle::release() {
    if (!enabledPID_) return;
    // Cleared first so that a release that fails is not tried again.
    const std::int32_t pid = *std::exchange(enabledPID_, std::nullopt);
    const host::Element app = ax_.application(pid);
    ax_.setTimeout(app, kSlackMessageTimeout);
    ax_.setBool(app, "AXManualAccessibility", false);  // Slack may have quit meanwhile
}

}  // namespace QovmarkMac
