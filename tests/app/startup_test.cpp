// Start-up's decisions without a window: the self-update's bundle, the start-up check, the event
// log's file and folder, and opening the window from any thread.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/window_open.h"
#include "base/log.h"
#include "core/macos.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/umask.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
using qov::startup::Check;

namespace {

// Permissions built from four grants that all share the given value.
qov::setup::Permissions rows(qov::setup::Grant all) {
    return qov::macos::permissions({all, all, all, all});
}

// No answer from the permissions query gives NoAnswer. A NotConfigured account gives NotConfigured
// even with everything denied. With everything granted, signed in or signing in again is Ready.
// Signed out, or any denial, opens setup.
TEST(StartupCheck, Decisions) {
    using qov::Account;
    using qov::setup::Grant;
    // Each case pairs a permissions answer, where nullopt stands for none, with the account state
    // and the check expected.
    struct Case {
        std::optional<qov::setup::Permissions> rows;
        Account account;
        Check expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Account::SignedIn, Check::NoAnswer},
        {rows(Grant::Denied), Account::NotConfigured, Check::NotConfigured},
        {rows(Grant::Granted), Account::SignedIn, Check::Ready},
        {rows(Grant::Granted), Account::SigningInAgain, Check::Ready},
        {rows(Grant::Granted), Account::SignedOut, Check::OpenSetup},
        {rows(Grant::Denied), Account::SignedIn, Check::OpenSetup},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(qov::startup::decide(cases[i].rows, cases[i].account), cases[i].expected) << i;
}

// Going by the expected log line, the scripted permissions miss one, so setup opens once within
// the 2 s budget. The second check's query is delayed 500 ms past its 50 ms budget, so it only
// logs a warning and opens nothing. Each check gets its own BoundedCall slot.
TEST(StartupCheck, AMissingPermissionOpensSetupAndASlowQueryOnlyWarns) {
    auto platform = std::make_shared<qov::testing::ScriptedPlatform>();
    qov::log::Capture log;
    std::atomic<int> opened{0};
    qov::BoundedCall slot;
    qov::startup::start_check(
        platform, qov::Account::SignedIn, [&] { ++opened; }, 2s, slot);
    ASSERT_TRUE(qov::testing::waitFor([&] { return opened == 1; }));
    EXPECT_TRUE(log.contains("a permission is missing; opening setup"));

    platform->delay(qov::testing::ScriptedPlatform::Call::Permissions, 500ms);
    qov::BoundedCall slow;
    qov::startup::start_check(
        platform, qov::Account::SignedIn, [&] { ++opened; }, 50ms, slow);
    ASSERT_TRUE(qov::testing::waitFor([&] {
        return log.contains("permissions did not answer at startup; setup check skipped");
    }));
    EXPECT_EQ(opened, 1);
}

TEST(EventLog, TheFileIsTheUsersAloneWhateverTheUmask) {
    qov::testing::TempDir temp{"qov-log"};
    // A zero umask would otherwise leave new files open to everyone. The folder must still be 0700
    // and the log file 0600.
    qov::testing::Umask open_umask(0);
    const auto folder = temp.path / "state" / "qovmark";
    auto sink = qov::logging::open_log(folder);
    ASSERT_TRUE(sink) << sink.error().text;
    (*sink)->write("line\n");
    EXPECT_EQ(qov::testing::mode_of(folder), 0700u);
    EXPECT_EQ(qov::testing::mode_of(folder / "qovmark.log"), 0600u);
    auto again = qov::logging::open_log(folder);  // appends, never truncates
    ASSERT_TRUE(again);
    (*again)->write("second\n");
    // Opening the log again appends, so both lines are in the file.
    std::ifstream in(folder / "qovmark.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "line\nsecond\n");
}

TEST(EventLog, AFolderThatCannotBeMadeIsAnError) {
    qov::testing::TempDir temp{"qov-log"};
    // A regular file stands where a folder is needed, so the log folder cannot be made under it.
    std::ofstream(temp.path / "file") << "x";
    auto sink = qov::logging::open_log(temp.path / "file" / "qovmark");
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.error().text.find("cannot create the log folder"), std::string::npos);
    // When no home folder is found, that message is passed through as open_log's error.
    auto no_home = qov::logging::open_log(std::unexpected(qov::Message{"no home folder"}));
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().text, "no home folder");
}

// --- opening the window ---

class Posts : public QovmarkMac::MainThread {
  public:
    // Stands in for the main loop. When refuse is set, post fails as a main loop that has ended
    // would. Otherwise the task is kept and runs only when the test calls it.
    std::expected<void, std::string> post(QovmarkMac::MainTask task) override {
        if (refuse) return std::unexpected(std::string("the main loop has ended"));
        tasks.push_back(std::move(task));
        return {};
    }
    bool refuse = false;
    std::vector<QovmarkMac::MainTask> tasks;
};

class Shown : public qov::window::Shower {
  public:
    // Records every section asked for, including those it then fails to show when fail is set.
    std::expected<void, qov::Message> show(qov::window::Section section) override {
        sections.push_back(section);
        if (fail) return std::unexpected(qov::Message{"no display"});
        return {};
    }
    bool fail = false;
    std::vector<qov::window::Section> sections;
};

TEST(WindowOpen, TheSectionIsLeftPendingAndTheShowingRunsOnTheMainThread) {
    using qov::window::Section;
    Posts main;
    auto shower = std::make_shared<Shown>();
    qov::window::Pending pending;
    // Each open posts one task and shows nothing on the calling thread.
    qov::window::open(main, shower, pending, Section::Recordings);
    qov::window::open(main, shower, pending, Section::Settings);
    EXPECT_TRUE(shower->sections.empty());  // nothing ran on the caller's thread
    ASSERT_EQ(main.tasks.size(), 2u);
    for (auto& task : main.tasks) task();
    EXPECT_EQ(shower->sections, (std::vector{Section::Recordings, Section::Settings}));
    // Pending keeps only the latest section asked for, and take empties it.
    EXPECT_EQ(pending.take(), Section::Settings);  // the last one asked for
    EXPECT_EQ(pending.take(), std::nullopt);
}

TEST(WindowOpen, FailuresAreLoggedAndThePendingSectionStays) {
    using qov::window::Section;
    qov::log::Capture log;
    Posts main;
    main.refuse = true;
    auto shower = std::make_shared<Shown>();
    qov::window::Pending pending;
    // The post is refused, so the failure is logged with the section's name and the section stays
    // pending.
    qov::window::open(main, shower, pending, Section::Setup);
    EXPECT_TRUE(log.contains("could not reach the main thread"));
    EXPECT_TRUE(log.contains("section=\"setup\""));
    EXPECT_EQ(pending.take(), Section::Setup);

    main.refuse = false;
    shower->fail = true;
    qov::window::open(main, shower, pending, Section::Upcoming);
    // Running the posted task makes show fail, and that failure is logged.
    main.tasks.at(0)();
    EXPECT_TRUE(log.contains("could not open the window"));
}

// A second launch that arrives before start-up has done opens the window once it has, and only
// once however many came, with the last launch's activation token; later ones open it at once.
TEST(SecondLaunch, AHandOverDuringStartUpOpensTheWindowWhenStartUpIsDone) {
    qov::window::Launches launches;
    std::vector<std::string> opened;
    // Hand-overs that arrive before ready are held. ready then opens once, with the last token.
    // After that, each hand-over opens at once, an empty token included.
    launches.handed_over("first-token");
    launches.handed_over("second-token");
    EXPECT_TRUE(opened.empty());
    launches.ready([&](std::string token) { opened.push_back(std::move(token)); });
    EXPECT_EQ(opened, std::vector<std::string>{"second-token"});
    launches.handed_over("");
    launches.handed_over("third-token");
    EXPECT_EQ(opened, (std::vector<std::string>{"second-token", "", "third-token"}));

    // With no hand-over held, ready opens nothing.
    qov::window::Launches quiet;
    int none = 0;
    quiet.ready([&](std::string) { ++none; });
    EXPECT_EQ(none, 0);
}

TEST(WindowPage, OnlyTheAssetPageRunsCommandsAndNavigationLeavesOnlyForTheBrowser) {
    using qov::window::Navigation;
    // Commands run only from the qovmark scheme whose host is exactly localhost; a longer host or
    // another scheme is refused.
    EXPECT_TRUE(qov::window::may_invoke("qovmark://localhost/index.html"));
    EXPECT_TRUE(qov::window::may_invoke("qovmark://localhost/"));
    EXPECT_FALSE(qov::window::may_invoke("qovmark://localhost.example.com/"));
    EXPECT_FALSE(qov::window::may_invoke("https://example.com/"));
    EXPECT_FALSE(qov::window::may_invoke("about:blank"));

    struct Case {
        std::string_view target;
        bool new_window;
        bool gesture;
        Navigation expected;
    };
    // The app's own pages load without a gesture, but asking for one in a new window is refused.
    // Web and mailto targets open in the browser, and only after a gesture. File, javascript and
    // local http targets are refused.
    const std::vector<Case> cases = {
        {"qovmark://localhost/index.html", false, false, Navigation::Load},
        {"qovmark://localhost/settings", false, true, Navigation::Load},
        {"qovmark://localhost/index.html", true, true, Navigation::Refuse},
        {"https://example.com/help", false, true, Navigation::OpenInBrowser},
        {"https://example.com/help", true, true, Navigation::OpenInBrowser},
        {"mailto:someone@example.com", false, true, Navigation::OpenInBrowser},
        {"https://example.com/help", false, false, Navigation::Refuse},
        {"file:///etc/passwd", false, true, Navigation::Refuse},
        {"javascript:alert(1)", false, true, Navigation::Refuse},
        {"http://127.0.0.1:1420/", false, false, Navigation::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qov::window::navigation(c.target, c.new_window, c.gesture), c.expected)
            << c.target;
}

}  // namespace
