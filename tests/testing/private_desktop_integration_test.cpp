// The private desktop starts the parts a test asks for and no others, keeps the session it runs in
// out, and leaves no process or file behind.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "testing/private_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::DesktopParts;
using qov::testing::PrivateDesktop;
using qov::testing::Screen;
using qov::testing::Sound;

// The screen's size, or none when the display does not answer.
std::optional<std::pair<int, int>> screenSize(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<std::pair<int, int>> size;
    if (!xcb_connection_has_error(c)) {
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        size = {screen->width_in_pixels, screen->height_in_pixels};
    }
    xcb_disconnect(c);
    return size;
}

// The bus daemon answers a call on the address.
bool busAnswers(const std::string& address) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* id = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return id != nullptr;
}

// The sound server's default source, as a client sees it.
std::string defaultSource(const PrivateDesktop& desktop) {
    const auto out = desktop.folder() / "pactl.txt";
    auto ran = qov::testing::run({"pactl", "-s", desktop.soundServer(), "get-default-source"},
                                 desktop.environment(), out);
    if (!ran || *ran != 0) return "pactl failed";
    std::string text = qov::testing::read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every process whose environment holds `entry`: what the desktop started, and what those started.
std::vector<std::string> processesWith(const std::string& entry) {
    std::vector<std::string> found;
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string name = p.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(p.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        if (env.find(std::string(1, '\0') + entry + '\0') != std::string::npos ||
            env.starts_with(entry + '\0')) {
            std::ifstream command(p.path() / "comm");
            std::string comm;
            std::getline(command, comm);
            found.push_back(name + " " + comm);
        }
    }
    return found;
}

bool has(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name + "="); });
}

std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env)
        if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return {};
}

struct Case {
    const char* name;
    DesktopParts parts;
    std::optional<std::pair<int, int>> screen;
    bool bus;
    bool accessibility;
    std::string source;  // the default microphone; empty: no sound server
};

TEST(PrivateDesktop, StartsWhatIsAskedForAndLeavesNothingBehind) {
    // A session of our own that none of the desktops may reach.
    setenv("DISPLAY", ":4242", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qov/bus", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/qov/pulse", 1);
    const Case cases[] = {
        {"screen", {.screen = Screen{320, 240}}, std::pair{320, 240}, false, false, ""},
        {"bus", {.bus = true}, std::nullopt, true, false, ""},
        {"two tones", {.sound = Sound::twoTones}, std::nullopt, false, false, "mic.monitor"},
        {"whole", qov::testing::kWholeDesktop, std::pair{1280, 800}, true, true, "microphone"},
        // The sound server asks for a session bus; on a display, D-Bus would start one.
        {"screen and sound",
         {.screen = Screen{320, 240}, .sound = Sound::silent},
         std::pair{320, 240},
         false,
         false,
         "microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder;
        {
            auto started = PrivateDesktop::start(c.parts);
            ASSERT_TRUE(started) << started.error();
            const auto& desktop = **started;
            folder = desktop.folder();
            const auto env = desktop.environment();

            EXPECT_EQ(desktop.display().empty() ? std::nullopt : screenSize(desktop.display()),
                      c.screen);
            EXPECT_EQ(has(env, "DISPLAY"), c.screen.has_value());
            EXPECT_EQ(!desktop.busAddress().empty() && busAnswers(desktop.busAddress()), c.bus);
            // Without a bus of its own, an address that answers nothing, so that no client starts
            // one on the desktop's display.
            EXPECT_EQ(busAnswers(valueOf(env, "DBUS_SESSION_BUS_ADDRESS")), c.bus);
            if (c.accessibility) {
                EXPECT_EQ(desktop.accessibilityEnabled(), false);
            }
            EXPECT_EQ(desktop.soundServer().empty() ? "" : defaultSource(desktop), c.source);
            EXPECT_EQ(has(env, "PULSE_SERVER"), !c.source.empty());
            EXPECT_TRUE(std::find(env.begin(), env.end(), "HOME=" + (folder / "home").string()) !=
                        env.end());
            EXPECT_FALSE(processesWith("HOME=" + (folder / "home").string()).empty());
        }
        EXPECT_FALSE(fs::exists(folder));
        // Stopped processes may take a moment to go from the process table.
        std::vector<std::string> left;
        EXPECT_TRUE(qov::testing::waitFor(
            [&] { return (left = processesWith("HOME=" + (folder / "home").string())).empty(); },
            10s))
            << testing::PrintToString(left);
    }
}

// A daemon that left its parent, as D-Bus's autolaunch does, started inside the desktop: the
// desktop's end names it, ends it and fails the test that left it.
TEST(PrivateDesktop, EndsWhatWasLeftRunningInsideItAndFailsTheTestThatLeftIt) {
    const auto leaveDaemon = [](const PrivateDesktop& desktop) {
        const auto home = "HOME=" + (desktop.folder() / "home").string();
        auto ran = qov::testing::run({"setsid", "--fork", "sleep", "600"}, desktop.environment());
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_EQ(*ran, 0);
        ASSERT_TRUE(qov::testing::waitFor([&] { return !processesWith(home).empty(); }));
    };

    auto started = PrivateDesktop::start({.bus = true});
    ASSERT_TRUE(started) << started.error();
    const auto home = "HOME=" + ((*started)->folder() / "home").string();
    leaveDaemon(**started);
    const auto ended = (*started)->stopAndEndStrays();
    ASSERT_EQ(ended.size(), 1u) << testing::PrintToString(ended);
    EXPECT_THAT(ended[0], testing::HasSubstr("sleep 600"));
    EXPECT_TRUE(qov::testing::waitFor([&] { return processesWith(home).empty(); }))
        << testing::PrintToString(processesWith(home));

    auto again = PrivateDesktop::start({});
    ASSERT_TRUE(again) << again.error();
    leaveDaemon(**again);
    EXPECT_NONFATAL_FAILURE(again->reset(), "sleep 600");
}

TEST(PrivateDesktop, RefusesPartsWithoutWhatTheyRunOn) {
    const DesktopParts refused[] = {{.windowManager = true}, {.accessibility = true}};
    for (const auto& parts : refused) {
        auto started = PrivateDesktop::start(parts);
        EXPECT_FALSE(started);
    }
}

}  // namespace
