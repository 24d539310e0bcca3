/*
 * Tests reading and writing Settings as JSON text, and the checked WatchWindow built from raw
 * minutes. settings_from_text requires only watchWindow and leaves every other member at its
 * Settings default. It takes the window as an object or as a two-number array, and ignores unknown
 * members at the top level and inside the window object. Unknown members inside recordUnscheduled
 * are refused. to_json writes every member in a fixed order, and a parameterised suite pins the
 * exact message for each refused text. The per-member readers reused for command arguments read
 * windows past the limits, which only WatchWindow::try_from enforces.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace {

using qov::OpenAtLogin;
using qov::RecordUnscheduled;
using qov::Settings;
using qov::WatchWindow;
using qov::WatchWindowMinutes;
using qov::WatchWindowTooLong;
using namespace std::chrono_literals;

// With only the window stored, the result equals a default Settings with that window, so every
// flag reads as false.
TEST(Settings, DefaultsWhenOnlyTheWatchWindowIsStored) {
    auto s = qov::settings_from_text(R"({"watchWindow":{"before":10,"afterStart":30}})");
    ASSERT_TRUE(s) << s.error().display();
    Settings expected;
    expected.watch_window = {10, 30};
    EXPECT_EQ(*s, expected);
    EXPECT_FALSE(s->record_unscheduled.slack);
    EXPECT_FALSE(s->setup_complete || s->open_at_login_offered || s->cloud_notice_acknowledged);
}

// The default window is 5 minutes before and 15 after the start, and every member is written, even
// those left false.
TEST(Settings, DefaultRecordIsFiveAndFifteenMinutesWithEverythingOff) {
    EXPECT_EQ(
        qov::json::write(qov::to_json(Settings{})),
        R"({"watchWindow":{"before":5,"afterStart":15},"recordUnscheduled":{"slack":false},)"
        R"("setupComplete":false,"openAtLoginOffered":false,"cloudNoticeAcknowledged":false})");
}

// openAtLoginOffered is left false yet still written, and the text reads back equal to what was
// written.
TEST(Settings, WrittenAndReadAgainIsEqual) {
    Settings s;
    s.watch_window = {0, 180};
    s.record_unscheduled.slack = true;
    s.setup_complete = true;
    s.cloud_notice_acknowledged = true;
    std::string text = qov::json::write(qov::to_json(s));
    EXPECT_EQ(text,
              R"({"watchWindow":{"before":0,"afterStart":180},"recordUnscheduled":{"slack":true},)"
              R"("setupComplete":true,"openAtLoginOffered":false,"cloudNoticeAcknowledged":true})");
    auto back = qov::settings_from_text(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
}

// Spaces around the object are accepted. The top-level "future" and the window's "unit" are
// ignored. 4294967295, the largest 32-bit unsigned value, reads as is.
TEST(Settings, ReadsOtherOrdersArraysAndUnknownMembers) {
    auto s = qov::settings_from_text(
        R"( {"future":{"x":1},"cloudNoticeAcknowledged":true,)"
        R"("watchWindow":{"afterStart":4294967295,"before":0,"unit":"min"},)"
        R"("recordUnscheduled":{"slack":true}} )");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->watch_window, (WatchWindowMinutes{0, 4294967295u}));
    EXPECT_TRUE(s->record_unscheduled.slack);
    EXPECT_TRUE(s->cloud_notice_acknowledged);

    // The array form is read as [before, afterStart].
    auto a = qov::settings_from_text(R"({"watchWindow":[7,8]})");
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->watch_window, (WatchWindowMinutes{7, 8}));
}

struct SettingsRefusal {
    const char* text;
    const char* message;
};

// Each refused text and its expected message are fed in as one parameter.
class SettingsRefusals : public ::testing::TestWithParam<SettingsRefusal> {};

TEST_P(SettingsRefusals, NamesTheFault) {
    auto s = qov::settings_from_text(GetParam().text);
    ASSERT_FALSE(s) << GetParam().text;
    EXPECT_EQ(s.error().display(), GetParam().message);
}

// Numbers written as 5.0 or 5e0 count as fractional even though their value is whole. 4294967296
// is one past the 32-bit limit and out of range. Array items are named by index, as in
// watchWindow.1.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRefusals,
    ::testing::Values(
        SettingsRefusal{"{}", R"(settings: missing member "watchWindow")"},
        SettingsRefusal{"null", "settings must be an object, not null"},
        SettingsRefusal{R"("x")", "settings must be an object, not a string"},
        SettingsRefusal{"[5,15]", "settings must be an object, not an array"},
        SettingsRefusal{R"({"watchWindow":{"before":5}})",
                        R"(settings: missing member "watchWindow.afterStart")"},
        SettingsRefusal{R"({"watchWindow":{"afterStart":5}})",
                        R"(settings: missing member "watchWindow.before")"},
        SettingsRefusal{R"({"watchWindow":null})",
                        R"(settings: member "watchWindow" must be an object, not null)"},
        SettingsRefusal{R"({"watchWindow":{"before":-1,"afterStart":5}})",
                        R"(settings: member "watchWindow.before" is out of range)"},
        SettingsRefusal{R"({"watchWindow":{"before":4294967296,"afterStart":5}})",
                        R"(settings: member "watchWindow.before" is out of range)"},
        SettingsRefusal{
            R"({"watchWindow":{"before":5.0,"afterStart":5}})",
            R"(settings: member "watchWindow.before" must be an integer, not a fractional number)"},
        SettingsRefusal{
            R"({"watchWindow":{"before":5e0,"afterStart":5}})",
            R"(settings: member "watchWindow.before" must be an integer, not a fractional number)"},
        SettingsRefusal{
            R"({"watchWindow":{"before":"5","afterStart":5}})",
            R"(settings: member "watchWindow.before" must be an integer, not a string)"},
        SettingsRefusal{R"({"watchWindow":[5]})",
                        R"(settings: member "watchWindow" must hold exactly two numbers)"},
        SettingsRefusal{R"({"watchWindow":[5,15,0]})",
                        R"(settings: member "watchWindow" must hold exactly two numbers)"},
        SettingsRefusal{R"({"watchWindow":[5,-15]})",
                        R"(settings: member "watchWindow.1" is out of range)"},
        SettingsRefusal{R"({"watchWindow":[5,15],"watchWindow":[5,15]})",
                        R"(settings: invalid JSON (member "watchWindow" given twice))"},
        SettingsRefusal{R"({"watchWindow":[5,15],"recordUnscheduled":{}})",
                        R"(settings: missing member "recordUnscheduled.slack")"},
        SettingsRefusal{R"({"watchWindow":[5,15],"recordUnscheduled":{"slack":true,"zoom":true}})",
                        R"(settings: member "recordUnscheduled.zoom" is not allowed here)"},
        SettingsRefusal{R"({"watchWindow":[5,15],"recordUnscheduled":null})",
                        R"(settings: member "recordUnscheduled" must be an object, not null)"},
        SettingsRefusal{
            R"({"watchWindow":[5,15],"recordUnscheduled":{"slack":1}})",
            R"(settings: member "recordUnscheduled.slack" must be a boolean, not an integer)"},
        // A truth value may be left out but never given as null.
        SettingsRefusal{R"({"watchWindow":[5,15],"setupComplete":null})",
                        R"(settings: member "setupComplete" must be a boolean, not null)"},
        SettingsRefusal{R"({"watchWindow":[5,15],"openAtLoginOffered":"yes"})",
                        R"(settings: member "openAtLoginOffered" must be a boolean, not a string)"},
        SettingsRefusal{
            R"({"watchWindow":[5,15],"cloudNoticeAcknowledged":0})",
            R"(settings: member "cloudNoticeAcknowledged" must be a boolean, not an integer)"}));

// Only the message prefix is compared, since rfind from position 0 matches a prefix, so any detail
// after it may vary.
TEST(Settings, TrailingTextIsRefused) {
    auto s = qov::settings_from_text(R"({"watchWindow":[5,15]} x)");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display().rfind("settings: invalid JSON (syntax error)", 0), 0u)
        << s.error().display();
}

// The context name given to the parser and readers, here "arguments", prefixes their messages in
// place of "settings".
TEST(Settings, CommandArgumentsAreReadUnderTheSameRules) {
    // 90 and 200 are over the 60- and 180-minute limits.
    auto doc = qov::json::parse(R"({"watchWindow":{"before":90,"afterStart":200}})", "arguments");
    ASSERT_TRUE(doc);
    // A window over the limits reads without complaint; only validation refuses it.
    auto w =
        qov::watch_window_minutes_from_json(doc->at("watchWindow"), "arguments", "watchWindow");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(*w, (WatchWindowMinutes{90, 200}));

    auto bad =
        qov::json::parse(R"({"recordUnscheduled":{"slack":true,"meet":false}})", "arguments");
    // recordUnscheduled accepts only slack, so "meet" is refused here as in stored settings.
    auto r = qov::record_unscheduled_from_json(bad->at("recordUnscheduled"), "arguments",
                                               "recordUnscheduled");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              R"(arguments: member "recordUnscheduled.meet" is not allowed here)");
    // The parts write the same member names they have inside Settings.
    EXPECT_EQ(qov::json::write(qov::to_json(RecordUnscheduled{true})), R"({"slack":true})");
    EXPECT_EQ(qov::json::write(qov::to_json(WatchWindowMinutes{1, 2})),
              R"({"before":1,"afterStart":2})");
}

// Both limits are inclusive: 60 before and 180 after are accepted, while 61 or 181 are refused.
// The largest values are refused too, not wrapped. Accepted minutes become seconds, so 5 gives 300
// s and 15 gives 900 s.
TEST(WatchWindow, LimitsAreInclusive) {
    struct Case {
        WatchWindowMinutes minutes;
        bool ok;
    };
    for (const Case& c : {Case{{60, 180}, true}, Case{{0, 0}, true}, Case{{61, 0}, false},
                          Case{{0, 181}, false}, Case{{4294967295u, 4294967295u}, false}}) {
        auto w = WatchWindow::try_from(c.minutes);
        ASSERT_EQ(w.has_value(), c.ok) << qov::diagnostic(c.minutes);
        if (c.ok) {
            EXPECT_EQ(w->before(), std::chrono::seconds(c.minutes.before * 60));
            EXPECT_EQ(w->after_start(), std::chrono::seconds(c.minutes.after_start * 60));
        } else {
            EXPECT_EQ(w.error().display(),
                      "watch window must be at most 60 minutes before and 180 minutes after the "
                      "start");
        }
    }
    EXPECT_EQ(WatchWindow::try_from({5, 15})->before(), 300s);
    EXPECT_EQ(WatchWindow::try_from({5, 15})->after_start(), 900s);
}

// JSON names start in lower case and use camelCase, while diagnostic_name gives the capitalised
// enumerator name.
TEST(OpenAtLogin, JsonNames) {
    EXPECT_EQ(qov::json::write(qov::to_json(OpenAtLogin::On)), R"("on")");
    EXPECT_EQ(qov::json::write(qov::to_json(OpenAtLogin::Off)), R"("off")");
    EXPECT_EQ(qov::json::write(qov::to_json(OpenAtLogin::NeedsApproval)), R"("needsApproval")");
    EXPECT_EQ(qov::json::write(qov::to_json(OpenAtLogin::Unavailable)), R"("unavailable")");
    EXPECT_EQ(qov::diagnostic_name(OpenAtLogin::NeedsApproval), "NeedsApproval");
}

}  // namespace
