/*
 * Checks how recording values are read and written: RecordingId across its accepted and refused
 * UUID spellings, random version-4 ids, the JSON form of RecordingState with its optional lost
 * time and stop cause, and the two processing-preference texts. Most tests write a value with
 * to_json and qov::json::write, then read the text back with parse_recording_state, so the writer
 * and the reader are held to each other. Refusals are compared as whole display strings, so any
 * change in wording or in the reported byte position fails here.
 */
#include "core/recording.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace {

using qov::ProcessingPreference;
using qov::RecordingId;
using qov::RecordingState;
namespace state = qov::recording_state;

// The canonical form: lowercase, 36 characters, with hyphens. Every accepted spelling must read
// back to exactly this text.
constexpr const char* kText = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Six spellings are covered: hyphenated in either case (36 bytes), bare hex (32), braced (38) and
// the urn:uuid: form (45). The last row shows the prefix is matched regardless of case, and mixed
// case inside the hex is also read.
TEST(RecordingId, EveryAcceptedFormReadsToTheSameId) {
    const char* forms[] = {
        "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
        "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
        "{6f1c2a3b-4d5e-4f60-8a7b-9C0D1E2F3A4B}",
        "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "URN:Uuid:6F1C2A3B-4d5e-4f60-8a7b-9c0d1e2f3a4b",
    };
    for (const char* form : forms) {
        auto id = RecordingId::parse(form);
        // ASSERT rather than EXPECT, so that text() below is never called on a failed parse; the
        // parser's own error is printed with the form.
        ASSERT_TRUE(id) << form << ": " << id.error().display();
        EXPECT_EQ(id->text(), kText) << form;
        EXPECT_EQ(*id, *RecordingId::parse(kText)) << form;
    }
    // bytes() follow text order: the first two hex digits give byte 0 and the last two give byte
    // 15.
    EXPECT_EQ(RecordingId::parse(kText)->bytes()[0], 0x6f);
    EXPECT_EQ(RecordingId::parse(kText)->bytes()[15], 0x4b);
}

// An input paired with the exact display text of its error; the RecordingState tests reuse it for
// JSON inputs.
struct Refusal {
    const char* text;
    const char* message;
};

// Length is checked before any character, so 35 and 37 bytes report only the count. Positions
// count from 0 over the whole input, braces and prefix included. In the braced row a '+' in the
// fourth hyphen slot (23 in the bare form) is reported at 24 because of the brace. In the urn row,
// 9 prefix bytes plus 8 hex digits puts the first required hyphen at 17. A 32-byte input with a
// hyphen is read as bare hex, so the hyphen is an invalid character.
TEST(RecordingId, RefusesEverythingElse) {
    const Refusal cases[] = {
        {"", "invalid UUID length: expected 32, 36, 38 or 45 characters, found 0"},
        {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4",
         "invalid UUID length: expected 32, 36, 38 or 45 characters, found 35"},
        {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4bb",
         "invalid UUID length: expected 32, 36, 38 or 45 characters, found 37"},
        {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", "invalid UUID character at byte 35"},
        {"6F1C2A3B4D5E4F608A7B9C0D1E2F3A4G", "invalid UUID character at byte 31"},
        {"6f1c2a3b04d5e-4f60-8a7b-9c0d1e2f3a4b", "invalid UUID: expected a hyphen at byte 8"},
        // Hyphens only in the 36-character form.
        {"6f1c2a3b-4d5e4f608a7b9c0d1e2f3a4", "invalid UUID character at byte 8"},
        {"(6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", "invalid UUID character at byte 0"},
        {"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b)", "invalid UUID character at byte 37"},
        {"{6f1c2a3b-4d5e-4f60-8a7b+9c0d1e2f3a4b}", "invalid UUID: expected a hyphen at byte 24"},
        {"urn:uuix:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
         "invalid UUID: expected the prefix urn:uuid:"},
        {"urn:uuid:6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b0000",
         "invalid UUID: expected a hyphen at byte 17"},
        // 36 bytes, but one character is two bytes.
        {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a\xC3\xA9", "invalid UUID character at byte 34"},
    };
    // ASSERT_FALSE first, so error() is only read from a failed result.
    for (const auto& c : cases) {
        auto id = RecordingId::parse(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error().display(), c.message) << c.text;
    }
}

// For each of 64 ids: the high nibble of byte 6 must be 4 (the version) and the top two bits of
// byte 8 must be 10 (0x80 after masking with 0xC0). Byte 6 is the first byte after
// "xxxxxxxx-xxxx-", which is character 14 of the text, so that character reads '4'. Any repeated
// id would leave fewer than 64 texts in the set.
TEST(RecordingId, GeneratedIdsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = RecordingId::generate();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const std::string text = id.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(*RecordingId::parse(text), id);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// describe wraps the canonical text in RecordingId(...), to_json writes it as a bare JSON string,
// and two separately parsed equal ids hash the same.
TEST(RecordingId, DiagnosticFormAndJson) {
    auto id = *RecordingId::parse(kText);
    EXPECT_EQ(describe(id), std::string("RecordingId(") + kText + ")");
    EXPECT_EQ(qov::json::write(to_json(id)), std::string("\"") + kText + "\"");
    EXPECT_EQ(std::hash<RecordingId>{}(id), std::hash<RecordingId>{}(*RecordingId::parse(kText)));
}

// kind is written first. An Incomplete built from a reason alone writes only kind and reason.
TEST(RecordingState, WritesKindFirst) {
    EXPECT_EQ(qov::json::write(qov::to_json(RecordingState{state::Complete{}})),
              R"({"kind":"complete"})");
    EXPECT_EQ(qov::json::write(qov::to_json(RecordingState{state::Incomplete{"disk full"}})),
              R"({"kind":"incomplete","reason":"disk full"})");
}

// Loss holds the picture duration, then the sound duration. When either is nonzero both are
// written in milliseconds under "lost", even a zero sound_ms; an all-zero Loss{} writes no lost
// member. Each row must also read back to an equal state.
TEST(RecordingState, LostTimeIsWrittenOnlyWhenThereIsSome) {
    using std::chrono::milliseconds;
    const qov::Loss lost{milliseconds(41000), milliseconds(0)};
    const std::pair<RecordingState, const char*> rows[] = {
        {state::Complete{lost}, R"({"kind":"complete","lost":{"picture_ms":41000,"sound_ms":0}})"},
        {state::Incomplete{"disk full", lost},
         R"({"kind":"incomplete","reason":"disk full","lost":{"picture_ms":41000,"sound_ms":0}})"},
        {state::Complete{qov::Loss{}}, R"({"kind":"complete"})"},
    };
    for (const auto& [outcome, text] : rows) {
        EXPECT_EQ(qov::json::write(qov::to_json(outcome)), text);
        EXPECT_EQ(*qov::parse_recording_state(text), outcome);
    }
}

// The cause is a code for the page; it is written only when known, and a name this build does
// not know is refused rather than read as another.
TEST(RecordingState, CauseRoundTripsAndIsOptional) {
    // The Unknown cause is not written at all, so the third row has no cause member and reads back
    // as Unknown.
    const std::pair<RecordingState, const char*> rows[] = {
        {state::Incomplete{"the recording could not be written: No space left on device",
                           qov::Loss{}, qov::StopCause::DiskFull},
         R"({"kind":"incomplete","reason":"the recording could not be written: No space left on device","cause":"diskFull"})"},
        {state::Incomplete{"Qovmark quit before the recording was saved", qov::Loss{},
                           qov::StopCause::Crash},
         R"({"kind":"incomplete","reason":"Qovmark quit before the recording was saved","cause":"crash"})"},
        {state::Incomplete{"x", qov::Loss{}, qov::StopCause::Unknown},
         R"({"kind":"incomplete","reason":"x"})"},
    };
    for (const auto& [outcome, text] : rows) {
        EXPECT_EQ(qov::json::write(qov::to_json(outcome)), text);
        EXPECT_EQ(*qov::parse_recording_state(text), outcome);
    }
    // A cause name this build has no enumerator for fails the whole parse.
    auto unknown =
        qov::parse_recording_state(R"({"kind":"incomplete","reason":"x","cause":"fire"})");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, R"(recording state: member "cause" names an unknown cause)");
    // json_name and parse_stop_cause must agree for every enumerator listed.
    for (auto cause :
         {qov::StopCause::Unknown, qov::StopCause::DiskFull, qov::StopCause::WriteFailed,
          qov::StopCause::CaptureFailed, qov::StopCause::NoPermission, qov::StopCause::NoDisplay,
          qov::StopCause::Quit, qov::StopCause::Crash})
        EXPECT_EQ(qov::parse_stop_cause(qov::json_name(cause)), cause);
}

// Every loss the writer keeps reads back, beyond the 49.7 days that 32-bit milliseconds hold;
// a figure past the longest is refused rather than read as something else.
TEST(RecordingState, EveryLossTheWriterKeepsReadsBack) {
    using std::chrono::milliseconds;
    // 0.1 ms under kLongestLoss, so the figure is within the limit but not a whole number of
    // milliseconds.
    const double justUnderAYear = std::chrono::duration<double>(qov::kLongestLoss).count() - 0.0001;
    // One loss is 50 days, which is past the range of 32-bit milliseconds; the other sits just
    // under the longest. Each must survive a write and a read through an Incomplete state.
    for (const qov::Loss& lost : {qov::loss_from_seconds(50.0 * 24 * 3600, 1.5),
                                  qov::loss_from_seconds(justUnderAYear, justUnderAYear)}) {
        ASSERT_TRUE(lost.any());
        const RecordingState outcome = state::Incomplete{"stopped", lost};
        EXPECT_EQ(*qov::parse_recording_state(qov::json::write(qov::to_json(outcome))), outcome);
    }
    // The 0.1 ms shortfall rounds to the nearest millisecond, which is kLongestLoss itself.
    EXPECT_EQ(qov::loss_from_seconds(justUnderAYear, 0).picture, qov::kLongestLoss);
    // A second past the longest gives no loss at all (any() is false) rather than a clamped
    // figure.
    EXPECT_FALSE(qov::loss_from_seconds(justUnderAYear + 1, 0).any());

    // 365 days is 365 × 86,400,000 = 31,536,000,000 ms, so 31536000001 is one millisecond over. A
    // negative figure gets the general range message instead.
    const Refusal cases[] = {
        {R"({"kind":"complete","lost":{"picture_ms":31536000001,"sound_ms":0}})",
         R"(recording state: member "lost.picture_ms" is longer than a year)"},
        {R"({"kind":"complete","lost":{"picture_ms":0,"sound_ms":-1}})",
         R"(recording state: member "lost.sound_ms" is out of range)"},
    };
    for (const auto& c : cases) {
        auto r = qov::parse_recording_state(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.message);
    }
}

// Member order does not matter and unknown members such as "extra" are ignored.
TEST(RecordingState, Reads) {
    EXPECT_EQ(*qov::parse_recording_state(R"({"kind":"complete"})"),
              RecordingState{state::Complete{}});
    EXPECT_EQ(*qov::parse_recording_state(
                  R"({"extra":1,"reason":"the disk is full","kind":"incomplete"})"),
              RecordingState{state::Incomplete{"the disk is full"}});

    // kind is case sensitive, a null reason is refused with its JSON type named, a non-object is
    // refused, and a member given twice is caught by the JSON layer, whose message is wrapped.
    const Refusal cases[] = {
        {R"({"kind":"incomplete"})", R"(recording state: missing member "reason")"},
        {R"({"reason":"x"})", R"(recording state: missing member "kind")"},
        {R"({"kind":"Complete"})", R"(recording state: member "kind" names an unknown variant)"},
        {R"({"kind":"incomplete","reason":null})",
         R"(recording state: member "reason" must be a string, not null)"},
        {R"("complete")", "recording state must be an object, not a string"},
        {R"({"kind":"complete","kind":"complete"})",
         R"(recording state: invalid JSON (member "kind" given twice))"},
    };
    for (const auto& c : cases) {
        auto r = qov::parse_recording_state(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.message);
    }
}

// Only the exact lowercase words are read. Case, a trailing space, the empty string and other
// words all give the same single error.
TEST(ProcessingPreference, TextsRoundTripAndOthersAreRefused) {
    EXPECT_EQ(qov::text_of(ProcessingPreference::Auto), "auto");
    EXPECT_EQ(qov::text_of(ProcessingPreference::Skip), "skip");
    EXPECT_EQ(*qov::parse_processing_preference("auto"), ProcessingPreference::Auto);
    EXPECT_EQ(*qov::parse_processing_preference("skip"), ProcessingPreference::Skip);
    for (const char* bad : {"Auto", "", "skip ", "none"}) {
        auto r = qov::parse_processing_preference(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "unknown processing preference");
    }
}

}  // namespace
