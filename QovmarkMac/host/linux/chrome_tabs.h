#pragma once
// The browser's tab list. Chrome and Chromium on Linux take no scripts, so the one question
// the browser probe asks, the address and title of every tab of every window, is answered
// from the browser's accessibility tree: each window's tab strip gives the tab titles, and
// the page it shows gives the active tab's address and title. A tab that is not shown keeps
// what it showed when it was last active; a window without a tab strip is one tab of its
// page, or of its title. Every running instance is read (each profile runs its own, native
// Wayland or X11 alike); without any instance's tree the permission is refused.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QovmarkMac/host/apps.h"
#include "QovmarkMac/host/linux/atspi_accessibility.h"
#include "QovmarkMac/host/tabs.h"

namespace QovmarkMac::host {

// What a browser window shows of its tabs.
struct BrowserWindow {
    std::string title;
    struct Tab {
        std::string key;  // the same tab keeps it while it lives
        std::string title;
        bool selected = false;
    };
    std::vector<Tab> tabs;
    std::optional<std::string> url;        // of the page shown
    std::optional<std::string> pageTitle;  // of the page shown
};

// Pairs every tab with an address and a title, window by window, and keeps what each active
// tab showed for when it is in the background.
class TabMemory {
  public:
    // The answer of the tab question: a list of each window's addresses and a list of each
    // window's titles.
    Descriptor answer(const std::vector<BrowserWindow>& windows);

  private:
    struct Shown {
        std::string url;
        std::string title;
    };
    std::map<std::string, Shown> shown_;
};

class ChromeTabs final : public Browser {
  public:
    // `bundleID` is the browser's application identifier, as the table gives it to both
    // Chrome and Chromium.
    ChromeTabs(RunningApps& apps, AtspiAccessibility& ax, std::string bundleID)
        : apps_(apps), ax_(ax), bundleID_(std::move(bundleID)) {}

    std::int32_t automationPermission(std::string_view bundle_id) override;
    std::unique_ptr<Script> compile(std::string_view source) override;

    std::expected<std::optional<Descriptor>, ScriptFailure> readTabs();

  private:
    // The running instances: each profile folder runs its own.
    std::vector<std::int32_t> browserPIDs(std::string_view bundleID);
    std::expected<BrowserWindow, std::string> readWindow(
        Element window, int& nodesLeft, std::chrono::steady_clock::time_point deadline);

    RunningApps& apps_;
    AtspiAccessibility& ax_;
    std::string bundleID_;
    TabMemory memory_;
};

}  // namespace QovmarkMac::host
