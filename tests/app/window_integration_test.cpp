// The real program's window on a private X11 desktop as its user meets it: where no tray shows
// the program, every start opens the window, on screen and focused, a second launch raises it over
// another program's window, its keys reach the menu and Quit, and a page whose web process was
// killed draws itself again; beside an XEmbed tray the program starts in the tray with no toolkit
// critical, a second launch's startup id reaches the window, and Ctrl+W closes it and leaves none
// of its objects behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/gnome_session.h"
#include "testing/program_fixture.h"
#include "testing/wait.h"
#include "testing/x_session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using qov::testing::read_file;

// What the window manager says of the top-level windows, read over X.
class WindowManagerView {
  public:
    explicit WindowManagerView(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~WindowManagerView() { xcb_disconnect(c_); }
    WindowManagerView(const WindowManagerView&) = delete;
    WindowManagerView& operator=(const WindowManagerView&) = delete;

    // The titles of the managed windows, bottom first, as the window manager stacks them.
    std::vector<std::string> stacking() {
        std::vector<std::string> titles;
        for (const xcb_window_t w : values(root(), atom("_NET_CLIENT_LIST_STACKING")))
            titles.push_back(title(w));
        return titles;
    }

    // The states of the managed window of that title: the ICCCM one ("Normal", "Iconic",
    // "Withdrawn"), then the window manager's (_NET_WM_STATE_HIDDEN...), space-separated with a
    // space at each end.
    std::string states(const std::string& wanted) {
        for (const xcb_window_t w : values(root(), atom("_NET_CLIENT_LIST_STACKING"))) {
            if (title(w) != wanted) continue;
            const auto icccm = values(w, atom("WM_STATE"));
            std::string out = " ";
            if (!icccm.empty())
                out += icccm[0] == 1 ? "Normal " : icccm[0] == 3 ? "Iconic " : "Withdrawn ";
            for (const xcb_atom_t a : values(w, atom("_NET_WM_STATE"))) out += name(a) + " ";
            return out;
        }
        return "";
    }

  private:
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    std::string name(xcb_atom_t a) {
        auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
        std::string out =
            reply ? std::string(xcb_get_atom_name_name(reply),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)))
                  : "";
        std::free(reply);
        return out;
    }

    // A property of 32-bit values, of any type.
    std::vector<std::uint32_t> values(xcb_window_t w, xcb_atom_t property) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        std::vector<std::uint32_t> out;
        if (reply && reply->format == 32) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    // The window's title: the desktop's UTF-8 one, else the ICCCM one (Xt programs set only that).
    std::string title(xcb_window_t w) {
        for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
            auto* reply = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr);
            std::string text;
            if (reply)
                text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
            if (!text.empty()) return text;
        }
        return "";
    }

    xcb_connection_t* c_;
};

std::string joined(const std::vector<std::string>& titles) {
    std::string out;
    for (const auto& t : titles) out += "\"" + t + "\" ";
    return out;
}
using qov::testing::program_fixture::Program;

class Window : public Program {
  protected:
    // How many times the log holds `line`.
    std::size_t logged(const std::string& line) {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

    // The page's web process (not the network one) that the program started.
    std::optional<pid_t> web_process(pid_t parent) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
            if (ppid == parent && state != 'Z' &&
                read_file(entry.path() / "comm").starts_with("WebKitWebProces"))
                return static_cast<pid_t>(std::stoi(name));
        }
        return std::nullopt;
    }

    bool focused() {
        return qov::testing::focusedWindowTitle(desktop_->display()) ==
               std::optional<std::string>("Qovmark");
    }

    std::string tree(pid_t pid) { return qov::testing::accessibleTree(pid); }

    // The program's windows named "Qovmark" (the main one, the tray icon's, GDK's leader), with
    // their widths.
    std::vector<std::pair<std::string, int>> named_windows() {
        std::vector<std::pair<std::string, int>> found;
        const auto out = desktop_->folder() / "tree.txt";
        auto ran =
            qov::testing::run({"xwininfo", "-display", desktop_->display(), "-root", "-tree"},
                              desktop_->environment(), out);
        if (!ran || *ran != 0) return found;
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);) {
            const auto named = line.find(" \"Qovmark\": ");
            const auto close = line.find(")  ", named);
            const auto id = line.find("0x");
            if (named == std::string::npos || close == std::string::npos || id > named) continue;
            int width = 0;
            if (std::sscanf(line.c_str() + close + 3, "%d", &width) == 1)
                found.emplace_back(line.substr(id, named - id), width);
        }
        return found;
    }

    // Whether the main window, the one at least as wide as its least width, is viewable.
    bool main_window_shown() {
        for (const auto& [id, width] : named_windows()) {
            if (width < 800) continue;
            const auto out = desktop_->folder() / "xwininfo.txt";
            auto ran = qov::testing::run({"xwininfo", "-display", desktop_->display(), "-id", id},
                                         desktop_->environment(), out);
            if (ran && *ran == 0 && read_file(out).find("IsViewable") != std::string::npos)
                return true;
        }
        return false;
    }
};

// Set up is done, and no tray of any kind runs: the window is the only place the program shows.
TEST_F(Window, WithoutATrayEachStartShowsTheWindowWhoseKeysReachTheMenuAndQuit) {
    watcher_.reset();
    complete_setup();
    desktop_->useInThisProcess();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 60s)) << output("first");
    EXPECT_EQ(logged("no system tray shows the program; opening its window"), 1u) << log();
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return logged("window painted since_open_ms=") == 1; }, 60s))
        << log();

    // The page's web process ends as a crash ends it: the window loads the page again, says why
    // in the log, and draws it.
    const auto web = web_process(app.pid());
    ASSERT_TRUE(web);
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            return logged(
                       "the page's web process ended; loading the page again "
                       "reason=\"crashed\"") == 1;
        },
        30s))
        << log();
    EXPECT_TRUE(
        qov::testing::waitFor([&] { return logged("window painted since_open_ms=") == 2; }, 60s))
        << log();
    EXPECT_TRUE(qov::testing::waitFor([&] { return screen_colours() > 100; }, 30s));

    // It opened as a window on screen, not an icon, and has the focus.
    WindowManagerView manager(desktop_->display());
    const std::string states = manager.states("Qovmark");
    EXPECT_NE(states.find(" Normal "), std::string::npos) << states;
    EXPECT_EQ(states.find("_NET_WM_STATE_HIDDEN"), std::string::npos) << states;
    ASSERT_TRUE(qov::testing::waitFor([&] { return focused(); }, 30s))
        << qov::testing::focusedWindowTitle(desktop_->display()).value_or("no focus");

    // Another program's window comes over it; a second launch raises the window above that one
    // and gives it the focus.
    auto cover =
        qov::testing::Child::spawn({"xlogo", "-geometry", "1280x800+0+0"}, desktop_->environment(),
                                   {}, desktop_->folder() / "xlogo.out");
    ASSERT_TRUE(cover) << cover.error();
    auto top = [&] {
        const auto titles = manager.stacking();
        return titles.empty() ? std::string() : titles.back();
    };
    ASSERT_TRUE(qov::testing::waitFor([&] { return top() == "xlogo" && !focused(); }, 30s))
        << joined(manager.stacking());
    auto second = launch("second");
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << output("second");
    EXPECT_TRUE(qov::testing::waitFor([&] { return top() == "Qovmark"; }, 30s))
        << joined(manager.stacking());
    cover->stop();

    // F10 opens the title bar's menu, which holds Quit; Ctrl+Q quits as that Quit does.
    ASSERT_TRUE(qov::testing::waitFor([&] { return focused(); }, 30s))
        << qov::testing::focusedWindowTitle(desktop_->display()).value_or("no focus");
    EXPECT_EQ(tree(app.pid()).find("Quit"), std::string::npos) << tree(app.pid());
    ASSERT_TRUE(qov::testing::pressKeys(desktop_->display(), {"F10"}));
    EXPECT_TRUE(qov::testing::waitFor(
        [&] { return tree(app.pid()).find("Quit") != std::string::npos; }, 30s))
        << tree(app.pid());
    ASSERT_TRUE(qov::testing::pressKeys(desktop_->display(), {"Escape"}));
    ASSERT_TRUE(qov::testing::waitFor([&] { return focused(); }, 30s));
    ASSERT_TRUE(qov::testing::pressKeys(desktop_->display(), {"Control_L", "q"}));
    EXPECT_EQ(app.wait(30s), std::optional<int>(0)) << output("first");
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");
}

// An XEmbed tray (trayer, as an X11 desktop's panel) shows the menu-bar item's fallback icon.
TEST_F(Window, BesideAnXEmbedTrayTheProgramStartsInTheTrayAndASecondLaunchFocusesItsWindow) {
    watcher_.reset();
    complete_setup();
    auto tray = qov::testing::Child::spawn(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        desktop_->environment(), {}, desktop_->folder() / "trayer.out");
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return qov::testing::systemTrayRuns(desktop_->display()); }, 30s))
        << read_file(desktop_->folder() / "trayer.out");

    // A toolkit critical ends the program (launch makes them fatal).
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos || !app.running(); },
        60s))
        << output("first");
    ASSERT_TRUE(app.running()) << output("first");

    // The launcher's startup id, with the time of the user's launch, reaches the window, which
    // then has the focus.
    const std::string id = "qov-launcher-1_TIME4242";
    auto second = launch("second", "DESKTOP_STARTUP_ID=" + id);
    // It hands the launch to the first and ends; the limit guards a hang only, since a loaded
    // machine takes more than ten seconds to start a sanitized GTK program at all.
    EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << output("second");
    ASSERT_TRUE(qov::testing::waitFor([&] { return main_window_shown(); }, 60s)) << output("first");
    EXPECT_EQ(logged("the window takes the launch's activation token=\"" + id + "\""), 1u) << log();
    EXPECT_EQ(logged("no system tray shows the program"), 0u) << log();

    // Ctrl+W closes the window; the program stays in the tray, and nothing keeps the window's
    // engine objects, at each opening.
    ASSERT_TRUE(qov::testing::waitFor([&] { return focused(); }, 30s));
    ASSERT_TRUE(qov::testing::pressKeys(desktop_->display(), {"Control_L", "w"}));
    EXPECT_TRUE(qov::testing::waitFor([&] { return !main_window_shown(); }, 30s));
    EXPECT_TRUE(app.running()) << output("first");
    EXPECT_TRUE(qov::testing::waitFor([&] { return logged("window released") == 1; }, 30s))
        << log();
    const auto painted = logged("window painted since_open_ms=");
    auto third = launch("third", "DESKTOP_STARTUP_ID=qov-launcher-2_TIME4343");
    EXPECT_EQ(third.wait(10s), std::optional<int>(0)) << output("third");
    ASSERT_TRUE(qov::testing::waitFor([&] { return main_window_shown(); }, 60s)) << output("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return logged("window painted since_open_ms=") == painted + 1; }, 60s))
        << log();
    ASSERT_TRUE(qov::testing::waitFor([&] { return focused(); }, 30s));
    ASSERT_TRUE(qov::testing::pressKeys(desktop_->display(), {"Control_L", "w"}));
    EXPECT_TRUE(qov::testing::waitFor([&] { return !main_window_shown(); }, 30s));
    EXPECT_TRUE(qov::testing::waitFor([&] { return logged("window released") == 2; }, 30s))
        << log();

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << output("first");
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");
}

}  // namespace
