// The menu-bar item: the view of each status, the comparison that decides between a rebuild and
// texts set in place, and the refresher that applies it.
#include "app/tray_view.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "app/tray.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
namespace tray = qov::tray;
namespace av = qov::activity_view;
using qov::testing::at;
using qov::testing::meeting;

namespace {

// Resolves the zone through the date library's time zone database; every view in this file takes
// it, so clock times come out in UTC, e.g. a next meeting at 12:00Z watched from five minutes
// before shows "watching from 11:55".
const date::time_zone* utc() {
    return date::locate_zone("UTC");
}

// Flattens a view into comparable strings: a Text item as its text, an Action as "[" plus its id's
// name plus "] " plus its label, and any other item, a separator, as "---".
std::vector<std::string> texts(const tray::TrayView& view) {
    std::vector<std::string> out;
    for (const auto& item : view.items) {
        if (const auto* t = std::get_if<tray::item::Text>(&item))
            out.push_back(t->text);
        else if (const auto* a = std::get_if<tray::item::Action>(&item))
            out.push_back("[" + std::string(tray::name(a->id)) + "] " + a->label);
        else
            out.push_back("---");
    }
    return out;
}

// The six items that every view in the first test ends with, whatever the account or activity.
const std::vector<std::string> kTail = {
    "---", "[upcoming] Upcoming…", "[recordings] Recordings…", "[settings] Settings…",
    "---", "[quit] Quit Qovmark"};

// Takes the head by value and appends kTail, so each expected menu is written as only its changing
// top lines.
std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), kTail.begin(), kTail.end());
    return head;
}

// A 30-minute Meet meeting with the fixed id "e1", for cases that only need a title and a start.
qov::MeetingView meeting_view(std::string title, qov::Instant start) {
    return qov::MeetingView{"e1", std::move(title), start, start + 30min,
                            qov::meeting::Platform::Meet};
}

// Each case pairs a status, a readiness flag and today's meetings with the icon and the flattened
// lines the view must produce.
TEST(TrayView, EachActivityAndAccount) {
    const auto now = at("2025-03-03T10:00:00Z");
    struct Case {
        std::string name;
        qov::Status status;
        bool ready;
        std::vector<qov::Meeting> meetings;
        tray::Icon icon;
        std::vector<std::string> lines;
    };
    // Builds a status from an account and an activity, leaving every other field at its default.
    auto status = [](qov::Account account, qov::ActivityView activity) {
        qov::Status s;
        s.account = account;
        s.activity = std::move(activity);
        return s;
    };
    const auto today = std::vector{meeting("m1", at("2025-03-03T09:05:00Z"), "R&D"),
                                   meeting("m2", at("2025-03-03T14:30:00Z"), "   ")};
    // The same idle signed-in status, but with quit_unguarded set, which adds a separator and a
    // warning under the idle lines.
    auto unguarded = status(qov::Account::SignedIn, av::Idle{});
    unguarded.quit_unguarded = true;
    // A recording the machine cannot keep up with says how much it has lost so far, in whole
    // seconds as the window tells them.
    auto losing = [&](qov::Loss lost) {
        auto s = status(qov::Account::SignedIn,
                        av::Recording{{"Standup", qov::meeting::Platform::Zoom}, now - 425s});
        // The live entry carries the loss; it starts at the same instant as the recording, 425 s
        // before now, which the view shows as "07:05".
        qov::LiveView entry{qov::SessionOrigin{meeting("m1", now - 425s, "Standup")}.id(),
                            "Standup", qov::meeting::Platform::Zoom, now - 425s, lost};
        s.live = {entry};
        return s;
    };
    // In the loss cases the seconds round up: 1500 ms shows as 2 s and 1 ms as 1 s, a zero picture
    // loss is left out, and no loss at all adds no line. "Q&A" comes out as "Q&&A" because each
    // ampersand is doubled. The failure text gets a capital first letter. A watched meeting 150 s
    // away shows "Starts in 2 min". A blank title shows as "(No title)".
    const std::vector<Case> cases = {
        {"recording",
         status(qov::Account::SignedIn,
                av::Recording{{"Standup", qov::meeting::Platform::Zoom}, now - 425s}),
         true,
         {},
         tray::Icon::Recording,
         with_tail({"Recording Standup", "07:05 · Zoom"})},
        {"recording, losing picture and sound",
         losing({std::chrono::milliseconds(12000), std::chrono::milliseconds(1500)}),
         true,
         {},
         tray::Icon::Recording,
         with_tail({"Recording Standup", "07:05 · Zoom",
                    "Not keeping up: 12 s picture · 2 s sound lost"})},
        {"recording, losing a moment of sound",
         losing({std::chrono::milliseconds(0), std::chrono::milliseconds(1)}),
         true,
         {},
         tray::Icon::Recording,
         with_tail({"Recording Standup", "07:05 · Zoom", "Not keeping up: 1 s sound lost"})},
        {"recording, nothing lost",
         losing(qov::Loss{}),
         true,
         {},
         tray::Icon::Recording,
         with_tail({"Recording Standup", "07:05 · Zoom"})},
        {"saving",
         status(qov::Account::SignedIn, av::Saving{{"Standup", qov::meeting::Platform::Zoom}}),
         true,
         {},
         tray::Icon::Recording,
         with_tail({"Saving Standup"})},
        {"not recording the call that goes on, whatever the account",
         status(qov::Account::SignedOut,
                av::Failed{{"Q&A", qov::meeting::Platform::Meet},
                           "the recording could not be written: No space left on device"}),
         true,
         {},
         tray::Icon::Idle,
         with_tail({"Not recording Q&&A",
                    "The recording could not be written: No space left on device"})},
        {"watching",
         status(qov::Account::SignedIn, av::Watching{meeting_view("Review", now + 150s)}),
         true,
         {},
         tray::Icon::Watching,
         with_tail({"Watching for Review", "Starts in 2 min · records when you join Meet"})},
        {"not configured, permissions missing",
         status(qov::Account::NotConfigured, av::Idle{}),
         false,
         {},
         tray::Icon::Idle,
         with_tail({"Google sign-in not configured"})},
        {"signed out, no today list",
         status(qov::Account::SignedOut, av::Idle{}),
         true,
         {},
         tray::Icon::Idle,
         with_tail({"Not signed in", "[sign-in] Sign In to Google…"})},
        {"signing in, not ready",
         status(qov::Account::SigningIn, av::Idle{}),
         false,
         {},
         tray::Icon::Idle,
         with_tail(
             {"Finish signing in to Google in your browser", "---", "[setup] Finish Setup…"})},
        {"idle, next meeting, none today",
         status(qov::Account::SignInAgain,
                av::Idle{qov::NextView{meeting_view("Retro", now + 2h), now + 2h - 5min}}),
         true,
         {},
         tray::Icon::Idle,
         with_tail({"Idle", "Next: Retro, watching from 11:55"})},
        {"idle, nothing at all",
         status(qov::Account::SignedIn, av::Idle{}),
         true,
         {},
         tray::Icon::Idle,
         with_tail({"Idle", "No meetings today"})},
        {"idle with today's list", status(qov::Account::SignedIn, av::Idle{}), true, today,
         tray::Icon::Idle, with_tail({"Idle", "---", "Today", "09:05  R&&D", "14:30  (No title)"})},
        {"quit unguarded",
         unguarded,
         true,
         {},
         tray::Icon::Idle,
         with_tail({"Idle", "No meetings today", "---", "Quit may not save recordings"})},
    };
    // Every case renders at the same instant and in UTC, so only the case's own fields change the
    // output.
    for (const auto& c : cases) {
        const auto view = tray::view(c.status, c.meetings, c.ready, now, utc());
        EXPECT_EQ(view.icon, c.icon) << c.name;
        EXPECT_EQ(texts(view), c.lines) << c.name;
    }
}

// app/account_texts.json is the table the page's side is held to as well: in each account
// state the menu's account lines, and so the window's subtitle (the first line) and its menu,
// say what the page says.
TEST(TrayView, AccountLinesAreTheSharedTable) {
    // QOV_SOURCE_DIR names the source tree, so the test reads the same JSON table the page reads
    // rather than a copy.
    std::ifstream in(std::string(QOV_SOURCE_DIR) + "/app/account_texts.json");
    ASSERT_TRUE(in);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto shared = qov::json::parse(text, "account_texts.json");
    ASSERT_TRUE(shared) << shared.error().display();
    const auto now = at("2025-03-03T10:00:00Z");
    // Each row gives a state's name, its account as a JSON name, an optional unreadable-token text
    // and the menu lines expected before the first separator.
    for (const auto& row : (*shared)["states"]) {
        const std::string name = row["name"].get<std::string>();
        qov::Status status;
        std::optional<qov::Account> account;
        // Maps the row's account string back to the enum by trying all six values; a row naming
        // none of them fails the assertion below.
        for (auto a :
             {qov::Account::NotConfigured, qov::Account::SignedOut, qov::Account::SigningIn,
              qov::Account::SignedIn, qov::Account::SignInAgain, qov::Account::SigningInAgain})
            if (qov::json_name(a) == row["account"].get<std::string>()) account = a;
        ASSERT_TRUE(account) << name;
        status.account = *account;
        if (row["tokenUnreadable"].is_string())
            status.token_unreadable = row["tokenUnreadable"].get<std::string>();
        const auto view = tray::view(status, {}, true, now, utc());
        std::vector<std::string> lines;
        // Collects lines only up to the first separator. Actions appear here as "[label]" without
        // their id, unlike texts(), to match the table's format.
        for (const auto& item : view.items) {
            if (std::holds_alternative<tray::item::Separator>(item)) break;
            if (const auto* t = std::get_if<tray::item::Text>(&item))
                lines.push_back(t->text);
            else if (const auto* a = std::get_if<tray::item::Action>(&item))
                lines.push_back("[" + a->label + "]");
        }
        EXPECT_EQ(lines, row["tray"].get<std::vector<std::string>>()) << name;
        // The headline is the first line, the one the window uses as its subtitle.
        EXPECT_EQ(tray::headline(view), lines.front()) << name;
        // Meetings synced before record in these states, so the menu lists today's.
        EXPECT_EQ(tray::records_meetings(status),
                  tray::signed_in(*account) || status.token_unreadable.has_value())
            << name;
    }
}

// A signed-out account whose token cannot be read keeps recording meetings synced earlier. Not
// being ready adds the setup action, and today's meeting at now + 2h is listed as "12:00  Retro".
TEST(TrayView, AnUnreadableSignInStillNamesTheNextMeeting) {
    const auto now = at("2025-03-03T10:00:00Z");
    qov::Status status;
    status.account = qov::Account::SignedOut;
    status.token_unreadable = "the keyring is locked";
    status.activity = av::Idle{qov::NextView{meeting_view("Retro", now + 2h), now + 2h - 5min}};
    const auto today = std::vector{meeting("m1", now + 2h, "Retro")};
    EXPECT_EQ(texts(tray::view(status, today, false, now, utc())),
              with_tail({"Google sign-in cannot be read", "Meetings synced before still record",
                         "Next: Retro, watching from 11:55", "[sign-in] Sign In to Google…", "---",
                         "[setup] Finish Setup…", "---", "Today", "12:00  Retro"}));
}

// Each menu action's name parses back to the same action; "text-0" names no action, so it gives
// nullopt.
TEST(TrayView, EachMenuActionIsFoundByItsName) {
    using tray::MenuAction;
    for (MenuAction action : {MenuAction::SignIn, MenuAction::Setup, MenuAction::Upcoming,
                              MenuAction::Recordings, MenuAction::Settings, MenuAction::Quit}) {
        SCOPED_TRACE(std::string(tray::name(action)));
        EXPECT_EQ(tray::menu_action(tray::name(action)), action);
    }
    EXPECT_EQ(tray::name(MenuAction::SignIn), "sign-in");
    EXPECT_EQ(tray::menu_action("text-0"), std::nullopt);
}

TEST(TrayView, ShortcutsOfTheFixedActions) {
    // A default status with readiness set has exactly four actions: the first has no shortcut, the
    // other three carry the shortcuts listed below, in menu order.
    const auto view = tray::view(qov::Status{}, {}, true, at("2025-03-03T10:00:00Z"), utc());
    std::vector<std::optional<std::string>> shortcuts;
    for (const auto& item : view.items)
        if (const auto* a = std::get_if<tray::item::Action>(&item))
            shortcuts.push_back(a->shortcut);
    EXPECT_EQ(shortcuts, (std::vector<std::optional<std::string>>{
                             std::nullopt, "CmdOrCtrl+R", "CmdOrCtrl+Comma", "CmdOrCtrl+Q"}));
}

// Hours appear only from one hour up, a start in the future clamps to 00:00, and fractions of a
// second are dropped, so 3599.999 s still reads 59:59.
TEST(TrayView, ElapsedAndCountdown) {
    const auto t0 = at("2025-03-03T10:00:00Z");
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> elapsed = {
        {0s, "00:00"},   {3599s, "59:59"},         {3600s, "1:00:00"},
        {-30s, "00:00"}, {3599s + 999ms, "59:59"}, {36000s + 61s, "10:01:01"}};
    for (const auto& [since, text] : elapsed) EXPECT_EQ(tray::elapsed(t0, t0 + since), text);
    // Minutes are whole and cut toward zero: 119 s is "1 min", anything under 60 s either way is
    // "Starting now", and 3605 s ago is "60 min ago" with no hours.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> countdown = {
        {59s, "Starting now"},         {60s, "Starts in 1 min"},
        {119s, "Starts in 1 min"},     {120s, "Starts in 2 min"},
        {-59s, "Starting now"},        {-60s, "Started 1 min ago"},
        {59s + 900ms, "Starting now"}, {-(3600s + 5s), "Started 60 min ago"}};
    for (const auto& [until, text] : countdown) EXPECT_EQ(tray::countdown(t0 + until, t0), text);
}

TEST(TrayView, TitlesAndLabels) {
    // Titles are trimmed and their ampersands doubled; an all-blank title becomes "(No title)",
    // and a 300-character title is kept at full length.
    EXPECT_EQ(tray::menu_title("  R&D sync  "), "R&&D sync");
    EXPECT_EQ(tray::menu_title(" \t "), "(No title)");
    EXPECT_EQ(tray::menu_title(std::string(300, 'x')).size(), 300u);
    const auto m = meeting("m1", at("2025-03-03T09:05:00Z"), "Plan & build");
    // 09:05Z is 10:05 in Berlin, which is on UTC+1 on this date. Time and title are joined by two
    // spaces.
    EXPECT_EQ(tray::meeting_label(m, date::locate_zone("Europe/Berlin")), "10:05  Plan && build");
}

// Any difference in the icon, the item count, an item's kind, an action's id or its shortcut
// forces a rebuild. When only texts or labels differ, the change lists each changed position with
// its new text.
TEST(TrayChange, RebuildOnlyWhenTheShapeChanges) {
    using tray::item::Action;
    using tray::item::Separator;
    using tray::item::Text;
    const tray::TrayView base{
        tray::Icon::Idle,
        {Text{"Idle"}, Separator{}, Action{tray::MenuAction::Quit, "Quit Qovmark", "CmdOrCtrl+Q"}}};
    struct Case {
        std::string name;
        tray::TrayView next;
        tray::Change expected;
    };
    // Copies the base view, applies the edit and returns the copy, so each case differs from base
    // only by its edit.
    auto changed = [&](auto edit) {
        auto v = base;
        edit(v);
        return v;
    };
    const std::vector<Case> cases = {
        {"same", base, tray::change::Unchanged{}},
        {"icon", changed([](auto& v) { v.icon = tray::Icon::Watching; }), tray::change::Rebuild{}},
        {"count", changed([](auto& v) { v.items.push_back(Separator{}); }),
         tray::change::Rebuild{}},
        {"kind", changed([](auto& v) { v.items[1] = Text{"x"}; }), tray::change::Rebuild{}},
        {"action id", changed([](auto& v) {
             v.items[2] = Action{tray::MenuAction::Settings, "Quit Qovmark", "CmdOrCtrl+Q"};
         }),
         tray::change::Rebuild{}},
        {"shortcut", changed([](auto& v) {
             v.items[2] = Action{tray::MenuAction::Quit, "Quit Qovmark", std::nullopt};
         }),
         tray::change::Rebuild{}},
        {"text and label", changed([](auto& v) {
             v.items[0] = Text{"Recording"};
             v.items[2] = Action{tray::MenuAction::Quit, "Quit", "CmdOrCtrl+Q"};
         }),
         tray::change::Texts{{{0, "Recording"}, {2, "Quit"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::compare(base, c.next), c.expected) << c.name;
}

// At now the meeting is 150 s away ("2 min"); 31 s later it is 119 s away ("1 min"), so only the
// countdown line at position 1 changes. Going from the idle view to the watching view changes the
// icon and the shape, so it rebuilds.
TEST(TrayChange, ACountdownTickSetsOneTextAndWatchingAfterIdleRebuilds) {
    qov::Status s;
    s.account = qov::Account::SignedIn;
    const auto now = at("2025-03-03T10:00:00Z");
    s.activity = av::Watching{meeting_view("Review", now + 150s)};
    const auto before = tray::view(s, {}, true, now, utc());
    const auto after = tray::view(s, {}, true, now + 31s, utc());
    EXPECT_EQ(
        tray::compare(before, after),
        tray::Change(tray::change::Texts{{{1, "Starts in 1 min · records when you join Meet"}}}));

    qov::Status idle;
    idle.account = qov::Account::SignedIn;
    EXPECT_EQ(tray::compare(tray::view(idle, {}, true, now, utc()), before),
              tray::Change(tray::change::Rebuild{}));
}

// --- the refresher ---

class FakeMenu : public tray::Menu {
  public:
    // Every call counts as a show, failed ones too, but the view is stored only when the show
    // succeeds.
    std::expected<void, qov::Message> show(const tray::TrayView& view) override {
        std::lock_guard lock(mutex);
        ++shows;
        if (fail_show) return std::unexpected(qov::Message{"no status item"});
        shown = view;
        return {};
    }
    // Records each in-place text change with its position, so tests can check that a tick changed
    // only one line.
    std::expected<void, qov::Message> set_text(std::size_t position,
                                               std::string_view text) override {
        std::lock_guard lock(mutex);
        sets.emplace_back(position, std::string(text));
        return {};
    }
    std::mutex mutex;
    int shows = 0;
    bool fail_show = false;
    tray::TrayView shown;
    std::vector<std::pair<std::size_t, std::string>> sets;
};

// The fixture wires a wake channel: its sender goes into the status handle and its receiver is
// held in wake_rx_. The optionals let the members be built in the body in order: the status handle
// is built before the refresher, which takes it.
class Refresher : public ::testing::Test {
  protected:
    Refresher() {
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        wake_rx_.emplace(std::move(rx));
        qov::Status initial;
        initial.account = qov::Account::SignedIn;
        status_.emplace(shell_, initial, std::move(tx));
        auto store = qov::Store::open(temp_.path / "qovmark.sqlite");
        EXPECT_TRUE(store);
        // The slot is passed by address, so it must outlive the refresher; it is declared earlier
        // in the class, so it is destroyed later.
        refresher_.emplace(*status_, std::move(*store), menu_, platform_, clock_, &slot_);
    }

    qov::testing::TempDir temp_{"qov-tray"};
    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::shared_ptr<qov::testing::ScriptedPlatform> platform_ =
        std::make_shared<qov::testing::ScriptedPlatform>();
    std::shared_ptr<qov::testing::ManualClock> clock_ =
        std::make_shared<qov::testing::ManualClock>(at("2025-03-03T10:00:00Z"));
    std::shared_ptr<FakeMenu> menu_ = std::make_shared<FakeMenu>();
    qov::BoundedCall slot_;
    std::optional<qov::Receiver<qov::shell::MenuWake>> wake_rx_;
    std::optional<qov::StatusHandle> status_;
    std::optional<tray::Refresher> refresher_;
};

// The recording starts at the clock's current time. The first pass draws the menu once and asks to
// be called again in 1 s.
TEST_F(Refresher, RecordingTicksSetTheElapsedTextAndAShapeChangeRebuilds) {
    status_->update([&](qov::Status& s) {
        s.activity = av::Recording{{"Standup", qov::meeting::Platform::Zoom}, clock_->utc()};
    });
    EXPECT_EQ(refresher_->pass(), 1s);
    EXPECT_EQ(menu_->shows, 1);

    EXPECT_EQ(refresher_->pass(), 1s);  // same second: nothing to do
    EXPECT_EQ(menu_->shows, 1);
    EXPECT_TRUE(menu_->sets.empty());

    // 65 s later only the elapsed line changes, so it is set in place as "01:05 · Zoom" with no
    // new show.
    clock_->advance(65s);
    refresher_->pass();
    EXPECT_EQ(menu_->shows, 1);
    EXPECT_EQ(menu_->sets, (std::vector<std::pair<std::size_t, std::string>>{{1, "01:05 · Zoom"}}));

    // Going idle changes the icon, so the view is rebuilt, and the next pass is 30 s away instead
    // of 1 s.
    status_->update([](qov::Status& s) { s.activity = av::Idle{}; });
    EXPECT_EQ(refresher_->pass(), 30s);
    EXPECT_EQ(menu_->shows, 2);
    EXPECT_EQ(menu_->shown.icon, tray::Icon::Idle);
}

// A failed show is logged, and the view is not kept as shown, so the next pass shows it again even
// though nothing changed.
TEST_F(Refresher, AFailedRebuildIsLoggedAndTriedAgainOnTheNextPass) {
    menu_->fail_show = true;
    qov::log::Capture log;
    refresher_->pass();
    EXPECT_TRUE(log.contains("could not update the tray menu"));
    menu_->fail_show = false;
    refresher_->pass();
    EXPECT_EQ(menu_->shows, 2);
}

// Permissions are read on the first pass, not again on the next pass or 29 s later, and read again
// once 30 s have passed. Clearing filled, as a wake-up does, forces a read on the very next pass.
TEST_F(Refresher, PermissionsAndMeetingsAreReadAtMostEvery30SecondsUnlessWoken) {
    using Call = qov::testing::ScriptedPlatform::Call;
    refresher_->pass();
    refresher_->pass();
    clock_->advance(29s);
    refresher_->pass();
    EXPECT_EQ(platform_->calls(Call::Permissions), 1);
    clock_->advance(1s);
    refresher_->pass();
    EXPECT_EQ(platform_->calls(Call::Permissions), 2);
    refresher_->filled.reset();  // what a wake-up does
    refresher_->pass();
    EXPECT_EQ(platform_->calls(Call::Permissions), 3);
}

// The receiver is taken out of the fixture, and the fixture's handle, which holds one of the
// senders, is dropped.
TEST_F(Refresher, TheLoopEndsWhenEverySenderIsGone) {
    auto rx = std::move(*wake_rx_);
    wake_rx_.reset();
    status_.reset();
    refresher_->status =
        qov::StatusHandle(shell_, qov::Status{}, qov::channel<qov::shell::MenuWake>().first);
    // The refresher's copy of the handle held the last sender; replacing it leaves none.
    refresher_->run(std::move(rx));
    // run returns instead of blocking, and it drew the menu at least once before it ended.
    EXPECT_GE(menu_->shows, 1);
}

// 22:45Z is 23:45 in Berlin, still the 3rd, while 23:15Z is 00:15 on the 4th, so that meeting is
// left out. The result is sorted by start, whatever order the meetings were stored in.
TEST(TodaysMeetings, TheLocalDayInStartOrder) {
    qov::testing::TempDir temp{"qov-today"};
    auto store = qov::Store::open(temp.path / "qovmark.sqlite");
    ASSERT_TRUE(store);
    const auto now = at("2025-03-03T22:30:00Z");  // 23:30 in Berlin, still the 3rd
    const auto late = meeting("b", at("2025-03-03T22:45:00Z"), "Late");
    const auto early = meeting("a", at("2025-03-03T07:00:00Z"), "Early");
    const auto tomorrow = meeting("c", at("2025-03-03T23:15:00Z"), "Tomorrow in Berlin");
    ASSERT_TRUE(store->upsert_meetings(
        qov::TimeRange{at("2025-03-02T00:00:00Z"), at("2025-03-05T00:00:00Z")},
        {late, early, tomorrow}));
    const auto today = tray::todays_meetings(*store, now, date::locate_zone("Europe/Berlin"));
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0].title, "Early");
    EXPECT_EQ(today[1].title, "Late");

    // A recorded meeting stays: the list is the whole day, not what is still to come.
    ASSERT_TRUE(store->save_session_at(qov::SessionOrigin{early},
                                       qov::session_state::Saved{temp.path / "Early.mp4"},
                                       at("2025-03-03T08:00:00Z")));
    const auto after = tray::todays_meetings(*store, now, date::locate_zone("Europe/Berlin"));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].title, "Early");
    EXPECT_EQ(after[1].title, "Late");
}

}  // namespace
