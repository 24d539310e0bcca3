// The accessibility switch against the real bus launcher, started by a private session bus with
// a temporary home.
#include <gtest/gtest.h>

#include "QovmarkMac/host/linux/accessibility_bus.h"
#include "testing/private_desktop.h"

namespace {

TEST(AccessibilityBus, ReadsAndSwitchesTheLaunchersEnabledState) {
    auto desktop = qov::testing::PrivateDesktop::start({.bus = true});
    ASSERT_TRUE(desktop) << desktop.error();
    // The bus starts the launcher when it is first asked.
    QovmarkMac::host::AccessibilityBus a11y((*desktop)->busAddress());
    ASSERT_TRUE(qov::testing::waitFor([&] { return a11y.enabled().has_value(); }));
    EXPECT_EQ(a11y.enabled(), false);
    EXPECT_TRUE(a11y.enable());
    EXPECT_EQ(a11y.enabled(), true);
}

}  // namespace
