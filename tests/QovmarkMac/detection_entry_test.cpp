/*
 * Tests the detection entry points against a scripted desktop world. detection_snapshot takes four
 * requests and answers JSON, and it turns on per-app accessibility switches that detection_release
 * turns back off. The world is one static object. resetWorld rebuilds it and hands it to
 * useDetectionHost before each test, so every test starts with the same two apps and both switches
 * off. The tests cover an empty and a full snapshot, release being repeatable, release after
 * failures, and the process dying when either entry is called off the main thread.
 */
#include "QovmarkMac/detection_entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/thread.h"
#include "testing/world_detection.h"

namespace {

using qov::testing::DetectionWorld;
namespace ax = qov::testing::ax;

// The entry points keep one collector for the process, so the world outlives every test.
DetectionWorld& world() {
    static DetectionWorld w;
    return w;
}

// Chrome (pid 10) in a Meet call and Slack (pid 20) in a huddle, switches off.
void resetWorld() {
    DetectionWorld& w = world();
    // Assigning a fresh world clears writes, flags and hooks such as beforeMessage left by an
    // earlier test, while the static object itself stays in place.
    w = DetectionWorld{};
    w.apps = {{10, "com.google.Chrome"}, {20, "com.tinyspeck.slackmacgap"}};
    w.chromeWindows = {{{"https://meet.google.com/abc-defg-hij", "Meet"}}};
    auto chrome = ax::app({ax::window(
        {ax::webArea("https://meet.google.com/abc-defg-hij", {ax::button("Leave call")})})});
    chrome.flags["AXEnhancedUserInterface"] = false;
    w.axApps[10] = chrome;
    auto slack = ax::app({ax::window({ax::button("Leave huddle")})});
    slack.flags["AXManualAccessibility"] = false;
    w.axApps[20] = slack;
    QovmarkMac::useDetectionHost(w.detectionHost());
}

TEST(DetectionEntry, SnapshotAndRelease) {
    resetWorld();
    // With all four requests false only the audio section comes back and nothing is written, so
    // the releases that follow have no switch to undo.
    EXPECT_EQ(QovmarkMac::detection_snapshot(false, false, false, false), R"({"audio":{"ok":[]}})");
    QovmarkMac::detection_release();
    // A second release with nothing on must also stay a no-op.
    QovmarkMac::detection_release();
    EXPECT_TRUE(world().writes.empty());

    // The second and fourth requests produce the chrome and slack sections, and asking for them
    // turns on each app's switch, as the checks below show.
    auto text = QovmarkMac::detection_snapshot(false, true, false, true);
    EXPECT_EQ(
        text,
        R"({"audio":{"ok":[]},"chrome":{"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},)"
        R"("meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij"]}},"slack":{"leave_huddle_button":{"ok":true}}})");
    EXPECT_EQ(world().flag(10, "AXEnhancedUserInterface"), true);
    EXPECT_EQ(world().flag(20, "AXManualAccessibility"), true);
    QovmarkMac::detection_release();
    EXPECT_EQ(world().flag(10, "AXEnhancedUserInterface"), false);
    EXPECT_EQ(world().flag(20, "AXManualAccessibility"), false);
    // Once both switches are off, another release must add no writes at all.
    const auto writes = world().writes.size();
    QovmarkMac::detection_release();
    EXPECT_EQ(world().writes.size(), writes);
}

TEST(DetectionEntry, FailedSnapshotStillReleasesEverySwitch) {
    resetWorld();
    // The fault comes after both switches were turned on.
    world().beforeMessage = [](std::string_view attribute) {
        if (attribute == "AXWindows") throw std::runtime_error("host fault");
    };
    // A failed snapshot answers an empty string, and the switches it had already turned on are off
    // again before it returns.
    EXPECT_EQ(QovmarkMac::detection_snapshot(false, true, false, true), "");
    EXPECT_EQ(world().flag(10, "AXEnhancedUserInterface"), false);
    EXPECT_EQ(world().flag(20, "AXManualAccessibility"), false);

    // A fault inside the first release does not keep the second switch on.
    world().beforeMessage = nullptr;
    QovmarkMac::detection_snapshot(false, true, false, true);
    world().beforeMessage = [](std::string_view attribute) {
        // The fault now hits the chrome switch write during release, so this checks that the slack
        // switch is still turned off after it.
        if (attribute == "AXEnhancedUserInterface") throw std::runtime_error("host fault");
    };
    QovmarkMac::detection_release();
    EXPECT_EQ(world().flag(20, "AXManualAccessibility"), false);
    world().beforeMessage = nullptr;
}

TEST(DetectionEntryDeathTest, OffTheMainThreadStopsTheProcess) {
    // The threadsafe style re-runs the test binary for each death check, because forking a process
    // that already has threads can deadlock the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    resetWorld();
    EXPECT_DEATH(
        {
            std::thread t = qov::start_thread_or_throw(
                "qov-test", [] { QovmarkMac::detection_snapshot(false, false, false, false); });
            t.join();
        },
        "off the main thread");
    EXPECT_DEATH(
        {
            std::thread t =
                qov::start_thread_or_throw("qov-test", [] { QovmarkMac::detection_release(); });
            t.join();
        },
        "off the main thread");
}

}  // namespace
