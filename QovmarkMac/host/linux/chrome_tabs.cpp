#include "QovmarkMac/host/linux/chrome_tabs.h"

#include <atspi/atspi-constants.h>

#include <array>
#include <set>

namespace QovmarkMac::host {
namespace {

// The browser answers "not allowed" the way the scripting layer does when it refuses a
// program, and "no such program" when the browser does not run.
constexpr std::int32_t kNotPermitted = -1743;
constexpr std::int32_t kNotRunning = -600;

// The budget of the script this stands in for ("with timeout of 2 seconds"), and the
// tab-strip walk's node budget.
constexpr auto kTimeLimit = std::chrono::seconds(2);
constexpr int kNodeLimit = 3000;
constexpr double kMessageTimeout = 0.25;

constexpr std::array<std::string_view, 2> kTitleSuffixes = {" - Google Chrome", " - Chromium"};

std::string pageOfWindowTitle(std::string title) {
    for (auto suffix : kTitleSuffixes) {
        if (title.ends_with(suffix)) {
            title.resize(title.size() - suffix.size());
            break;
        }
    }
    return title;
}

Descriptor text(std::string s) {
    return Descriptor{false, std::move(s), {}, false};
}

Descriptor list(std::vector<Descriptor> items) {
    return Descriptor{true, std::nullopt, std::move(items), false};
}

class TabScript final : public Script {
  public:
    explicit TabScript(ChromeTabs& tabs) : tabs_(tabs) {}
    std::expected<std::optional<Descriptor>, ScriptFailure> run() override {
        return tabs_.readTabs();
    }

  private:
    ChromeTabs& tabs_;
};

}  // namespace

Descriptor TabMemory::answer(const std::vector<BrowserWindow>& windows) {
    std::vector<Descriptor> urls, titles;
    std::set<std::string> seen;
    for (const auto& w : windows) {
        std::vector<Descriptor> windowURLs, windowTitles;
        if (w.tabs.empty()) {
            // Popups and installed web apps have no tab strip: the page is the tab.
            if (w.title.empty() && !w.url) continue;
            windowURLs.push_back(text(w.url.value_or("")));
            windowTitles.push_back(text(w.pageTitle.value_or(pageOfWindowTitle(w.title))));
        }
        for (const auto& tab : w.tabs) {
            seen.insert(tab.key);
            Shown now{"", tab.title};
            if (tab.selected && w.url) {
                now = Shown{*w.url, w.pageTitle.value_or(tab.title)};
                shown_[tab.key] = now;
            } else if (auto s = shown_.find(tab.key); s != shown_.end()) {
                now = s->second;
            }
            windowURLs.push_back(text(now.url));
            windowTitles.push_back(text(now.title));
        }
        urls.push_back(list(std::move(windowURLs)));
        titles.push_back(list(std::move(windowTitles)));
    }
    std::erase_if(shown_, [&](const auto& s) { return !seen.contains(s.first); });
    return list({list(std::move(urls)), list(std::move(titles))});
}

std::vector<std::int32_t> ChromeTabs::browserPIDs(std::string_view bundleID) {
    std::vector<std::int32_t> pids;
    for (const auto& app : apps_.withBundleID(bundleID)) {
        if (!app.terminated) pids.push_back(app.pid);
    }
    return pids;
}

std::int32_t ChromeTabs::automationPermission(std::string_view bundle_id) {
    const auto pids = browserPIDs(bundle_id);
    if (pids.empty()) return kNotRunning;
    // A browser started while the desktop's accessibility was off exposes no tree; the tabs
    // of the instances that do are read.
    for (std::int32_t pid : pids) {
        if (ax_.hasApplication(pid)) return 0;
    }
    return kNotPermitted;
}

std::unique_ptr<Script> ChromeTabs::compile(std::string_view) {
    return std::make_unique<TabScript>(*this);
}

std::expected<BrowserWindow, std::string> ChromeTabs::readWindow(
    Element window, int& nodesLeft, std::chrono::steady_clock::time_point deadline) {
    BrowserWindow w;
    std::vector<Element> queue{window};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        if (nodesLeft-- <= 0 || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("the tab list read stopped after its budget");
        const Element e = queue[next];
        ax_.setTimeout(e, kMessageTimeout);
        auto n = ax_.node(e);
        if (!n) {
            if (next == 0) return std::unexpected("a browser window cannot be read");
            continue;
        }
        if (next == 0) w.title = n->name;
        switch (n->role) {
            case ATSPI_ROLE_DOCUMENT_WEB:
                // The outermost page is the active tab's; frames inside it are not walked.
                if (!w.url && !w.pageTitle) {
                    auto url = ax_.documentURL(e);
                    if (url) w.url = *url;
                    if (!n->name.empty()) w.pageTitle = n->name;
                }
                continue;
            case ATSPI_ROLE_MENU_BAR:
                continue;
            case ATSPI_ROLE_PAGE_TAB:
                w.tabs.push_back(
                    {ax_.path(e), n->name, (n->states >> ATSPI_STATE_SELECTED & 1) != 0});
                continue;
            default:
                break;
        }
        for (Element child : ax_.children(e, *n)) queue.push_back(child);
    }
    return w;
}

std::expected<std::optional<Descriptor>, ScriptFailure> ChromeTabs::readTabs() {
    const auto pids = browserPIDs(bundleID_);
    if (pids.empty()) return std::unexpected(ScriptFailure{"the browser is not running"});
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    // Every instance, each with its own profile, in the order listed; one without a tree
    // shows no tabs, and only when none can be read is that a failure.
    std::vector<BrowserWindow> read;
    int nodesLeft = kNodeLimit;
    std::optional<std::string> failure;
    bool anyRead = false;
    for (std::int32_t pid : pids) {
        const Element app = ax_.application(pid);
        ax_.setTimeout(app, kMessageTimeout);
        auto windows = ax_.copy(app, "AXWindows");
        const auto* list = windows ? std::get_if<std::vector<Element>>(&*windows) : nullptr;
        if (!list) {
            if (!failure) {
                failure = windows ? "the browser's windows cannot be read"
                                  : "the browser's windows cannot be read: " +
                                        std::to_string(windows.error());
            }
            continue;
        }
        anyRead = true;
        for (Element w : *list) {
            auto window = readWindow(w, nodesLeft, deadline);
            if (!window) {
                if (nodesLeft <= 0 || std::chrono::steady_clock::now() >= deadline)
                    return std::unexpected(ScriptFailure{window.error()});
                continue;  // a window that closed meanwhile
            }
            read.push_back(std::move(*window));
        }
    }
    if (!anyRead) return std::unexpected(ScriptFailure{*failure});
    return memory_.answer(read);
}

}  // namespace QovmarkMac::host
