// The recording catalogue: capture bookkeeping, the one-time import and the catalogue's reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "store/detail.h"
#include "store/store.h"
#include "testing/catalogue_fixture.h"
#include "testing/instants.h"
#include "testing/store_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = qov::session_state;

using qov::testing::at;
using qov::testing::Catalogue;
using qov::testing::meet_meeting;
using qov::testing::write_file;

namespace {

// The column's text: a UTF-8 path as it is, so rows written before read back unchanged; any other
// path escaped so that it reads back byte for byte.
TEST(CataloguePath, KeepsEachPathsBytes) {
    // Each case pairs a path with the text the column must hold. A path whose bytes are valid
    // UTF-8 and do not begin with "%" is stored as it is; spaces and a "%" in the middle stay
    // unescaped. Any other path gets a leading "%" marker, and then every odd byte and every
    // literal "%" is escaped. For example, "/v/caf\xe9.mp4" becomes "%/v/caf%E9.mp4", and "%v.mp4"
    // becomes "%%25v.mp4". In "/v/\xc3\xa9\xe2\x82.mp4" the complete sequence stays raw and only
    // the two bytes of the cut-off one are escaped.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {"/v/a b.mp4", "/v/a b.mp4"},
        {"/v/100%.mp4", "/v/100%.mp4"},
        {"/v/caf\xc3\xa9.mp4", "/v/caf\xc3\xa9.mp4"},
        {"/v/caf\xe9.mp4", "%/v/caf%E9.mp4"},
        {"/v/100%\xff\xfe.mp4", "%/v/100%25%FF%FE.mp4"},
        {"/v/\xc3\xa9\xe2\x82.mp4", "%/v/\xc3\xa9%E2%82.mp4"},
        {"%v.mp4", "%%25v.mp4"},
    };
    // Both directions are checked for every case. The path must give the expected text, and that
    // text must give back the exact native bytes; the streamed value names the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(qov::store_detail::path_text(c.path), c.text) << c.path;
        EXPECT_EQ(qov::store_detail::path_of_text(c.text).native(), c.path) << c.text;
    }
}

// Drives one scheduled session through Starting, Recording, Finalizing and Saved to see when
// capture_metadata and the catalogue row are written.
TEST_F(Catalogue, CaptureBookkeepingFromStartToSaved) {
    const auto m = meet_meeting();
    const qov::SessionOrigin origin{m};
    const auto file = folder_ / "2025-03-01 0901 Weekly sync.mp4";
    const qov::Instant starting = at("2025-03-01T09:00:30Z");
    ASSERT_TRUE(store().save_session_at(origin, st::Starting{}, starting));
    // The capture_metadata row is keyed by the session id in its JSON form, so the raw queries
    // below must spell the key the same way.
    const std::string key = R"({"scheduled":"ev1"})";
    EXPECT_EQ(
        text("SELECT title || '|' || platform || '|' || started_at || '|' || attendees FROM "
             "capture_metadata "
             "WHERE session = '" +
             key + "'"),
        R"(Weekly sync|meet|2025-03-01T09:00:30.000000000Z|[{"name":"Ann","email":"ann@example.com"}])");

    const qov::Instant recording = at("2025-03-01T09:01:00Z");
    ASSERT_TRUE(store().save_session_at(origin, st::Recording{recording, file}, recording));
    // Recording overwrites the start written at Starting with the recording's own instant,
    // 09:01:00 rather than 09:00:30.
    EXPECT_EQ(text("SELECT started_at FROM capture_metadata"), "2025-03-01T09:01:00.000000000Z");

    // The file must exist before Saved so that a row can be made from it.
    write_file(file);
    const qov::Instant saved = at("2025-03-01T09:31:00Z");
    ASSERT_TRUE(store().save_session_at(origin, st::Finalizing{file}, saved));
    // Finalizing alone creates no catalogue row; only Saved does.
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(store().save_session_at(origin, st::Saved{file}, saved));
    // A repeated Saved five seconds later still leaves a single row, and ended_at stays at the
    // first save, as the check below shows.
    ASSERT_TRUE(store().save_session_at(origin, st::Saved{file}, saved + 5s));
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    const auto& r = catalogue[0];
    EXPECT_EQ(r.session, qov::SessionId{qov::session_id::Scheduled{m.id}});
    EXPECT_EQ(r.title, "Weekly sync");
    EXPECT_EQ(r.platform, qov::meeting::Platform::Meet);
    // The catalogue start comes from the Recording state, not from Starting.
    EXPECT_EQ(r.started_at, recording);
    EXPECT_EQ(r.ended_at, saved);
    EXPECT_EQ(r.attendees, m.attendees);
    EXPECT_EQ(r.state, qov::RecordingState{qov::recording_state::Complete{}});
    // Saving also queues a job for the new recording, keyed by its id text, with zero attempts.
    EXPECT_EQ(text("SELECT state FROM jobs WHERE recording = '" + r.id.text() + "'"),
              R"({"kind":"queued","attempts":0})");
    EXPECT_EQ(*store().session(m.id), qov::SessionState{st::Saved{file}});

    // The capture metadata stays; a later start of the same session replaces it.
    ASSERT_TRUE(store().save_session_at(origin, st::Starting{}, at("2025-03-01T09:40:00Z")));
    EXPECT_EQ(text("SELECT started_at FROM capture_metadata"), "2025-03-01T09:40:00.000000000Z");
}

// A Failed state that names an existing file is catalogued as Incomplete. The origin supplies the
// title, the platform and the start, because no capture metadata was written.
TEST_F(Catalogue, FailedCaptureWithAFileIsIncomplete) {
    qov::Unscheduled call{"Zoom call 10:00", at("2025-03-01T10:00:00Z"),
                          qov::meeting::Platform::Zoom};
    const auto file = folder_ / "2025-03-01 1000 Zoom call 10:00 (incomplete).mp4";
    write_file(file);
    // No capture metadata: the origin gives title, platform and start.
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{call},
                                st::Failed{"the disk is full", file, {}, qov::StopCause::DiskFull},
                                at("2025-03-01T10:20:00Z")));
    // A later failure without a file adds no row and leaves the first failure's reason and cause
    // in place.
    ASSERT_TRUE(store().save_session_at(
        qov::SessionOrigin{call}, st::Failed{"no file", std::nullopt}, at("2025-03-01T10:21:00Z")));
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].title, "Zoom call 10:00");
    EXPECT_EQ(catalogue[0].platform, qov::meeting::Platform::Zoom);
    EXPECT_EQ(catalogue[0].started_at, call.started_at);
    // The middle member is left empty, matching the empty member of the Failed state above; the
    // stop cause carries over unchanged.
    const qov::RecordingState incomplete =
        qov::recording_state::Incomplete{"the disk is full", {}, qov::StopCause::DiskFull};
    EXPECT_EQ(catalogue[0].state, incomplete);
}

// Saved is given an instant a minute before the recording began, and the stored end is clamped to
// the start, so both read 09:05:00.
TEST_F(Catalogue, EndNeverBeforeStart) {
    const auto m = meet_meeting();
    const auto file = folder_ / "x.mp4";
    write_file(file);
    const qov::Instant start = at("2025-03-01T09:05:00Z");
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Recording{start, file}, start));
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Saved{file}, start - 1min));
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].started_at, start);
    EXPECT_EQ(catalogue[0].ended_at, start);
}

// The import catalogues the file first with no session. A later Saved session must adopt that same
// row rather than add a second one.
TEST_F(Catalogue, SessionClaimsAFileTheImportFoundFirst) {
    const auto m = meet_meeting();
    const auto file = folder_ / "2025-03-01 0900 Weekly sync.mp4";
    write_file(file);
    ASSERT_TRUE(store().import_recordings(folder_));
    const auto before = rows();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].session, std::nullopt);

    // The session saved it from a temporary name, so only the identity ties them together.
    const auto temp = folder_ / ".qovmark-1.mp4";
    // A hard link shares the file's identity while the path differs, so only the stored identity
    // can match the two.
    fs::create_hard_link(file, temp);
    const qov::Instant start = at("2025-03-01T09:01:00Z");
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Recording{start, temp}, start));
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Saved{temp},
                                        at("2025-03-01T09:30:00Z")));
    auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    // The same row id shows the session filled in the imported row instead of making a new one.
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].session, qov::SessionId{qov::session_id::Scheduled{m.id}});
    EXPECT_EQ(after[0].title, "Weekly sync");
    EXPECT_EQ(after[0].platform, qov::meeting::Platform::Meet);
    EXPECT_EQ(after[0].started_at, start);
    EXPECT_EQ(after[0].attendees, m.attendees);
    // The path stays the one the import found, not the temporary name the session saved under.
    EXPECT_EQ(after[0].file, file);
}

// Stored session rows are written straight into the table with no catalogue entries. The import
// must turn them into recordings once, and then mark the settings flag so that later runs skip
// them.
TEST_F(Catalogue, OneTimeImportOfStoredSessionsRunsOnce) {
    const auto m = meet_meeting();
    const auto saved = folder_ / "2025-03-01 0900 Weekly sync.mp4";
    const auto orphan = dir_ / "elsewhere.mp4";  // outside the folder, meeting row gone
    const auto later = dir_ / "later.mp4";
    write_file(saved);
    write_file(orphan);
    write_file(later);
    ASSERT_TRUE(
        store().upsert_meetings({at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")}, {m}));
    // States written as an older version of the app left them, without catalogue entries.
    exec("INSERT INTO sessions VALUES ('ev1', '{\"kind\":\"Saved\",\"path\":\"" + saved.native() +
         "\"}')");
    exec(
        "INSERT INTO sessions VALUES ('old', '{\"kind\":\"Failed\",\"reason\":\"cut "
        "off\",\"file\":\"" +
        orphan.native() + "\"}')");

    ASSERT_TRUE(store().import_recordings(folder_));
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 2u);
    // The test takes no row order for granted; each row is picked by its file.
    const auto& by_session = catalogue[0].file == saved ? catalogue[0] : catalogue[1];
    const auto& by_orphan = catalogue[0].file == saved ? catalogue[1] : catalogue[0];
    EXPECT_EQ(by_session.session, qov::SessionId{qov::session_id::Scheduled{m.id}});
    // With a meeting row and no capture metadata, the start is the meeting's scheduled start.
    EXPECT_EQ(by_session.started_at, m.range.start);
    EXPECT_EQ(by_session.title, "Weekly sync");
    EXPECT_EQ(by_orphan.file, orphan);
    EXPECT_EQ(by_orphan.session,
              qov::SessionId{qov::session_id::Scheduled{*qov::EventId::try_from("old")}});
    // No meeting row exists for "old", so the title is the file's stem and the start is the file's
    // modified time.
    EXPECT_EQ(by_orphan.title, "elsewhere");
    EXPECT_EQ(by_orphan.state, qov::RecordingState{qov::recording_state::Incomplete{"cut off"}});
    EXPECT_EQ(by_orphan.started_at, qov::recordings::metadata(orphan)->modified);
    // This flag is what stops a second import from reading the sessions again.
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'recordings_imported'"), "true");

    exec("INSERT INTO sessions VALUES ('next', '{\"kind\":\"Saved\",\"path\":\"" + later.native() +
         "\"}')");
    // The new "next" session is not catalogued, because the flag is already set, and the count
    // stays at 2.
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(rows().size(), 2u);
}

// A session row that cannot be read is set aside; the sessions around it are imported.
TEST_F(Catalogue, AnUnreadableSessionDoesNotStopTheImport) {
    // Row "t" is not JSON and is skipped. Session "s" and the folder file "a.mp4" are both
    // catalogued, and the flag is still set.
    const auto saved = dir_ / "saved.mp4";
    write_file(saved);
    write_file(folder_ / "a.mp4");
    exec("INSERT INTO sessions VALUES ('s', '{\"kind\":\"Saved\",\"path\":\"" + saved.native() +
         "\"}')");
    exec("INSERT INTO sessions VALUES ('t', 'not json')");
    auto imported = store().import_recordings(folder_);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(text("SELECT count(*) FROM settings"), "1");
    EXPECT_EQ(text("SELECT count(*) FROM recordings"), "2");
    EXPECT_EQ(text("SELECT count(*) FROM recordings WHERE session = '{\"scheduled\":\"s\"}'"), "1");
}

// Unlike an unreadable row, a session file under an empty event id fails the whole import. Neither
// the flag nor any recording is written, not even the folder's "a.mp4".
TEST_F(Catalogue, SessionFileStoredUnderAnEmptyEventIdFailsTheImport) {
    const auto file = dir_ / "cut off.mp4";
    write_file(file);
    write_file(folder_ / "a.mp4");
    exec("INSERT INTO sessions VALUES ('', '{\"kind\":\"Saved\",\"path\":\"" + file.native() +
         "\"}')");
    auto r = store().import_recordings(folder_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "stored row for " + file.native() + " is invalid: event id is empty");
    EXPECT_EQ(text("SELECT count(*) FROM settings"), "0");
    EXPECT_EQ(text("SELECT count(*) FROM recordings"), "0");
}

// Titles come from the file stems. After the update, "a" and "b" share a start and "c" is a day
// later, so "c" is listed first.
TEST_F(Catalogue, RecordingsNewestFirstAndCorruptRowsAreSetAside) {
    for (const char* name : {"b.mp4", "a.mp4", "c.mp4"}) write_file(folder_ / name);
    ASSERT_TRUE(store().import_recordings(folder_));
    exec(
        "UPDATE recordings SET started_at = '2025-03-01T09:00:00.000000000Z', ended_at = "
        "started_at "
        "WHERE title IN ('a', 'b')");
    exec(
        "UPDATE recordings SET started_at = '2025-03-02T09:00:00.000000000Z', ended_at = "
        "started_at "
        "WHERE title = 'c'");
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 3u);
    EXPECT_EQ(catalogue[0].title, "c");
    // Rows that share a start are ordered by id text, ascending.
    EXPECT_LT(catalogue[1].id.text(), catalogue[2].id.text());

    // A loss longer than 32-bit milliseconds hold is read as it was written.
    exec(
        "UPDATE recordings SET state = "
        "'{\"kind\":\"complete\",\"lost\":{\"picture_ms\":5000000000,\"sound_ms\":0}}' "
        "WHERE title = 'a'");
    // 5,000,000,000 ms is beyond both the signed and the unsigned 32-bit range (about 2.1 and 4.3
    // billion), yet it reads back exactly.
    for (const auto& r : rows()) {
        if (r.title != "a") continue;
        EXPECT_EQ(r.state, (qov::RecordingState{qov::recording_state::Complete{
                               {std::chrono::milliseconds(5000000000), {}}}}));
    }

    // Each case damages row "c" in one way; a null reason means only the message prefix is
    // checked. The year limit is 365 × 86,400,000 = 31,536,000,000 ms, so 31,536,000,001 is
    // refused and 5,000,000,000 is not.
    struct Case {
        const char* set;
        const char* reason;
    } cases[] = {
        {"process = 'never'", "unknown processing preference"},
        {"platform = 'teams'", "unknown recording platform"},
        {"state = '{\"kind\":\"done\"}'", nullptr},
        {"state = '{\"kind\":\"complete\",\"lost\":{\"picture_ms\":31536000001,\"sound_ms\":0}}'",
         "recording state: member \"lost.picture_ms\" is longer than a year"},
        {"state = '{\"kind\":\"complete\",\"lost\":{\"picture_ms\":1,\"sound_ms\":-5}}'", nullptr},
        {"started_at = '2025-13-01T09:00:00Z'", nullptr},
        {"session = '{}'", nullptr},
        {"attendees = '[1]'", nullptr},
        {"id = 'not-a-uuid'", nullptr},
    };
    // A savepoint per case undoes each damage before the next case, so every case starts from the
    // three good rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        exec("SAVEPOINT s");
        // The check of `process` would refuse the bad value; the row is damaged behind its back.
        exec("PRAGMA ignore_check_constraints = 1");
        exec(std::string("UPDATE recordings SET ") + c.set + " WHERE title = 'c'");
        qov::Unreadable unreadable;
        // A null first argument asks for no identities; the unreadable row goes into the out-list
        // instead of failing the call.
        auto r = store().recordings(nullptr, &unreadable);
        ASSERT_TRUE(r) << r.error().display();
        // The other two are listed, in their order.
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].id, catalogue[1].id);
        EXPECT_EQ((*r)[1].id, catalogue[2].id);
        ASSERT_EQ(unreadable.size(), 1u);
        // When the id itself is damaged, the message names the stored text; otherwise it names row
        // "c"'s id, which is the newest.
        const std::string id =
            std::string(c.set).starts_with("id") ? "not-a-uuid" : catalogue[0].id.text();
        const std::string prefix = "stored row for " + id + " is invalid: ";
        EXPECT_TRUE(unreadable[0].display().starts_with(prefix)) << unreadable[0].display();
        if (c.reason != nullptr) {
            EXPECT_EQ(unreadable[0].display(), prefix + c.reason);
        }
        // The list reads it the same way, and so does every other caller without asking.
        qov::Unreadable listed_aside;
        auto listed = store().recording_listing({}, &listed_aside);
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(listed->size(), 2u);
        EXPECT_EQ(listed_aside.size(), 1u);
        // The call without an out-list also succeeds and leaves out the bad row.
        EXPECT_EQ(store().recordings()->size(), 2u);
        exec("ROLLBACK TO s");
        exec("RELEASE s");
        exec("PRAGMA ignore_check_constraints = 0");
    }
}

// Starts fall into four groups by rowid % 4. Group 0 has no fraction and compares as text, so 'Z'
// (0x5A) sorts above '.' (0x2E). "…09:00:00Z" therefore lists before the equal instant
// "…09:00:00.000000000Z" under DESC, and the reader must keep that text order.
TEST_F(Catalogue, LargeCatalogueReadsInTheOrderOfItsIndexedQuery) {
    for (int i = 0; i < 1100; ++i) write_file(folder_ / ("call " + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(store().import_recordings(folder_));
    // Few distinct starts, so that most rows are ordered by id; one start without a fraction,
    // which sorts by its text, as the query does.
    exec(
        "UPDATE recordings SET started_at = CASE rowid % 4 WHEN 0 THEN '2025-03-01T09:00:00Z' "
        "ELSE '2025-03-0' || (rowid % 4) || 'T09:00:00.000000000Z' END, ended_at = "
        "'2025-03-09T00:00:00.000000000Z'");
    std::vector<std::string> ids;
    std::vector<std::optional<std::string>> identities;
    // The reference order and identities come straight from SQL, to be compared with what the
    // store reads.
    auto query = store().connection().prepare(
        "SELECT id, file_identity FROM recordings ORDER BY started_at DESC, id");
    ASSERT_TRUE(query);
    while (*query->step()) {
        ids.push_back(*query->get<std::string>(0));
        identities.push_back(*query->get_optional<std::string>(1));
    }
    ASSERT_EQ(ids.size(), 1100u);

    std::vector<std::optional<std::string>> read_identities;
    // The identities come back in parallel with the rows, one per listed row.
    auto catalogue = store().recordings(&read_identities);
    ASSERT_TRUE(catalogue) << catalogue.error().display();
    ASSERT_EQ(catalogue->size(), ids.size());
    ASSERT_EQ(read_identities, identities);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ((*catalogue)[i].id.text(), ids[i]) << i;
        // Reading a single row by its id must give the same value as the listing.
        EXPECT_EQ((*catalogue)[i], **store().recording(*qov::RecordingId::parse(ids[i]))) << i;
    }

    // Two unreadable rows are set aside in listing order, wherever they sit in the table, and
    // every other row is listed with its own identity.
    exec("UPDATE recordings SET platform = 'teams' WHERE id IN ('" + ids[900] + "', '" + ids[40] +
         "')");
    // With ids[40] and ids[900] damaged, the rest holds 1098 rows. Position 40 now holds ids[41],
    // because one bad row came before it, and its identity shifts along with it.
    qov::Unreadable unreadable;
    read_identities.clear();
    auto rest = store().recordings(&read_identities, &unreadable);
    ASSERT_TRUE(rest) << rest.error().display();
    ASSERT_EQ(rest->size(), ids.size() - 2);
    ASSERT_EQ(read_identities.size(), rest->size());
    EXPECT_EQ((*rest)[40].id.text(), ids[41]);
    EXPECT_EQ(read_identities[40], identities[41]);
    ASSERT_EQ(unreadable.size(), 2u);
    EXPECT_EQ(unreadable[0].display(),
              "stored row for " + ids[40] + " is invalid: unknown recording platform");
    // The set-aside entry carries the row's id text in event_id.
    EXPECT_EQ(unreadable[1].event_id, ids[900]);
}

// A row saved before its file existed has no stored identity, so recording_file gives nothing
// until the import stores one.
TEST_F(Catalogue, RecordingFileNeedsAStoredIdentity) {
    const qov::Unscheduled call{"Zoom call 10:00", at("2025-03-01T10:00:00Z"),
                                qov::meeting::Platform::Zoom};
    const auto file = folder_ / "z.mp4";
    // Saved before the file exists: no identity is stored.
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{call}, st::Saved{file},
                                        at("2025-03-01T10:30:00Z")));
    write_file(file);
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(*store().saved_identity(catalogue[0].id), std::nullopt);
    EXPECT_EQ(*store().recording_file(catalogue[0]), std::nullopt);

    // The folder import back-fills it.
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(*store().recording_file(catalogue[0]));

    // Another file at the same path is not the recording.
    write_file(dir_ / "other.mp4");
    // Renaming another file over the path gives a different identity, so the file is not taken to
    // be the recording.
    fs::rename(dir_ / "other.mp4", file);
    EXPECT_EQ(*store().recording_file(catalogue[0]), std::nullopt);

    auto unknown = catalogue[0];
    unknown.id = qov::RecordingId::generate();
    // For an id with no row, recording_file reports an error, while saved_identity just gives
    // nothing.
    EXPECT_TRUE(store().recording_file(unknown).error().is<qov::store_error::Sqlite>());
    EXPECT_EQ(*store().saved_identity(unknown.id), std::nullopt);
}

}  // namespace
