#pragma once
// The native side of meeting detection: runs the wanted probes, always the audio probe, and
// writes one detection snapshot. It also owns the accessibility switches that the browser
// and Slack probes turn on inside those applications, and turns them off again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QovmarkMac/host/accessibility.h"
#include "QovmarkMac/host/apps.h"
#include "QovmarkMac/host/audio_users.h"
#include "QovmarkMac/host/tabs.h"
#include "QovmarkMac/host/windows.h"
#include "QovmarkMac/probe_chrome.h"
#include "QovmarkMac/probe_slack.h"
#include "detection/snapshot.h"

namespace QovmarkMac {

inline constexpr const char* kZoomAppName = "zoom.us";

// The operating-system facilities the probes read.
struct DetectionHost {
    host::RunningApps& apps;
    host::ProcessTable& processes;
    host::Windows& windows;
    host::AudioUsers& audio;
    host::Accessibility& ax;
    host::Browser& browser;
    host::Uptime& uptime;
};

class DetectionCollector {
  public:
    explicit DetectionCollector(DetectionHost host);

    std::string snapshotJSON(const qov::Wanted& wanted);
    qov::Snapshot snapshot(const qov::Wanted& wanted);
    // Turns off every switch still on; nothing when none is.
    void release();

    qov::Reading<std::vector<qov::AudioProcess>> audioProcesses();
    qov::Reading<std::optional<std::string>> bundleID(std::uint32_t object);
    std::optional<std::string> owningApp(std::int32_t pid);
    qov::Reading<bool> zoomMeetingWindow();
    qov::Reading<bool> cptHostRunning();

    qov::Chrome chrome(const qov::Wanted& wanted);
    qov::Reading<std::vector<ChromeTab>> chromeTabs();
    static std::vector<std::string> strings(const host::Descriptor& descriptor);
    std::pair<qov::Reading<bool>, std::optional<std::string>> leaveCallButton(std::int32_t pid);
    void enableWebAccessibility(host::Element app, std::int32_t pid);
    // Every running instance of the browser, in the order listed: on Linux several instances
    // (each with its own profile) may run side by side, and a call may be in any of them.
    qov::Reading<std::vector<qov::MeetTab>> readMeetCapture(const std::vector<std::int32_t>& pids,
                                                            const std::vector<ChromeTab>& tabs);
    std::optional<TabStripNode> tabStripNode(host::Element element);
    std::optional<std::vector<host::Element>> tabStripChildren(host::Element element);
    void releaseChrome();

    // The browser process on which this program switched enhanced accessibility on.
    const std::optional<std::int32_t>& enhancedChromePID() const { return enhancedChromePID_; }
    SlackHuddle& slack() { return slack_; }

  private:
    double clock() { return host_.uptime.seconds(); }

    DetectionHost host_;
    std::optional<std::int32_t> enhancedChromePID_;
    bool tabScriptMade_ = false;
    std::unique_ptr<host::Script> tabScript_;
    SlackHuddle slack_;
};

}  // namespace QovmarkMac
