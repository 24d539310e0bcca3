// The real program on a private desktop (Xvfb, window manager, D-Bus session, accessibility bus,
// sound server) with a temporary home: the first run's window, the menu-bar item, the exit on
// SIGTERM, the second launch, and the window closed and opened again.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/folders.h"
#include "bridge/macos.h"
#include "bridge/native.h"
#include "core/meeting.h"
#include "pipeline/pipeline.h"
#include "store/store.h"
#include "testing/child_process.h"
#include "testing/dbus_property.h"
#include "testing/engine_support.h"
#include "testing/gnome_session.h"
#include "testing/private_desktop.h"
#include "testing/program_fixture.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"
#include "testing/wait.h"
#include "testing/zoom_window.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GLib is built without frame pointers, so the fast unwinder stops at g_malloc and a leak of
// libatspi's (suppressed by the tests' list) would show with no caller to match; unwind fully.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace {

using qov::testing::read_file;
using qov::testing::program_fixture::close_window;
using qov::testing::program_fixture::Program;

// The program's page as the accessibility bus shows it: one list item per setup step, whose name
// holds the texts the page shows in it, with its buttons as children.
class PageTree {
  public:
    explicit PageTree(pid_t pid) : pid_(pid) {}

    // The name of the first list item that starts with `title`.
    std::optional<std::string> row(std::string_view title) {
        std::optional<std::string> found;
        visit([&](AtspiAccessible* a, const std::string& role, const std::string& name) {
            if (role == "list item" && name.starts_with(title)) {
                found = name;
                return true;
            }
            (void)a;
            return false;
        });
        return found;
    }

    // Presses the button named `button` inside the row that starts with `title`.
    bool press(std::string_view title, std::string_view button) {
        bool pressed = false;
        visit([&](AtspiAccessible* a, const std::string& role, const std::string& name) {
            if (role != "list item" || !name.starts_with(title)) return false;
            GError* error = nullptr;
            const int n = atspi_accessible_get_child_count(a, &error);
            g_clear_error(&error);
            for (int i = 0; i < n && !pressed; ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
                g_clear_error(&error);
                if (child == nullptr) continue;
                char* child_name = atspi_accessible_get_name(child, &error);
                g_clear_error(&error);
                if (child_name != nullptr && button == child_name) {
                    AtspiAction* action = atspi_accessible_get_action_iface(child);
                    if (action != nullptr) {
                        pressed = atspi_action_do_action(action, 0, &error);
                        g_clear_error(&error);
                        g_object_unref(action);
                    }
                }
                g_free(child_name);
                g_object_unref(child);
            }
            return true;
        });
        return pressed;
    }

  private:
    template <class F>
    void visit(F&& f) {
        GError* error = nullptr;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const int apps = atspi_accessible_get_child_count(desktop, &error);
        g_clear_error(&error);
        for (int i = 0; i < apps; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            g_clear_error(&error);
            if (app == nullptr) continue;
            const auto pid = atspi_accessible_get_process_id(app, &error);
            g_clear_error(&error);
            bool done = false;
            if (static_cast<pid_t>(pid) == pid_) walk(app, 0, f, done);
            g_object_unref(app);
            if (done) break;
        }
        g_object_unref(desktop);
    }

    template <class F>
    void walk(AtspiAccessible* a, int depth, F& f, bool& done) {
        if (depth > 40 || done) return;
        GError* error = nullptr;
        char* name = atspi_accessible_get_name(a, &error);
        g_clear_error(&error);
        char* role = atspi_accessible_get_role_name(a, &error);
        g_clear_error(&error);
        done = f(a, role ? role : "", name ? name : "");
        g_free(name);
        g_free(role);
        const int n = done ? 0 : atspi_accessible_get_child_count(a, &error);
        g_clear_error(&error);
        for (int i = 0; i < n && !done; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
            g_clear_error(&error);
            if (child == nullptr) continue;
            walk(child, depth + 1, f, done);
            g_object_unref(child);
        }
    }

    pid_t pid_;
};

TEST_F(Program, TheFirstRunShowsTheSetupPageRenderedAndTheMenuBarItem) {
    const std::size_t before = screen_colours();
    // A browser found first on the program's search path: the page names it as its user knows it.
    const fs::path bin = desktop_->folder() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "google-chrome-stable") << "#!/bin/sh\n";
    fs::permissions(bin / "google-chrome-stable", fs::perms::owner_all);
    std::string path = "PATH=" + bin.string();
    for (const auto& e : desktop_->environment())
        if (e.starts_with("PATH=")) path += ":" + e.substr(5);
    auto app = launch("first", path);
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    // The page has drawn itself: text and controls bring many colours to a bare screen.
    EXPECT_TRUE(qov::testing::waitFor([&] { return screen_colours() > before + 100; }, 60s))
        << before << " colours before, " << screen_colours() << " after";

    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    EXPECT_EQ(tray_property("Id"), "qovmark");
    EXPECT_EQ(tray_property("Status"), "Active");
    EXPECT_EQ(tray_property("IconName"), "qovmark-idle");
    // The toolkit had nothing to complain of on the way.
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");

    // A command's answer on the page: the back end grants screen recording on an X display.
    desktop_->useInThisProcess();
    atspi_init();
    PageTree page(app.pid());
    // The page draws its rows before the answer comes; the answer turns this one to Granted.
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            auto row = page.row("Screen Recording");
            return row && row->contains("Granted");
        },
        30s))
        << page.row("Screen Recording").value_or("no row");
    EXPECT_TRUE(page.row("Automation for Google Chrome").has_value());
    // A command from the page that changes something: the page asks for accessibility and the
    // program switches the desktop's accessibility on. (Switching it on renews the page's
    // accessible tree, so the page's new answer is not read back here.)
    ASSERT_EQ(desktop_->accessibilityEnabled(), std::optional<bool>(false));
    ASSERT_TRUE(page.row("Accessibility").value_or("").contains("Missing"))
        << page.row("Accessibility").value_or("no row");
    // On Linux the button says what it does: Qovmark turns accessibility on itself.
    ASSERT_TRUE(page.press("Accessibility", "Turn On"));
    EXPECT_TRUE(
        qov::testing::waitFor([&] { return desktop_->accessibilityEnabled() == true; }, 20s));

    // The folders and the log are the user's alone.
    EXPECT_EQ(fs::status(paths_.database.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(home_ / ".local/state/qovmark").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(home_ / ".local/state/qovmark/qovmark.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing the program made under the home is open to group or others (the test runs under
    // the usual umask 022); what lies in a private folder is out of their reach. The desktop's
    // own folders and its window manager's are not the program's.
    const std::set<std::string> desktops = {".cache",       ".config",      ".local",
                                            ".local/share", ".local/state", ".cache/openbox"};
    std::vector<std::string> open_to_others;
    for (auto it = fs::recursive_directory_iterator(home_);
         it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const auto name = fs::relative(it->path(), home_).string();
        if (fs::is_symlink(status)) continue;
        if (desktops.contains(name)) {
            if (name == ".cache/openbox") it.disable_recursion_pending();
            continue;
        }
        if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
            fs::perms::none)
            open_to_others.push_back(name);
        else if (fs::is_directory(status))
            it.disable_recursion_pending();
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

TEST_F(Program, SigtermEndsTheProgramWithStatusZeroAndTheDatabaseConsistent) {
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << output("first");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
    auto store = qov::Store::open(paths_.database);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->settings());
}

// On an X11 desktop with no StatusNotifier host the indicator falls back to GTK's status icon;
// the program still starts with no critical (they are fatal here) and shows its window.
TEST_F(Program, WithoutATrayHostOnX11TheProgramStartsWithoutACritical) {
    watcher_.reset();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 60s)) << output("first");
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << output("first");
    EXPECT_EQ(output("first").find("CRITICAL"), std::string::npos) << output("first");
}

// Started from the desktop there is no terminal: a start-up failure, before the main set-up or
// in it, is shown in a dialog naming the path it concerns and the log, as well as written to
// standard error and the log, and the program ends with a failure status.
TEST_F(Program, AStartUpFailureIsShownInADialogAndEndsWithAFailureStatus) {
    // Another program's database where the store's would be.
    fs::create_directories(paths_.database.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths_.database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE bookmarks (url TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = read_file(paths_.database);
    // A runtime folder that others may enter, for the failure before the set-up.
    const fs::path open_runtime = desktop_->folder() / "open-run";
    fs::create_directories(open_runtime);
    fs::permissions(open_runtime, fs::perms::all);

    struct Case {
        const char* name;
        std::string environment;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"before-setup", "XDG_RUNTIME_DIR=" + open_runtime.string(),
         "the runtime folder " + open_runtime.string() + " is not this user's own"},
        {"in-setup", "", paths_.database.string() + ": the database file is not Qovmark's"},
    };
    desktop_->useInThisProcess();
    const std::string log_named =
        "The log is in " + (home_ / ".local/state/qovmark/qovmark.log").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = launch(c.name, c.environment);
        const auto dialog = desktop_->folder() / (std::string(c.name) + "-dialog.txt");
        ASSERT_TRUE(qov::testing::waitFor(
            [&] {
                auto ran = qov::testing::run({"xwininfo", "-display", desktop_->display(), "-name",
                                              "Qovmark could not start"},
                                             desktop_->environment(), dialog);
                return ran && *ran == 0 &&
                       read_file(dialog).find("IsViewable") != std::string::npos;
            },
            60s))
            << output(c.name);
        EXPECT_NE(output(c.name).find(c.shown), std::string::npos) << output(c.name);
        EXPECT_NE(log().find("could not start error=\"" + c.shown), std::string::npos) << log();
        EXPECT_TRUE(qov::testing::waitFor(
            [&] {
                return qov::testing::accessibleTree(app.pid()).find(log_named) != std::string::npos;
            },
            30s))
            << qov::testing::accessibleTree(app.pid());
        // The program waits for the user to read it.
        EXPECT_TRUE(app.running());

        // Closed as the window manager closes it (asked again until the program has taken it
        // in).
        EXPECT_TRUE(qov::testing::waitFor(
            [&] {
                close_window(desktop_->display(), "Qovmark could not start");
                return !app.running();
            },
            30s));
        EXPECT_EQ(app.wait(20s), std::optional<int>(1)) << output(c.name);
    }
    EXPECT_EQ(read_file(paths_.database), before);
}

TEST_F(Program, ThePageReportsItsFirstPaintedFrameWithTheTimeSinceLaunch) {
    const std::string key = "first painted page since_launch_ms=";
    const auto before = std::chrono::steady_clock::now();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return log().find(key) != std::string::npos; }, 60s))
        << output("first");
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
    const std::string text = log();
    const auto at = text.find(key) + key.size();
    const long long reported =
        std::stoll(text.substr(at, text.find_first_not_of("0123456789", at) - at));
    // Counted from the program's own start, on a clock that agrees with this one; the start is
    // known to a clock tick, so it may read up to one tick early.
    EXPECT_GT(reported, 0);
    EXPECT_LE(reported, seen + 20) << text;

    // The content follows the frame, once the first answers are in.
    const std::string content_key = "page content painted since_launch_ms=";
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return log().find(content_key) != std::string::npos; }, 60s))
        << output("first");
    const std::string later = log();
    const auto content_at = later.find(content_key) + content_key.size();
    const long long content = std::stoll(
        later.substr(content_at, later.find_first_not_of("0123456789", content_at) - content_at));
    EXPECT_GE(content, reported);
    EXPECT_EQ(later.find(key, at), std::string::npos) << "the frame was logged twice";
}

TEST_F(Program, ASecondLaunchEndsAtOnceAndTheFirstShowsItsWindow) {
    complete_setup();  // no window at start: the build has no sign-in, so no setup check opens one
    auto first = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    EXPECT_FALSE(window_shown());
    // The engine loads while the program sits in the menu bar, so the first window does not wait
    // for it.
    EXPECT_TRUE(qov::testing::waitFor([&] { return maps_web_engine(first.pid()); }, 30s));

    auto second = launch("second");
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << output("second");
    EXPECT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(maps_web_engine(first.pid()));
}

// A program that stays in the menu bar for days keeps no web engine running behind a closed
// window: its processes go with the window, and the next opening starts them again and draws
// the page afresh.
TEST_F(Program, AClosedWindowLeavesNoWebProcessAndOpensAgainDrawn) {
    complete_setup();
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    ASSERT_TRUE(qov::testing::waitFor([&] { return tray_property("Id").has_value(); }, 30s));
    auto second = launch("second");
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << output("second");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(qov::testing::waitFor([&] { return web_processes(app.pid()) > 0; }, 30s));

    // The page's first frame is on screen.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("window painted since_open_ms=") != std::string::npos; }, 60s))
        << log();

    // Closed as the window manager lets the user close it.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            close_window(desktop_->display(), "Qovmark");
            return !window_shown();
        },
        30s));
    EXPECT_TRUE(qov::testing::waitFor([&] { return web_processes(app.pid()) == 0; }, 20s))
        << web_processes(app.pid()) << " web processes left";
    EXPECT_TRUE(app.running());
    const std::size_t closed = screen_colours();

    // Opened again the way a second launch opens it: the engine starts again and the page draws
    // itself afresh.
    auto third = launch("third");
    EXPECT_EQ(third.wait(10s), std::optional<int>(0)) << output("third");
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            const std::string text = log();
            const auto at = text.find("window painted since_open_ms=");
            return at != std::string::npos &&
                   text.find("window painted since_open_ms=", at + 1) != std::string::npos;
        },
        60s))
        << log() << output("first");
    EXPECT_TRUE(qov::testing::waitFor([&] { return screen_colours() > closed + 100; }, 60s))
        << closed << " colours closed, " << screen_colours() << " open again";
    EXPECT_GT(web_processes(app.pid()), 0);
}

TEST_F(Program, ARecordingsFolderThatCannotBeMadeDoesNotStopStartUp) {
    // The videos folder is on a drive that is not there: nothing can be made in it.
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config/user-dirs.dirs")
        << "XDG_VIDEOS_DIR=\"/proc/qov-absent-drive\"\n";
    auto app = launch("first");
    // The last step of start-up comes, after the store and the workers.
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("first run; opening setup") != std::string::npos; }, 60s))
        << output("first") << log();
    EXPECT_NE(log().find("the recordings folder cannot be made"), std::string::npos) << log();
    EXPECT_TRUE(app.running());
}

// A first start with a large folder to catalogue opens its window only once start-up is done, so
// that its first frame draws and its commands answer; a second launch meanwhile is kept for then.
TEST_F(Program, AFirstStartWithALargeFolderOpensItsWindowOnceStartUpIsDone) {
    constexpr int kFiles = 20'000;
    fs::create_directories(paths_.recordings_dir);
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(paths_.recordings_dir / ("Call " + std::to_string(i) + ".mp4"));
    auto app = launch("first");
    ASSERT_TRUE(qov::testing::waitFor(
        [&] { return log().find("native module ping") != std::string::npos; }, 60s))
        << output("first");
    auto second = launch("second");
    EXPECT_EQ(second.wait(20s), std::optional<int>(0)) << output("second");
    // The window is looked for before the log, so a window seen without the line came first.
    bool early = false;
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            const bool shown = window_shown();
            const bool done = log().find("first run; opening setup") != std::string::npos;
            early = early || (shown && !done);
            return done;
        },
        240s))
        << output("first");
    EXPECT_FALSE(early);
    ASSERT_TRUE(qov::testing::waitFor([&] { return window_shown(); }, 30s)) << output("first");
    // The page's content waits for the first answers to its commands.
    EXPECT_TRUE(qov::testing::waitFor(
        [&] { return log().find("page content painted") != std::string::npos; }, 60s))
        << log();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM recordings", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), kFiles);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

}  // namespace
