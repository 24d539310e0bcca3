#include "QovmarkMac/probe_chrome.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <limits>

#include "QovmarkMac/detection_collector.h"
#include "base/ascii.h"
#include "core/meeting.h"
#include "core/url.h"
#include "detection/detector.h"

namespace QovmarkMac {
namespace {

using qov::snapshot::error_reading;

constexpr double kChromeMessageTimeout = 0.25;
constexpr int kLeaveCallNodeLimit = 10000;
constexpr double kLeaveCallTimeLimit = 1.5;
constexpr int kTabStripNodeLimit = 3000;
constexpr double kTabStripTimeLimit = 0.5;

constexpr std::string_view kSeparator = " - ";

}  // namespace

std::string chromeTabScript() {
    return "with timeout of 2 seconds\n"
           "    tell application id \"" +
           std::string(qov::detector::kChromeBundle) +
           "\" to get {URL of every tab of every window, title of every tab of every window}\n"
           "end timeout";
}

namespace {

// The button belongs to a page titled `title`: it is the title alone or the title followed
// by indicator parts.
bool buttonOf(std::string_view button, std::string_view title) {
    if (button == title) return true;
    return button.size() >= title.size() + kSeparator.size() && button.starts_with(title) &&
           button.substr(title.size(), kSeparator.size()) == kSeparator;
}

std::vector<std::string_view> splitParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(kSeparator, from);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + kSeparator.size();
    }
}

bool allNumeric(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return false;
        const auto type = u_charType(c);
        if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER)
            return false;
    }
    return true;
}

// "High memory usage - 512 MB" at the end says nothing about capture.
bool memoryNote(std::string_view label, std::string_view amount) {
    constexpr std::string_view kMB = " MB";
    if (label != "High memory usage" || !amount.ends_with(kMB)) return false;
    const auto number = amount.substr(0, amount.size() - kMB.size());
    return !number.empty() && allNumeric(number);
}

const std::string* text(const host::AXValue& value) {
    return std::get_if<std::string>(&value);
}

}  // namespace

bool isMeetTab(const ChromeTab& tab) {
    auto url = qov::url::parse(tab.url);
    if (!url || !url->host || url->host->empty()) return false;
    return qov::ascii::lower(*url->host) == qov::kMeetHost;
}

qov::Reading<std::vector<std::string>> TabStripSearch::titles(
    const std::vector<host::Element>& windows, int nodeLimit, double timeLimit,
    const std::function<double()>& clock, const NodeReader& node, const ChildrenReader& children) {
    struct Entry {
        host::Element element;
        bool insideStrip;
    };
    const double walkStart = clock();
    std::vector<Entry> queue;
    for (auto w : windows) queue.push_back({w, false});
    std::vector<std::string> found;
    if (queue.empty()) return found;

    std::size_t visited = 0;
    while (true) {
        if (visited >= static_cast<std::size_t>(nodeLimit) || clock() >= walkStart + timeLimit) {
            return error_reading("tab strip read stopped after " + std::to_string(visited) +
                                 " nodes");
        }
        const Entry entry = queue[visited];
        ++visited;
        auto n = node(entry.element);
        if (!n) {
            // Outside the strip an unreadable element cannot hide a tab button.
            if (entry.insideStrip) return error_reading("tab strip read failed");
        } else if (n->role == "AXWebArea" || n->role == "AXMenuBar") {
            // Page content and menus hold no tab buttons.
        } else if (n->role == "AXRadioButton" && n->subrole == "AXTabButton") {
            if (!n->title) return error_reading("tab title read failed");
            found.push_back(*n->title);
        } else {
            const bool childInside = entry.insideStrip || n->role == "AXTabGroup";
            auto kids = children(entry.element);
            if (!kids) {
                if (childInside) return error_reading("tab strip read failed");
            } else {
                for (auto c : *kids) queue.push_back({c, childInside});
            }
        }
        if (visited == queue.size()) return found;
    }
}

std::optional<bool> tabRecording(std::string_view title, const std::vector<std::string>& allTitles,
                                 const std::vector<std::string>& buttonTitles) {
    if (title.empty()) return std::nullopt;
    const std::string* button = nullptr;
    for (const auto& b : buttonTitles) {
        if (!buttonOf(b, title)) continue;
        if (button) return std::nullopt;
        button = &b;
    }
    if (!button) return std::nullopt;
    // A title shared by two tabs, or one that prefixes another, makes the button ambiguous.
    int owners = 0;
    for (const auto& t : allTitles) {
        if (!t.empty() && buttonOf(*button, t)) ++owners;
    }
    if (owners != 1) return std::nullopt;
    if (*button == title) return false;

    auto parts = splitParts(std::string_view(*button).substr(title.size() + kSeparator.size()));
    if (parts.size() >= 2 && memoryNote(parts[parts.size() - 2], parts.back()))
        parts.resize(parts.size() - 2);

    static constexpr std::array<std::string_view, 5> kCapturing = {
        "Microphone recording", "Camera recording", "Camera and microphone recording",
        "Desktop content shared", "Tab being shared"};
    static constexpr std::array<std::string_view, 2> kNeutral = {"Audio playing",
                                                                 "High memory usage"};
    bool recording = false;
    for (auto part : parts) {
        if (std::find(kCapturing.begin(), kCapturing.end(), part) != kCapturing.end()) {
            recording = true;
        } else if (std::find(kNeutral.begin(), kNeutral.end(), part) == kNeutral.end()) {
            return std::nullopt;
        }
    }
    return recording;
}

std::vector<qov::MeetTab> meetTabCapture(const std::vector<ChromeTab>& tabs,
                                         const std::vector<std::string>& buttonTitles) {
    std::vector<std::string> allTitles;
    allTitles.reserve(tabs.size());
    for (const auto& t : tabs) allTitles.push_back(t.title);
    std::vector<qov::MeetTab> meet;
    for (const auto& t : tabs) {
        if (isMeetTab(t)) meet.push_back({t.url, tabRecording(t.title, allTitles, buttonTitles)});
    }
    return meet;
}

qov::Chrome DetectionCollector::chrome(const qov::Wanted& wanted) {
    auto emptyTabs = [&]() -> std::optional<qov::Reading<std::vector<qov::MeetTab>>> {
        if (!wanted.chromeTabs) return std::nullopt;
        return std::vector<qov::MeetTab>{};
    };
    std::vector<std::int32_t> pids;
    for (const auto& app : host_.apps.withBundleID(qov::detector::kChromeBundle)) {
        if (!app.terminated) pids.push_back(app.pid);
    }
    if (pids.empty()) {
        releaseChrome();
        return qov::Chrome{std::vector<std::string>{}, std::nullopt, std::nullopt, emptyTabs()};
    }
    auto tabs = chromeTabs();
    if (!tabs) {
        releaseChrome();
        std::optional<qov::Reading<std::vector<qov::MeetTab>>> meetTabs;
        if (wanted.chromeTabs) meetTabs = error_reading(tabs.error());
        return qov::Chrome{error_reading(tabs.error()), std::nullopt, std::nullopt,
                           std::move(meetTabs)};
    }
    std::vector<std::string> meetURLs;
    for (const auto& t : *tabs) {
        if (isMeetTab(t)) meetURLs.push_back(t.url);
    }
    if (meetURLs.empty()) {
        releaseChrome();
        return qov::Chrome{std::vector<std::string>{}, std::nullopt, std::nullopt, emptyTabs()};
    }
    qov::Chrome c{std::move(meetURLs), std::nullopt, std::nullopt, std::nullopt};
    if (wanted.chrome) {
        // The call may be in any instance: the first that shows the button answers, else the
        // first instance's answer stands.
        for (std::size_t i = 0; i < pids.size(); ++i) {
            auto [button, tabURL] = leaveCallButton(pids[i]);
            const bool found = button && *button;
            if (i == 0 || found) {
                c.leave_call_button = std::move(button);
                c.call_url = std::move(tabURL);
            }
            if (found) break;
        }
    }
    if (wanted.chromeTabs) c.meet_tabs = readMeetCapture(pids, *tabs);
    return c;
}

qov::Reading<std::vector<ChromeTab>> DetectionCollector::chromeTabs() {
    const std::int32_t permission =
        host_.browser.automationPermission(qov::detector::kChromeBundle);
    if (permission != 0) {
        return error_reading("Automation for Chrome not granted: OSStatus " +
                             std::to_string(permission));
    }
    if (!tabScriptMade_) {
        tabScriptMade_ = true;
        tabScript_ = host_.browser.compile(chromeTabScript());
    }
    if (!tabScript_) return error_reading("AppleScript: failed");
    auto answer = tabScript_->run();
    if (!answer) return error_reading("AppleScript: " + answer.error().message.value_or("failed"));
    if (!*answer) return error_reading("AppleScript: failed");
    const host::Descriptor& lists = **answer;
    if (!lists.isList || lists.items.size() != 2 || lists.items[0].missing ||
        lists.items[1].missing) {
        return error_reading("AppleScript returned no tab lists");
    }
    auto urls = strings(lists.items[0]);
    auto titles = strings(lists.items[1]);
    if (urls.size() != titles.size())
        return error_reading("AppleScript tab URLs and titles differ in count");
    std::vector<ChromeTab> tabs;
    tabs.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i)
        tabs.push_back({std::move(urls[i]), std::move(titles[i])});
    return tabs;
}

std::vector<std::string> DetectionCollector::strings(const host::Descriptor& d) {
    if (!d.isList) {
        if (d.text) return {*d.text};
        return {};
    }
    std::vector<std::string> out;
    for (const auto& item : d.items) {
        if (item.missing) continue;
        auto inner = strings(item);
        out.insert(out.end(), std::make_move_iterator(inner.begin()),
                   std::make_move_iterator(inner.end()));
    }
    return out;
}

std::pair<qov::Reading<bool>, std::optional<std::string>> DetectionCollector::leaveCallButton(
    std::int32_t pid) {
    if (!host_.ax.trusted()) return {error_reading("Accessibility not granted"), std::nullopt};
    const double start = clock();
    const host::Element app = host_.ax.application(pid);
    host_.ax.setTimeout(app, kChromeMessageTimeout);
    enableWebAccessibility(app, pid);

    // Each page's address is kept once: the thousands of elements below it name it by index.
    constexpr std::size_t kNoURL = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> urls;
    struct Entry {
        host::Element element;
        std::size_t tabURL;
    };
    static constexpr std::array<std::string_view, 5> kAttributes = {
        "AXRole", "AXTitle", "AXDescription", "AXChildren", "AXURL"};
    auto isLeaveCall = [](const host::AXValue& v) {
        const std::string* label = text(v);
        return label && (*label == "Leave call" || label->starts_with("Leave call ("));
    };

    std::vector<Entry> queue{{app, kNoURL}};
    std::size_t visited = 0;
    for (; visited < queue.size(); ++visited) {
        if (visited == kLeaveCallNodeLimit || clock() >= start + kLeaveCallTimeLimit) {
            return {error_reading("AX walk stopped after " + std::to_string(visited) + " nodes"),
                    std::nullopt};
        }
        const Entry entry = queue[visited];
        host_.ax.setTimeout(entry.element, kChromeMessageTimeout);
        auto values = host_.ax.copyMany(entry.element, kAttributes);
        if (!values || values->size() != kAttributes.size()) {
            if (visited == 0) {
                const std::int32_t code = values ? host::kAXSuccess : values.error();
                return {error_reading("AX read of Chrome failed: " + std::to_string(code)),
                        std::nullopt};
            }
            continue;
        }
        const auto& v = *values;
        std::size_t url = entry.tabURL;
        if (const std::string* role = text(v[0])) {
            if (*role == "AXMenuBar") continue;
            // The outermost web area is the tab's page; frames inside it keep the tab's URL.
            if (url == kNoURL && *role == "AXWebArea") {
                if (const auto* u = std::get_if<host::AXURL>(&v[4])) {
                    url = urls.size();
                    urls.push_back(u->absolute);
                }
            }
            if (*role == "AXButton" && (isLeaveCall(v[1]) || isLeaveCall(v[2]))) {
                if (url == kNoURL) return {true, std::nullopt};
                return {true, std::move(urls[url])};
            }
        }
        if (const auto* kids = std::get_if<std::vector<host::Element>>(&v[3])) {
            for (auto c : *kids) queue.push_back({c, url});
        }
    }
    return {false, std::nullopt};
}

void DetectionCollector::enableWebAccessibility(host::Element app, std::int32_t pid) {
    if (enhancedChromePID_ == pid) return;
    // An attribute someone else turned on is left alone, so only our own switch is undone.
    auto current = host_.ax.copy(app, "AXEnhancedUserInterface");
    if (!current) return;
    const bool* on = std::get_if<bool>(&*current);
    if (!on || *on) return;
    host_.ax.setBool(app, "AXEnhancedUserInterface", true);
    enhancedChromePID_ = pid;
}

void DetectionCollector::releaseChrome() {
    if (!enhancedChromePID_) return;
    // Cleared first so that a release that fails is not tried again.
    const std::int32_t pid = *std::exchange(enhancedChromePID_, std::nullopt);
    const host::Element app = host_.ax.application(pid);
    host_.ax.setTimeout(app, kChromeMessageTimeout);
    host_.ax.setBool(app, "AXEnhancedUserInterface", false);  // the browser may have quit meanwhile
}

qov::Reading<std::vector<qov::MeetTab>> DetectionCollector::readMeetCapture(
    const std::vector<std::int32_t>& pids, const std::vector<ChromeTab>& tabs) {
    if (!host_.ax.trusted()) return error_reading("Accessibility not granted");
    const double start = clock();
    // The windows of every instance that shows them; an instance without a tree has no tabs
    // in the list either.
    std::vector<host::Element> all;
    bool read = false;
    for (std::int32_t pid : pids) {
        const host::Element app = host_.ax.application(pid);
        host_.ax.setTimeout(app, kChromeMessageTimeout);
        auto windows = host_.ax.copy(app, "AXWindows");
        const auto* list = windows ? std::get_if<std::vector<host::Element>>(&*windows) : nullptr;
        if (!list) continue;
        read = true;
        all.insert(all.end(), list->begin(), list->end());
    }
    if (!read) return error_reading("AX read of Chrome's windows failed");
    auto titles = TabStripSearch::titles(
        all, kTabStripNodeLimit, kTabStripTimeLimit - (clock() - start), [this] { return clock(); },
        [this](host::Element e) { return tabStripNode(e); },
        [this](host::Element e) { return tabStripChildren(e); });
    if (!titles) return error_reading(titles.error());
    return meetTabCapture(tabs, *titles);
}

std::optional<TabStripNode> DetectionCollector::tabStripNode(host::Element element) {
    host_.ax.setTimeout(element, kChromeMessageTimeout);
    auto role = host_.ax.copy(element, "AXRole");
    const std::string* roleText = role ? text(*role) : nullptr;
    if (!roleText) return std::nullopt;
    if (*roleText != "AXRadioButton") return TabStripNode{*roleText, std::nullopt, std::nullopt};
    auto subrole = host_.ax.copy(element, "AXSubrole");
    if (!subrole) return std::nullopt;
    const std::string* subroleText = text(*subrole);
    if (!subroleText || *subroleText != "AXTabButton")
        return TabStripNode{*roleText, std::nullopt, std::nullopt};
    auto title = host_.ax.copy(element, "AXTitle");
    std::optional<std::string> titleText;
    if (title) {
        if (const std::string* t = text(*title)) titleText = *t;
    }
    return TabStripNode{*roleText, *subroleText, std::move(titleText)};
}

std::optional<std::vector<host::Element>> DetectionCollector::tabStripChildren(
    host::Element element) {
    // Uses the time-out the node read just set on this element.
    auto children = host_.ax.copy(element, "AXChildren");
    if (!children) {
        if (children.error() == host::kAXErrorNoValue ||
            children.error() == host::kAXErrorAttributeUnsupported) {
            return std::vector<host::Element>{};
        }
        return std::nullopt;
    }
    if (const auto* list = std::get_if<std::vector<host::Element>>(&*children)) return *list;
    return std::nullopt;
}

}  // namespace QovmarkMac
