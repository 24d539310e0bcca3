// The recordings folder and the catalogue: listing, file identity, and the synchronisation with its
// write lock.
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

// An import of the folder that calls `on_statement` with the text of each statement it runs.
auto import_watched(qov::Store& store, const fs::path& folder,
                    const std::function<void(const std::string&)>& on_statement) {
    // Registers a statement trace on the raw connection so that each statement the import starts
    // calls `on_statement` with its SQL. This lets a test act at the moment a chosen statement
    // begins, in the middle of the import.
    sqlite3_trace_v2(
        store.connection().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
            (*static_cast<const std::function<void(const std::string&)>*>(self))(
                sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        const_cast<std::function<void(const std::string&)>*>(&on_statement));
    // The import runs while the trace is active, so every statement it prepares and steps reaches
    // the callback, including the first read that follows the folder's listing.
    auto r = store.import_recordings(folder);
    // The trace holds a pointer to the caller's `on_statement`, which goes out of scope after this
    // call. Clearing it here keeps later statements on the connection from calling through that
    // pointer.
    sqlite3_trace_v2(store.connection().raw(), 0, nullptr, nullptr);
    return r;
}

// Only the first file passes the filter. The hidden temp file, the upper-case extension, the
// `.mov`, the bare `.mp4` name, the directory and the symlink to the kept file are all left out.
TEST_F(Catalogue, DiskFilesKeepsOnlyRecordingFiles) {
    write_file(folder_ / "2025-03-01 0900 Weekly sync.mp4", "12345");
    write_file(folder_ / ".qovmark-temp.mp4");
    write_file(folder_ / "upper.MP4");
    write_file(folder_ / "movie.mov");
    write_file(folder_ / ".mp4");
    fs::create_directory(folder_ / "folder.mp4");
    fs::create_symlink(folder_ / "2025-03-01 0900 Weekly sync.mp4", folder_ / "link.mp4");

    auto files = qov::recording_store::identified_files(folder_);
    ASSERT_TRUE(files) << files.error().display();
    ASSERT_EQ(files->size(), 1u);
    const auto& f = (*files)[0].file;
    // The identity carried by the listing must equal what `file_identity` computes for the same
    // path on its own.
    EXPECT_EQ((*files)[0].identity, *qov::recording_store::file_identity(f.path));
    EXPECT_EQ(f.path, folder_ / "2025-03-01 0900 Weekly sync.mp4");
    EXPECT_EQ(f.size, 5u);
    // `modified` must keep the full nanosecond mtime. For example, a file with `tv_sec` 10 and
    // `tv_nsec` 5 has a count of 10'000'000'005.
    struct stat sb {};
    ASSERT_EQ(::stat(f.path.c_str(), &sb), 0);
    EXPECT_EQ(f.modified.time_since_epoch().count(),
              static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec);

    // A folder that does not exist is a successful, empty listing rather than an error.
    auto none = qov::recording_store::identified_files(dir_ / "missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A regular file given as the folder is an error, unlike the missing folder above.
    auto not_a_folder = qov::recording_store::identified_files(f.path);
    EXPECT_FALSE(not_a_folder);
}

// Each block of 100 indices leaves out four entries (7, 8, 9 and 10). Over 1200 files that is 48
// left out, so 1152 are kept.
TEST_F(Catalogue, ListingOfALargeFolderIsOneLookPerEntryInFolderOrder) {
    // Enough files for the looks to be shared out over threads, with entries to leave out
    // scattered among them.
    for (int i = 0; i < 1200; ++i) {
        const std::string name = "2025-03-01 0900 call " + std::to_string(i);
        switch (i % 100) {
            case 7:
                fs::create_directory(folder_ / (name + ".mp4"));
                break;
            case 8:
                write_file(folder_ / ("." + name + ".mp4"));
                break;
            case 9:
                write_file(folder_ / (name + ".mov"));
                break;
            case 10:
                // The symlink points at a regular recording, so it tests that links are dropped
                // even when their target would pass.
                fs::create_symlink(folder_ / "2025-03-01 0900 call 0.mp4",
                                   folder_ / (name + ".mp4"));
                break;
            default:
                write_file(folder_ / (name + ".mp4"), std::string(i % 13, 'x'));
        }
    }
    // The expected list is built in `directory_iterator` order, so it checks that the threaded
    // listing keeps the folder's own order and does not sort or reorder by thread.
    std::vector<qov::recording_store::IdentifiedFile> expected;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // `recording_name` is the name filter: it drops the hidden files and the `.mov` files by
        // name alone.
        if (!qov::recordings::recording_name(entry.path().filename().native())) continue;
        // `is_regular_file` follows symlinks, so the separate `is_symlink` check is what drops the
        // links made at index 10.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        expected.push_back(**qov::recording_store::identified_file(entry.path()));
    }
    ASSERT_EQ(expected.size(), 1152u);

    auto files = qov::recording_store::identified_files(folder_);
    ASSERT_TRUE(files) << files.error().display();
    ASSERT_EQ(files->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*files)[i].file, expected[i].file) << i;
        EXPECT_EQ((*files)[i].identity, expected[i].identity) << i;
    }
}

// `title_of` removes a leading date-and-time prefix only when the prefix has the exact digit shape
// and something follows it. Otherwise the whole stem is kept.
TEST_F(Catalogue, TitleOfFileNames) {
    struct Case {
        const char* path;
        const char* title;
    } cases[] = {
        {"/r/2026-03-09 0905 Weekly sync.mp4", "Weekly sync"},
        {"/r/2026-03-09 0905 .mp4", "2026-03-09 0905 "},  // only the prefix: kept whole
        {"/r/Notes.v2.mp4", "Notes.v2"},
        {"/r/2026-3-09 0905 Odd.mp4", "2026-3-09 0905 Odd"},
        {"/r/9999-99-99 9999 x.mp4", "x"},  // digit-ness only
        {"/r/plain.mp4", "plain"},
        {"/r/\xff\xfe.mp4", ""},
        {"/r/..", ""},
    };
    // A name that is not UTF-8 and a path with no stem both give an empty title, not an error.
    for (const auto& c : cases)
        EXPECT_EQ(qov::recordings::title_of(fs::path(c.path)), c.title) << c.path;
}

// An identity is the text "device:inode:birth", where the birth part is digits only. It stays the
// same through symlinks and renames, but a copy gets a new one.
TEST_F(Catalogue, FileIdentityFollowsTheFileNotThePath) {
    const auto a = folder_ / "a.mp4";
    write_file(a);
    auto id = qov::recording_store::file_identity(a);
    ASSERT_TRUE(id && *id);
    struct stat sb {};
    ASSERT_EQ(::stat(a.c_str(), &sb), 0);
    // The device and inode come from `stat` on the same path, so the identity's first two fields
    // must match them exactly.
    const std::string head = std::to_string(static_cast<std::uint64_t>(sb.st_dev)) + ":" +
                             std::to_string(sb.st_ino) + ":";
    ASSERT_TRUE(id->value().starts_with(head)) << **id;
    const std::string birth = id->value().substr(head.size());
    EXPECT_TRUE(std::all_of(birth.begin(), birth.end(), [](char c) {
        return c >= '0' && c <= '9';
    })) << **id;

    // `file_identity` follows the link, so the link and its target share one identity.
    fs::create_symlink(a, folder_ / "link");
    EXPECT_EQ(*qov::recording_store::file_identity(folder_ / "link"), *id);
    fs::rename(a, folder_ / "b.mp4");
    EXPECT_EQ(*qov::recording_store::file_identity(folder_ / "b.mp4"), *id);
    // `copy_file` makes a new inode, so the copy is a different file even though its bytes are the
    // same.
    fs::copy_file(folder_ / "b.mp4", folder_ / "c.mp4");
    EXPECT_NE(*qov::recording_store::file_identity(folder_ / "c.mp4"), *id);

    // A path that no longer exists gives a success holding `nullopt`, which tells callers "not
    // there" apart from a failure.
    EXPECT_EQ(*qov::recording_store::file_identity(folder_ / "a.mp4"), std::nullopt);
    EXPECT_EQ(*qov::recording_store::file_identity(folder_ / "link"),
              std::nullopt);  // dangling now
    // Looking through a regular file as if it were a folder fails. That is reported as an error,
    // not as absence.
    auto through_file = qov::recording_store::file_identity(folder_ / "b.mp4" / "x");
    EXPECT_FALSE(through_file);
}

TEST_F(Catalogue, NewFileGetsARowAndKeepsItWhenRenamed) {
    const auto first = folder_ / "2025-03-01 0900 Design review.mp4";
    write_file(first);
    ASSERT_TRUE(store().import_recordings(folder_));
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    const auto r = catalogue[0];
    auto disk = qov::recordings::metadata(first);
    ASSERT_TRUE(disk);
    EXPECT_EQ(r.title, "Design review");
    // A file with no session takes both its start and end times from the file's mtime.
    EXPECT_EQ(r.started_at, disk->modified);
    EXPECT_EQ(r.ended_at, disk->modified);
    EXPECT_EQ(r.file, first);
    EXPECT_EQ(r.session, std::nullopt);
    EXPECT_EQ(r.platform, std::nullopt);
    EXPECT_TRUE(r.attendees.empty());
    EXPECT_EQ(r.state, qov::RecordingState{qov::recording_state::Complete{}});
    EXPECT_EQ(r.process, qov::ProcessingPreference::Auto);
    // The row keeps the identity of the file it was made from, and that identity is what later
    // imports match on.
    EXPECT_EQ(*store().saved_identity(r.id), *qov::recording_store::file_identity(first));
    EXPECT_EQ(*store().recording_file(r), disk);

    const auto renamed = folder_ / "Design review (final).mp4";
    fs::rename(first, renamed);
    // `recording_file` checks that the stored path still holds the saved identity. After the
    // rename it reports nothing until an import moves the row.
    EXPECT_EQ(*store().recording_file(r), std::nullopt);  // the path no longer holds it
    ASSERT_TRUE(store().import_recordings(folder_));
    catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    // The rename is matched by identity, so the same row (same id) now points at the new name.
    EXPECT_EQ(catalogue[0].id, r.id);
    EXPECT_EQ(catalogue[0].file, renamed);
    // `source_file` keeps the path the row was first catalogued from, even after the row moves.
    EXPECT_EQ(text("SELECT source_file FROM recordings"), first.native());
    EXPECT_TRUE(*store().recording_file(catalogue[0]));

    // A copy is another file with a row of its own.
    fs::copy_file(renamed, folder_ / "copy.mp4");
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(rows().size(), 2u);
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(rows().size(), 2u);
}

// A file named by a session that is still recording or finalizing belongs to that session and is
// skipped by the import.
TEST_F(Catalogue, FileStillBeingRecordedIsNotCatalogued) {
    const auto file = folder_ / "2025-03-01 0900 Weekly sync.mp4";
    write_file(file);
    const auto m = meet_meeting();
    ASSERT_TRUE(store().save_session_at(qov::SessionOrigin{m}, st::Recording{m.range.start, file},
                                        m.range.start));
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_TRUE(rows().empty());

    qov::Unscheduled call{"Slack huddle 10:00", at("2025-03-01T10:00:00Z"),
                          qov::meeting::Platform::Slack};
    const auto other = folder_ / "huddle.mp4";
    write_file(other);
    ASSERT_TRUE(
        store().save_session_at(qov::SessionOrigin{call}, st::Finalizing{other}, call.started_at));
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_TRUE(rows().empty());

    // A state whose kind is spelled with an escape is read as that kind all the same (in a
    // folder whose name does not spell it either).
    const auto calls = dir_ / "Calls";
    fs::create_directory(calls);
    const auto escaped = calls / "escaped.mp4";
    write_file(escaped);
    // The raw insert bypasses `save_session_at`, so the state's kind is stored with a JSON escape.
    // The skip must therefore come from parsing the state, not from matching its text.
    exec(
        "INSERT INTO sessions VALUES ('ev2', '{\"kind\":\"Recordin\\u0067\",\"started_at\":"
        "\"2025-03-01T11:00:00Z\",\"path\":\"" +
        escaped.native() + "\"}')");
    ASSERT_TRUE(store().import_recordings(calls));
    EXPECT_TRUE(rows().empty());
}

// A listed file that no longer exists when `sync_files` reaches it is skipped without failing the
// whole sync. The other file is still written.
TEST_F(Catalogue, FileVanishingAfterTheListingIsSkipped) {
    const auto kept = folder_ / "kept.mp4";
    write_file(kept);
    auto listed = qov::recording_store::identified_files(folder_);
    ASSERT_TRUE(listed && listed->size() == 1u);
    const qov::DiskFile gone{folder_ / "gone.mp4", 10, at("2025-03-01T09:00:00Z")};

    // The gone entry uses a made-up identity and the kept file uses its real listing, so only the
    // kept file can be matched on disk.
    std::vector<qov::recording_store::IdentifiedFile> files = {{"1:2:3", gone}, (*listed)[0]};
    // The test opens and commits the write transaction around `sync_files` itself, as the import
    // would around its own writes.
    auto tx = qov::sqlite::write_transaction(store().connection());
    ASSERT_TRUE(tx);
    auto r = qov::recording_store::sync_files(store().connection(), files);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(tx->commit());
    auto catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].file, kept);
}

TEST_F(Catalogue, ImportWritesOnlyOnWhatAFileIsAfterItsListing) {
    // The file changes between the folder's listing and the import's first read of the
    // catalogue: what is written follows the file as it is then, not as it was listed.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool catalogued;
    } cases[] = {
        {"removed", [](const fs::path& f) { fs::remove(f); }, false},
        {"replaced",
         [](const fs::path& f) {
             // The replacement is written under another name and then renamed over the path, so
             // the same path now holds a new inode with a different identity.
             write_file(f.parent_path() / "other");
             fs::rename(f.parent_path() / "other", f);
         },
         true},
    };
    // Each case gets its own folder and database, so rows from one case cannot match files of
    // another.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / ("folder " + std::to_string(++n));
        fs::create_directories(folder);
        auto sync = qov::Store::open(dir_ / ("case " + std::to_string(n) + ".sqlite"), 0ms);
        ASSERT_TRUE(sync);
        const auto kept = folder / "kept.mp4";
        write_file(kept);
        // The first import catalogues `kept.mp4`, so the watched import has only `new.mp4` left to
        // decide on.
        ASSERT_TRUE(sync->import_recordings(folder));
        const auto file = folder / "new.mp4";
        write_file(file);

        bool changed = false;
        // The callback fires at the import's first statement. The `changed` flag makes the file
        // change exactly once, however many statements follow.
        auto r = import_watched(*sync, folder, [&](const std::string&) {
            if (!changed) c.change(file);
            changed = true;
        });
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(changed);

        auto read = sync->recordings();
        ASSERT_TRUE(read);
        std::vector<std::string> files;
        for (const auto& row : *read) files.push_back(row.file.native());
        std::sort(files.begin(), files.end());
        if (c.catalogued) {
            EXPECT_EQ(files, (std::vector<std::string>{kept.native(), file.native()}));
            auto stored =
                sync->connection().prepare("SELECT file_identity FROM recordings WHERE file = ?1");
            ASSERT_TRUE(stored);
            stored->bind(1, file.native());
            ASSERT_TRUE(*stored->step());
            // The stored identity is that of the replacement, not the one captured when the folder
            // was listed.
            EXPECT_EQ(*stored->get<std::string>(0), **qov::recording_store::file_identity(file));
        } else {
            EXPECT_EQ(files, std::vector<std::string>{kept.native()});
        }
    }
}

// A file name that is not UTF-8 is catalogued under its own bytes: the row reopens the same file
// and follows it when it moves.
TEST_F(Catalogue, ANonUtf8FileNameIsCataloguedAndReopensTheSameFile) {
    write_file(folder_ / "ok.mp4");
    const auto odd = folder_ / "bad\xff 100%.mp4";
    write_file(odd);
    // The second import must match the odd name to its own row and not add a duplicate, which is
    // why two rows are expected below.
    ASSERT_TRUE(store().import_recordings(folder_));
    ASSERT_TRUE(store().import_recordings(folder_));
    auto find = [&](const std::filesystem::path& file) -> std::optional<qov::StoredRecording> {
        for (auto& row : rows())
            if (row.file == file) return row;
        return std::nullopt;
    };
    ASSERT_EQ(rows().size(), 2u);
    // The lookup compares paths byte for byte, so the row found must hold the exact non-UTF-8
    // name.
    auto row = find(odd);
    ASSERT_TRUE(row);
    auto reopened = store().recording_file(*row);
    ASSERT_TRUE(reopened && *reopened);
    EXPECT_EQ((*reopened)->path, odd);

    // The new name is also not UTF-8. The row must follow the file by identity to this name.
    const auto moved = folder_ / "caf\xe9.mp4";
    std::filesystem::rename(odd, moved);
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(rows().size(), 2u);
    row = find(moved);
    ASSERT_TRUE(row);
    EXPECT_TRUE(*store().recording_file(*row));
}

// What one connection ran while it held the write lock: the statements, the rows they wrote
// and the rows they read by scanning a table.
struct UnderLock {
    // The raw handle that the hooks are registered on. Both hooks are removed in the destructor,
    // so this object must outlive nothing that uses it.
    sqlite3* db;
    std::vector<std::string> statements;
    std::int64_t rows_written = 0;
    std::int64_t rows_scanned = 0;
    // Set when a read-only statement, other than the allowed two, ran while the write lock was
    // held.
    bool read_only_ran = false;

    // The profile trace fires when each statement finishes, and the update hook fires for each row
    // inserted, updated or deleted. Both receive `this` as their context.
    explicit UnderLock(qov::sqlite::Connection& connection) : db(connection.raw()) {
        sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &UnderLock::finished, this);
        sqlite3_update_hook(db, &UnderLock::written, this);
    }
    // Both hooks point at `this`, so they are cleared before it is destroyed. Later statements
    // would otherwise call into a dead object.
    ~UnderLock() {
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
        sqlite3_update_hook(db, nullptr, nullptr);
    }
    // Copying is disabled because a copy's destructor would clear the hooks while the original
    // still expects them.
    UnderLock(const UnderLock&) = delete;
    UnderLock& operator=(const UnderLock&) = delete;

    // Reports whether the connection holds a write transaction on the main database at the moment
    // of the call.
    bool locked() const { return sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE; }

    // The first few statements, enough to see what ran.
    std::string shown() const {
        std::string out;
        for (std::size_t i = 0; i < statements.size() && i < 8; ++i) out += statements[i] + "\n";
        return out;
    }

    // Runs as each statement finishes. COMMIT is never recorded, because by the time it finishes
    // the transaction state is no longer write.
    static int finished(unsigned, void* self, void* stmt, void*) {
        auto* u = static_cast<UnderLock*>(self);
        auto* st = static_cast<sqlite3_stmt*>(stmt);
        // The full-scan counter is read and reset before the lock check. A reused statement then
        // starts from zero next time, even when this run is not counted.
        const int scanned = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
        if (!u->locked()) return 0;
        const std::string sql = sqlite3_sql(st);
        u->statements.push_back(sql);
        u->rows_scanned += scanned;
        // BEGIN IMMEDIATE and the `data_version` check are allowed. Any other read done while
        // holding the lock sets the flag.
        if (sqlite3_stmt_readonly(st) && sql != "BEGIN IMMEDIATE" && sql != "PRAGMA data_version")
            u->read_only_ran = true;
        return 0;
    }
    static void written(void* self, int, const char*, const char*, sqlite3_int64) {
        auto* u = static_cast<UnderLock*>(self);
        // Rows count only while the write lock is held, so writes done by statements outside a
        // transaction are ignored.
        if (u->locked()) ++u->rows_written;
    }
};

// Renders a session state as the JSON text stored in the `sessions.state` column, for building raw
// inserts.
std::string state_text(const qov::SessionState& state) {
    return qov::json::write(*qov::to_json(state));
}

// Of the 300 sessions, 298 are missed and 2 are still recording into their files. That leaves 298
// catalogued rows after the first import.
TEST_F(Catalogue, SyncHoldsTheWriteLockOnlyForItsWrites) {
    // Years of watched meetings, two of them still recording into files of the folder.
    for (int i = 0; i < 300; ++i) write_file(folder_ / ("meeting " + std::to_string(i) + ".mp4"));
    std::string values = "INSERT INTO sessions (event_id, state) VALUES ";
    for (int i = 0; i < 300; ++i) {
        qov::SessionState state = st::Missed{};
        if (i == 7 || i == 8)
            state = st::Recording{at("2025-03-01T09:00:00Z"),
                                  folder_ / ("meeting " + std::to_string(i) + ".mp4")};
        if (i > 0) values += ", ";
        // All 300 sessions go into a single multi-row insert instead of 300 separate saves.
        values += "('ev" + std::to_string(i) + "', '" + state_text(state) + "')";
    }
    exec(values);
    ASSERT_TRUE(store().import_recordings(folder_));
    ASSERT_EQ(rows().size(), 298u);

    {
        // Nothing changed on disk: nothing is written and the lock is never taken.
        UnderLock lock(store().connection());
        // With nothing changed on disk, no statement runs under the write lock at all, so the
        // import decides every file outside it.
        ASSERT_TRUE(store().import_recordings(folder_));
        EXPECT_TRUE(lock.statements.empty()) << lock.shown();
    }

    // One rename and two new files give three writes: the renamed row's update plus two inserts.
    // The total goes from 298 to 300 rows.
    fs::rename(folder_ / "meeting 3.mp4", folder_ / "renamed.mp4");
    write_file(folder_ / "new 1.mp4");
    write_file(folder_ / "new 2.mp4");
    UnderLock lock(store().connection());
    ASSERT_TRUE(store().import_recordings(folder_));
    EXPECT_EQ(lock.rows_written, 3);
    // No statement under the lock does a full table scan, so its lookups must go through indexes.
    EXPECT_EQ(lock.rows_scanned, 0);
    EXPECT_FALSE(lock.read_only_ran) << lock.shown();
    // BEGIN, the check that nothing changed since the snapshot, and one statement per write.
    EXPECT_EQ(lock.statements.size(), 5u) << lock.shown();
    EXPECT_EQ(rows().size(), 300u);
    // The moved row's `source_file` still holds the name it was first catalogued under.
    EXPECT_EQ(text("SELECT source_file FROM recordings WHERE file = '" +
                   (folder_ / "renamed.mp4").native() + "'"),
              (folder_ / "meeting 3.mp4").native());
}

// While the sync reads on its snapshot, another connection on the same database writes. With no
// wait time, that write succeeds only if the sync holds no lock at that point.
TEST_F(Catalogue, WriteDuringTheSyncIsNotHeldUpAndIsSeenByIt) {
    // A fixed id lets the test tell the other connection's row apart from any row the sync
    // creates.
    const std::string kOtherId = "6f1c1e52-8a4b-4c1e-9a57-3d2f7c4b9e10";
    enum class Holder { None, Other, Sync };
    struct Case {
        const char* name;
        // What another connection writes while the sync decides, given the new file.
        std::function<std::string(const fs::path&)> write;
        // A recording starting into the file means nobody catalogues it. The other's row means the
        // sync must not add its own. An unrelated write leaves the sync to catalogue it once.
        Holder holder;  // of the row that then holds the new file
    } cases[] = {
        {"a recording starts into the new file",
         [](const fs::path& next) {
             return "INSERT INTO unscheduled_sessions (platform, started_at, title, state) VALUES "
                    "('slack', '2025-03-01T10:00:00.000000000Z', 'Slack huddle', '" +
                    state_text(st::Recording{at("2025-03-01T10:00:00Z"), next}) + "')";
         },
         Holder::None},
        {"the new file's session catalogues it",
         [&](const fs::path& next) {
             return "INSERT INTO recordings (id, session, title, started_at, ended_at, attendees, "
                    "file, source_file, file_identity, state, process) VALUES ('" +
                    kOtherId +
                    "', '{\"scheduled\":\"ev9\"}', 'Next', '2025-03-01T10:00:00.000000000Z', "
                    "'2025-03-01T10:30:00.000000000Z', '[]', '" +
                    next.native() + "', '" + next.native() + "', '" +
                    **qov::recording_store::file_identity(next) +
                    "', '{\"kind\":\"complete\"}', 'auto')";
         },
         Holder::Other},
        {"something else changes",
         [](const fs::path&) {
             return std::string("INSERT INTO settings (key, value) VALUES ('elsewhere', '1')");
         },
         Holder::Sync},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / ("folder " + std::to_string(++n));
        fs::create_directories(folder);
        const fs::path db = dir_ / ("case " + std::to_string(n) + ".sqlite");
        // Both stores open the same database file, as two separate connections.
        auto sync = qov::Store::open(db, 0ms);
        auto other = qov::Store::open(db, 0ms);
        ASSERT_TRUE(sync && other);
        write_file(folder / "huddle.mp4");
        ASSERT_TRUE(sync->import_recordings(folder));
        const auto next = folder / "next.mp4";
        write_file(next);

        const std::string statement = c.write(next);
        // Kept as an optional so that the other write runs only once and its result can be checked
        // afterwards.
        std::optional<qov::sqlite::Result<void>> wrote;
        // The sync's first read of the sessions is on its snapshot.
        auto r = import_watched(*sync, folder, [&](const std::string& sql) {
            // The first statement whose text mentions sessions triggers the write. That match also
            // covers `unscheduled_sessions`.
            if (!wrote && sql.find("sessions") != std::string::npos)
                wrote = other->connection().exec(statement);
        });
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(wrote);
        // With no time to wait, the write went through at once.
        EXPECT_TRUE(*wrote) << wrote->error().display();

        // The sync decided with what was written meanwhile.
        auto ids = sync->connection().prepare("SELECT id FROM recordings WHERE file = ?1");
        ASSERT_TRUE(ids);
        ids->bind(1, next.native());
        std::vector<std::string> holders;
        while (*ids->step()) holders.push_back(*ids->get<std::string>(0));
        // Zero, one foreign or one own row for the new file shows whether the sync acted on the
        // other connection's write rather than on its stale snapshot.
        switch (c.holder) {
            case Holder::None:
                EXPECT_TRUE(holders.empty());
                break;
            case Holder::Other:
                EXPECT_EQ(holders, std::vector<std::string>{kOtherId});
                break;
            case Holder::Sync:
                EXPECT_EQ(holders.size(), 1u);
                EXPECT_NE(holders, std::vector<std::string>{kOtherId});
                break;
        }
    }
}

// Both hard-linked names share one identity, so one sync must keep a single row that ends at
// whichever name comes later in the list.
TEST_F(Catalogue, LaterFilesOfOneSyncSeeTheEarlierOnesWrites) {
    // Two names of one file (a hard link) listed in one sync: the row follows the later name.
    const auto first = folder_ / "first.mp4";
    const auto second = folder_ / "second.mp4";
    write_file(first);
    fs::create_hard_link(first, second);
    // Each call builds the listing in the given order and runs `sync_files` inside its own write
    // transaction, committing at the end.
    auto sync = [&](const std::vector<fs::path>& paths) {
        std::vector<qov::recording_store::IdentifiedFile> files;
        for (const auto& p : paths) files.push_back(**qov::recording_store::identified_file(p));
        auto tx = qov::sqlite::write_transaction(store().connection());
        ASSERT_TRUE(tx);
        auto r = qov::recording_store::sync_files(store().connection(), files);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(tx->commit());
    };
    // The first name creates the row and the second moves it. `source_file` keeps the first name.
    sync({first, second});
    EXPECT_EQ(text("SELECT count(*) || ' ' || file || ' ' || source_file FROM recordings"),
              "1 " + second.native() + " " + first.native());
    // In reversed order the same row moves back to `first`, and no second row is added.
    sync({second, first});
    EXPECT_EQ(text("SELECT count(*) || ' ' || file FROM recordings"), "1 " + first.native());

    // A row without an identity is back-filled by the first name and moved by the second.
    exec("UPDATE recordings SET file_identity = NULL");
    sync({first, second});
    EXPECT_EQ(text("SELECT count(*) || ' ' || file FROM recordings"), "1 " + second.native());
    EXPECT_EQ(text("SELECT file_identity FROM recordings"),
              **qov::recording_store::file_identity(first));
}

// A folder whose first import makes every kind of write: new files, two names of one file, a
// row that follows its file to a new name, a row that gets its identity, and a stored session's
// file; each database it is imported into starts with the same rows and session.
class PacedImport : public Catalogue {
  protected:
    // The listing is taken once here: 10 calls, two hard-linked names, plus moved, unidentified
    // and session. That is 15 entries, and the tests reuse it to find the last file written.
    void SetUp() override {
        Catalogue::SetUp();
        for (int i = 0; i < 10; ++i)
            write_file(folder_ / ("2025-03-01 0900 call " + std::to_string(i) + ".mp4"));
        write_file(folder_ / "first.mp4");
        fs::create_hard_link(folder_ / "first.mp4", folder_ / "second.mp4");
        write_file(folder_ / "moved.mp4");
        write_file(folder_ / "unidentified.mp4");
        write_file(folder_ / "session.mp4");
        auto listed = qov::recording_store::identified_files(folder_);
        ASSERT_TRUE(listed);
        listed_ = std::move(*listed);
    }

    // A new database holding what the import starts from.
    qov::Store prepared(const std::string& name) {
        // Each call opens a fresh database, so every case's import starts from identical rows.
        auto store = qov::Store::open(dir_ / name, 2s);
        EXPECT_TRUE(store) << store.error().display();
        const auto row = [](const char* id, const fs::path& file, const std::string& identity) {
            return "INSERT INTO recordings VALUES ('" + std::string(id) +
                   "', NULL, NULL, 'old', NULL, '2025-01-01T09:00:00.000000000Z', "
                   "'2025-01-01T09:00:00.000000000Z', '[]', '" +
                   file.native() + "', '" + file.native() + "', " + identity +
                   ", '{\"kind\":\"complete\"}', 'auto')";
        };
        // It seeds a row at an old path carrying `moved.mp4`'s identity, a row at
        // `unidentified.mp4` with no identity, and a saved session that owns `session.mp4`.
        for (const auto& sql :
             {row("0c9f3a52-8a4b-4c1e-9a57-3d2f7c4b9e10", dir_ / "old name.mp4",
                  "'" + **qov::recording_store::file_identity(folder_ / "moved.mp4") + "'"),
              row("1d2e3f40-8a4b-4c1e-9a57-3d2f7c4b9e10", folder_ / "unidentified.mp4", "NULL"),
              "INSERT INTO sessions VALUES ('ev9', '" +
                  state_text(st::Saved{folder_ / "session.mp4"}) + "')"}) {
            auto r = store->connection().exec(sql);
            EXPECT_TRUE(r) << r.error().display();
        }
        // The store is moved out, and the seeded rows stay in its database file.
        return std::move(*store);
    }

    // Every row but its id, in one order, and the marker of the one-time import.
    static std::vector<std::string> catalogue(qov::Store& store) {
        // Row ids are left out and the rows are sorted, so two imports that write the same content
        // in a different order compare equal.
        auto st = store.connection().prepare(
            "SELECT file, source_file, coalesce(file_identity, '-'), coalesce(session, '-'), "
            "title, coalesce(platform, '-'), started_at, ended_at, attendees, state, process "
            "FROM recordings");
        EXPECT_TRUE(st);
        std::vector<std::string> rows;
        while (st && *st->step()) {
            std::string row;
            // All 11 selected columns are joined with " | ". NULL columns were replaced by "-" in
            // the query, so every `get` returns text.
            for (int c = 0; c < 11; ++c) row += *st->get<std::string>(c) + " | ";
            rows.push_back(std::move(row));
        }
        std::sort(rows.begin(), rows.end());
        auto marker = store.connection().prepare(
            "SELECT count(*) FROM settings WHERE key = 'recordings_imported'");
        EXPECT_TRUE(marker && *marker->step());
        // The marker count records whether the one-time import has run. It is the last element of
        // the result.
        rows.push_back("marked " + std::to_string(*marker->get<std::int64_t>(0)));
        return rows;
    }

    // The folder imported at once into a database of its own, with `before` and `after` run on
    // it around the import.
    std::vector<std::string> alone(const std::string& name,
                                   const std::function<void(qov::Store&)>& before,
                                   const std::function<void(qov::Store&)>& after) {
        // `before` and `after` let a case apply its concurrent write at the point that matches the
        // paced run's outcome.
        auto store = prepared(name);
        if (before) before(store);
        auto r = store.import_recordings(folder_);
        EXPECT_TRUE(r) << r.error().display();
        if (after) after(store);
        return catalogue(store);
    }

    std::vector<qov::recording_store::IdentifiedFile> listed_;
};

TEST_F(PacedImport, AnotherWriterBetweenItsTransactionsChangesNothingOfItsOwn) {
    const auto m = meet_meeting();
    const qov::Unscheduled huddle{"Slack huddle 09:00", at("2025-03-01T09:00:00Z"),
                                  qov::meeting::Platform::Slack};
    // The file the import writes last: still to come when the other connection writes.
    const fs::path last = listed_.back().file.path;
    const auto save = [](qov::Store& store, const qov::SessionOrigin& origin,
                         const qov::SessionState& state) {
        auto r = store.save_session_at(origin, state, at("2025-03-01T09:30:00Z"));
        ASSERT_TRUE(r) << r.error().display();
    };
    // Saves an unrelated state for the huddle, which touches no file of the folder.
    const std::function<void(qov::Store&)> saves_state = [&](qov::Store& other) {
        save(other, qov::SessionOrigin{huddle}, st::Starting{});
    };
    const std::function<void(qov::Store&)> imports = [&](qov::Store& other) {
        ASSERT_TRUE(other.import_recordings(folder_));
    };
    const std::function<void(qov::Store&)> catalogues_last = [&](qov::Store& other) {
        save(other, qov::SessionOrigin{m}, st::Recording{m.range.start, last});
        save(other, qov::SessionOrigin{m}, st::Saved{last});
    };
    const std::function<void(qov::Store&)> records_into_last = [&](qov::Store& other) {
        save(other, qov::SessionOrigin{huddle}, st::Recording{huddle.started_at, last});
    };
    struct Case {
        const char* name;
        std::function<void(qov::Store&)> write;  // once, at the first gap
        // A recording into the last file must come before the import alone, because the paced
        // import sees it before reaching that file. The other writes are applied after.
        bool write_before;  // where the import alone gets the same write: before it or after
        bool every_gap;     // again at every later gap
    } cases[] = {
        {"a session state is saved at every gap", saves_state, false, true},
        {"another import runs whole", imports, false, false},
        {"a session catalogues the last file", catalogues_last, false, false},
        {"a recording starts into the last file", records_into_last, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The expected catalogue comes from an import done in one go on its own database, with the
        // case's write applied before or after it.
        const auto expected =
            alone("alone " + std::to_string(n) + ".sqlite", c.write_before ? c.write : nullptr,
                  c.write_before ? nullptr : c.write);

        const std::string name = "paced " + std::to_string(n) + ".sqlite";
        auto store = prepared(name);
        auto other = qov::Store::open(dir_ / name, 2s);
        ASSERT_TRUE(other);
        int gaps = 0;
        qov::recording_store::Pacing pacing;
        // The import is split into transactions of a small number of writes, and `between` runs in
        // each gap while no transaction is open.
        pacing.writes = 2;
        pacing.between = [&] {
            if (++gaps == 1 || c.every_gap) c.write(*other);
        };
        auto r = qov::recording_store::import_folder(store.connection(), folder_, pacing);
        ASSERT_TRUE(r) << r.error().display();
        // Several transactions, unless another import left nothing to write.
        EXPECT_GE(gaps, c.every_gap ? 3 : 1);
        EXPECT_EQ(catalogue(store), expected);
        // Every file of the folder once, under its own name.
        auto files = store.connection().prepare(
            "SELECT count(*), count(DISTINCT file_identity), count(DISTINCT file) FROM recordings "
            "WHERE file_identity IS NOT NULL");
        ASSERT_TRUE(files && *files->step());
        // The distinct-identity count equals the row count, so no file was catalogued twice. The
        // distinct-path count equals it too, so no two rows share a name.
        EXPECT_EQ(*files->get<std::int64_t>(1), *files->get<std::int64_t>(0));
        EXPECT_EQ(*files->get<std::int64_t>(2), *files->get<std::int64_t>(0));
    }
}

TEST_F(PacedImport, AnImportEndedBetweenTwoTransactionsIsCompletedByTheNext) {
    // Gap 1 comes just after the one-time import of the sessions' files, and gap 4 comes partway
    // through the folder.
    const auto expected = alone("alone.sqlite", nullptr, nullptr);
    // Right after the one-time import of the sessions' files, and halfway through the folder.
    for (int gap : {1, 4}) {
        SCOPED_TRACE(gap);
        const fs::path file = dir_ / ("ended " + std::to_string(gap) + ".sqlite");
        // The returned store is discarded at once, and its seeded rows stay in the file for the
        // child to open.
        prepared(file.filename());
        // The body runs in a child process. Leaving in a gap simulates a process that stops
        // between two committed transactions.
        EXPECT_EXIT(
            {
                auto store = qov::Store::open(file);
                if (!store) std::abort();
                int gaps = 0;
                qov::recording_store::Pacing pacing;
                pacing.writes = 2;
                pacing.between = [&] {
                    // `_exit` skips destructors and exit handlers, so nothing gets to finish or
                    // roll back after the gap.
                    if (++gaps == gap) ::_exit(0);
                };
                (void)qov::recording_store::import_folder(store->connection(), folder_, pacing);
                std::abort();  // ended without a gap to end in
            },
            ::testing::ExitedWithCode(0), "");

        auto store = qov::Store::open(file);
        ASSERT_TRUE(store);
        const auto cut = catalogue(*store);
        // The marker is already set at the cut and there are fewer rows. The next import then
        // finishes the folder and matches the single-run import exactly.
        EXPECT_EQ(cut.back(), "marked 1");
        EXPECT_LT(cut.size(), expected.size());
        ASSERT_TRUE(store->import_recordings(folder_));
        EXPECT_EQ(catalogue(*store), expected);
    }
}

}  // namespace
