/*
 * Tests reading and writing the snapshot JSON. Each probed value is a reading: an object with
 * exactly one member, "ok" or "error". `Snapshot::from_json` returns a result whose
 * `error().display()` names the struct and member path that failed. The reader tests cover
 * accepted forms, refused texts (matched by a substring of the error), and the member path in
 * errors. The writer tests check that `to_json` writes members in name order, leaves absent values
 * out, and that reading the text back gives an equal `Snapshot`.
 */
#include "detection/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qov::Snapshot;
using qov::snapshot::error_reading;

// Holds only the required `audio` record, with one process whose pid is -1 and whose
// `app_bundle_id` is left out, so the read must default every optional part.
constexpr const char* kAudioOnly =
    R"({"audio":{"ok":[{"bundle_id":{"ok":"com.google.Chrome.helper"},"mic":{"ok":true},"output":{"error":"OSStatus 1"},"pid":{"ok":-1}}]}})";

// Relies on the implicit conversion to an ok reading, so a test can compare against an ok reading
// that may hold no text, which differs from an error reading.
qov::Reading<std::optional<std::string>> ok_text(std::optional<std::string> text) {
    return text;
}

// Wraps one process object into a complete snapshot, e.g. "{P}" becomes {"audio":{"ok":[{P}]}}, so
// cases vary only the process.
std::string with_process(const std::string& process) {
    return R"({"audio":{"ok":[)" + process + "]}}";
}

// `audio` is the only record a snapshot must have; left-out `zoom`, `chrome` and `slack` read as
// empty optionals.
TEST(SnapshotReader, ReadsOnlyAudioWithoutProbeRecords) {
    auto s = Snapshot::from_json(kAudioOnly);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(s->audio);
    ASSERT_EQ(s->audio->size(), 1u);
    const auto& p = (*s->audio)[0];
    // `pid` is a reading, so comparing it with a plain -1 means an ok reading holding -1; a
    // negative pid is accepted.
    EXPECT_EQ(p.pid, -1);
    EXPECT_EQ(p.bundle_id, ok_text("com.google.Chrome.helper"));
    // `app_bundle_id` is a plain optional rather than a reading, so a left-out member reads as
    // nullopt.
    EXPECT_EQ(p.app_bundle_id, std::nullopt);
    EXPECT_EQ(p.mic, true);
    // The error text of a reading is kept exactly as given.
    EXPECT_EQ(p.output, error_reading("OSStatus 1"));
    EXPECT_FALSE(s->zoom);
    EXPECT_FALSE(s->chrome);
    EXPECT_FALSE(s->slack);
}

TEST(SnapshotReader, ReadsEveryRecord) {
    auto s = Snapshot::from_json(R"( {
        "zoom": {"meeting_window": {"error": "Screen Recording not granted"}, "cpt_host": {"ok": false}},
        "slack": {"leave_huddle_button": {"ok": true}},
        "chrome": {"meet_tabs": {"ok": [{"url": "https://meet.google.com/a"},
                                        {"url": "https://meet.google.com/b", "recording": false},
                                        {"url": "https://meet.google.com/c", "recording": null}]},
                   "meet_tab_urls": {"ok": ["https://meet.google.com/a"]},
                   "leave_call_button": {"ok": true}, "call_url": "https://meet.google.com/a"},
        "audio": {"error": "process list: OSStatus -50"}
    } )");
    ASSERT_TRUE(s) << s.error().display();
    // The whole `audio` list may be an error reading, and then no processes are read at all.
    EXPECT_EQ(s->audio, error_reading("process list: OSStatus -50"));
    ASSERT_TRUE(s->zoom);
    EXPECT_EQ(s->zoom->meeting_window, error_reading("Screen Recording not granted"));
    EXPECT_EQ(s->zoom->cpt_host, false);
    ASSERT_TRUE(s->slack);
    EXPECT_EQ(s->slack->leave_huddle_button, true);
    ASSERT_TRUE(s->chrome);
    // `call_url` is a plain optional string, not a reading, so it is written without an ok or
    // error wrapper.
    EXPECT_EQ(s->chrome->call_url, std::optional<std::string>("https://meet.google.com/a"));
    EXPECT_EQ(s->chrome->leave_call_button, std::optional<qov::Reading<bool>>(true));
    // `meet_tabs` is an optional reading, so both layers must be checked: the member was given,
    // and its reading is ok.
    ASSERT_TRUE(s->chrome->meet_tabs && *s->chrome->meet_tabs);
    const auto& tabs = **s->chrome->meet_tabs;
    ASSERT_EQ(tabs.size(), 3u);
    // A left-out indicator is unknown, which differs from false.
    EXPECT_EQ(tabs[0].recording, std::nullopt);
    EXPECT_EQ(tabs[1].recording, std::optional<bool>(false));
    // An explicit null reads the same as a left-out indicator.
    EXPECT_EQ(tabs[2].recording, std::nullopt);
}

// Every case must parse; the two checks after the loop then confirm what a null zoom and a null
// bundle id read as.
TEST(SnapshotReader, AcceptedEdgeForms) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"null zoom reads as absent", R"({"audio":{"ok":[]},"zoom":null})"},
        {"null bundle id is ok without a value",
         with_process(
             R"({"pid":{"ok":1},"bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":false}})")},
        {"null app bundle id reads as absent",
         with_process(
             R"({"pid":{"ok":1},"bundle_id":{"ok":"a"},"app_bundle_id":null,"mic":{"ok":true},"output":{"ok":false}})")},
        {"lowest pid",
         with_process(
             R"({"pid":{"ok":-2147483648},"bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":true}})")},
        {"highest pid",
         with_process(
             R"({"pid":{"ok":2147483647},"bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":true}})")},
        {"trailing white space", std::string(R"({"audio":{"ok":[]}})") + " \n\t\r"},
    };
    for (const auto& c : cases) {
        auto s = Snapshot::from_json(c.text);
        // `display()` is called only when parsing failed, since a successful result has no error
        // to show.
        EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().display());
    }
    // A null record is the same as leaving it out.
    auto s = Snapshot::from_json(cases[0].text);
    EXPECT_FALSE(s->zoom);
    auto p = Snapshot::from_json(cases[1].text);
    // {"ok":null} gives an ok reading with no text, not an error and not a missing member.
    EXPECT_EQ((*p->audio)[0].bundle_id, ok_text(std::nullopt));
}

// Each case must be refused, and the error text must contain its needle. "struct X" names the
// innermost struct being read. "variant identifier" marks a reading that is not exactly one of ok
// or error. "out of range" marks a pid one past the 32-bit signed limits.
TEST(SnapshotReader, RefusesMalformedTexts) {
    // The rest of a valid process after `pid`, so the pid cases differ only in the pid value.
    const std::string process_tail =
        R"("bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":true}})";
    struct Case {
        const char* name;
        std::string text;
        std::string needle;  // part of the error text
    };
    const std::vector<Case> cases = {
        {"unknown top member", R"({"audio":{"ok":[]},"teams":{}})", "struct Snapshot"},
        {"unknown nested member",
         R"({"audio":{"ok":[]},"zoom":{"meeting_window":{"ok":true},"cpt_host":{"ok":true},"x":1}})",
         "struct Zoom"},
        {"unknown tab member",
         R"({"audio":{"ok":[]},"chrome":{"meet_tab_urls":{"ok":[]},"meet_tabs":{"ok":[{"url":"u","muted":true}]}}})",
         "struct MeetTab"},
        {"member given twice", R"({"audio":{"ok":[]},"audio":{"ok":[]}})", "given twice"},
        {"reading with both members", R"({"audio":{"ok":[],"error":"x"}})", "variant identifier"},
        {"reading with another name", R"({"audio":{"value":[]}})", "variant identifier"},
        {"empty reading", R"({"audio":{}})", "variant identifier"},
        {"reading as a bare string", R"({"audio":"process list: OSStatus 1"})",
         "variant identifier"},
        {"missing audio", R"({})", "missing member \"audio\""},
        {"missing bundle id",
         with_process(R"({"pid":{"ok":1},"mic":{"ok":true},"output":{"ok":true}})"),
         "missing member"},
        {"missing slack button", R"({"audio":{"ok":[]},"slack":{}})", "missing member"},
        {"missing tab url",
         R"({"audio":{"ok":[]},"chrome":{"meet_tab_urls":{"ok":[]},"meet_tabs":{"ok":[{}]}}})",
         "missing member"},
        {"pid above range", with_process(R"({"pid":{"ok":2147483648},)" + process_tail),
         "out of range"},
        {"pid below range", with_process(R"({"pid":{"ok":-2147483649},)" + process_tail),
         "out of range"},
        {"pid with a fraction", with_process(R"({"pid":{"ok":1.5},)" + process_tail), "integer"},
        {"pid with an exponent", with_process(R"({"pid":{"ok":1e3},)" + process_tail), "integer"},
        {"pid as text", with_process(R"({"pid":{"ok":"12"},)" + process_tail), "integer"},
        {"null reading of a required member", with_process(R"({"pid":null,)" + process_tail),
         "variant identifier"},
        {"null ok value of a truth reading",
         with_process(
             R"({"pid":{"ok":1},"bundle_id":{"ok":null},"mic":{"ok":null},"output":{"ok":true}})"),
         "boolean"},
        {"error text not a string", R"({"audio":{"error":5}})", "string"},
        {"record not an object", R"({"audio":{"ok":[]},"zoom":[]})", "struct Zoom"},
        {"process not an object", R"({"audio":{"ok":[1]}})", "struct AudioProcess"},
        {"trailing character", R"({"audio":{"ok":[]}}x)", "struct Snapshot"},
        {"second value", R"({"audio":{"ok":[]}} {})", "struct Snapshot"},
        {"empty text", "", "struct Snapshot"},
    };
    // `ASSERT_FALSE` stops the test before `error()` would be read on a text that wrongly parsed.
    for (const auto& c : cases) {
        auto s = Snapshot::from_json(c.text);
        ASSERT_FALSE(s) << c.name;
        EXPECT_NE(s.error().display().find(c.needle), std::string::npos)
            << c.name << ": " << s.error().display();
    }
}

// The error starts with the struct name. The path joins members with dots and puts array indices
// in brackets: audio, then ok, then element 0, then the unknown member cpu.
TEST(SnapshotReader, ErrorNamesTheMemberPath) {
    auto s = Snapshot::from_json(
        R"({"audio":{"ok":[{"pid":{"ok":2},"bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":true},"cpu":1}]}})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(),
              R"(struct AudioProcess: member "audio.ok[0].cpu" is unknown to struct AudioProcess)");
}

// Builds a process with an ok pid, an ok bundle id holding no text, no app bundle id, mic true and
// output false. It writes as {"bundle_id":{"ok":null},...,"pid":{"ok":7}} with `app_bundle_id`
// left out.
qov::AudioProcess process(std::int32_t pid) {
    return qov::AudioProcess{pid, std::optional<std::string>{}, std::nullopt, true, false};
}

// Snapshot fields are given in the order audio, zoom, chrome, slack, but the text lists members by
// name: audio, chrome, slack, zoom. Inside a process the order is app_bundle_id, bundle_id, mic,
// output, pid. Nullopt values such as a tab's recording are omitted, not written as null.
TEST(SnapshotWriter, WritesSortedMembersAndLeavesAbsentOnesOut) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        std::string text;
    };
    // In the "chrome with an unreadable tab list" case, `leave_call_button` and `call_url` are
    // nullopt, so only the two tab members appear in the text.
    const std::vector<Case> cases = {
        {"nothing heard", Snapshot{std::vector<qov::AudioProcess>{}, {}, {}, {}},
         R"({"audio":{"ok":[]}})"},
        {"unreadable audio", Snapshot{error_reading("process list size: OSStatus -1"), {}, {}, {}},
         R"({"audio":{"error":"process list size: OSStatus -1"}})"},
        {"process members",
         Snapshot{std::vector<qov::AudioProcess>{
                      {error_reading("OSStatus 2"), std::optional<std::string>("us.zoom.xos"),
                       "us.zoom.xos", error_reading("OSStatus 3"), true},
                      process(7)},
                  {},
                  {},
                  {}},
         R"({"audio":{"ok":[{"app_bundle_id":"us.zoom.xos","bundle_id":{"ok":"us.zoom.xos"},"mic":{"error":"OSStatus 3"},"output":{"ok":true},"pid":{"error":"OSStatus 2"}},{"bundle_id":{"ok":null},"mic":{"ok":true},"output":{"ok":false},"pid":{"ok":7}}]}})"},
        {"every record",
         Snapshot{
             std::vector<qov::AudioProcess>{},
             qov::snapshot::Zoom{true, error_reading("proc_listallpids failed")},
             qov::Chrome{std::vector<std::string>{"https://meet.google.com/abc-defg-hij"}, true,
                         "https://meet.google.com/abc-defg-hij",
                         std::vector<qov::MeetTab>{{"https://meet.google.com/abc-defg-hij", true},
                                                   {"https://meet.google.com/", std::nullopt}}},
             qov::snapshot::Slack{false}},
         R"({"audio":{"ok":[]},"chrome":{"call_url":"https://meet.google.com/abc-defg-hij","leave_call_button":{"ok":true},"meet_tab_urls":{"ok":["https://meet.google.com/abc-defg-hij"]},"meet_tabs":{"ok":[{"recording":true,"url":"https://meet.google.com/abc-defg-hij"},{"url":"https://meet.google.com/"}]}},"slack":{"leave_huddle_button":{"ok":false}},"zoom":{"cpt_host":{"error":"proc_listallpids failed"},"meeting_window":{"ok":true}}})"},
        {"chrome with an unreadable tab list",
         Snapshot{std::vector<qov::AudioProcess>{},
                  {},
                  qov::Chrome{error_reading("AppleScript: failed"), std::nullopt, std::nullopt,
                              qov::Reading<std::vector<qov::MeetTab>>(
                                  error_reading("AppleScript: failed"))},
                  {}},
         R"({"audio":{"ok":[]},"chrome":{"meet_tab_urls":{"error":"AppleScript: failed"},"meet_tabs":{"error":"AppleScript: failed"}}})"},
    };
    // Each case is checked twice: once for the exact text, and once by reading that text back to
    // prove the reader undoes the writer.
    for (const auto& c : cases) {
        const std::string text = qov::snapshot::to_json(c.snapshot);
        EXPECT_EQ(text, c.text) << c.name;
        auto back = Snapshot::from_json(text);
        ASSERT_TRUE(back) << c.name << ": " << back.error().display();
        EXPECT_EQ(*back, c.snapshot) << c.name;
    }
}

// The error text holds real quotes and a newline, which must come out as JSON escapes. The URL's &
// and non-ASCII letter must pass through unescaped.
TEST(SnapshotWriter, KeepsTextsIntact) {
    Snapshot s{std::vector<qov::AudioProcess>{},
               {},
               {},
               qov::snapshot::Slack{error_reading("AX read \"failed\"\n")}};
    s.chrome =
        qov::Chrome{std::vector<std::string>{"https://meet.google.com/x?a=1&b=ü"}, {}, {}, {}};
    const std::string text = qov::snapshot::to_json(s);
    // The raw string holds backslash sequences literally, so \" and \n here are the JSON escapes
    // of the quote and newline in the error text.
    EXPECT_EQ(
        text,
        R"({"audio":{"ok":[]},"chrome":{"meet_tab_urls":{"ok":["https://meet.google.com/x?a=1&b=ü"]}},)"
        R"("slack":{"leave_huddle_button":{"error":"AX read \"failed\"\n"}}})");
    auto back = Snapshot::from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

}  // namespace
