#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "store/migrations.h"
#include "testing/temp_dir.h"
#include "testing/umask.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class StoreFile : public ::testing::Test {
  protected:
    void SetUp() override { file_ = dir_ / "qovmark.sqlite"; }

    qov::sqlite::Connection raw() {
        auto c = qov::sqlite::Connection::open(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    static std::string scalar(qov::sqlite::Connection& db, const std::string& sql) {
        auto st = db.prepare(sql);
        EXPECT_TRUE(st) << sql;
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        if (st->is_null(0)) return "NULL";
        auto text = st->get<std::string>(0);
        if (text) return *text;
        return std::to_string(*st->get<std::int64_t>(0));
    }

    static std::set<std::string> objects(qov::sqlite::Connection& db) {
        std::set<std::string> names;
        // FTS5's own shadow tables are its business.
        auto st = db.prepare(
            "SELECT type || ' ' || lower(name) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"
            " AND NOT (type = 'table' AND name GLOB 'segments_fts_*')");
        while (*st->step()) names.insert(*st->get<std::string>(0));
        return names;
    }

    qov::testing::TempDir temp_{"qov-store"};
    fs::path dir_ = temp_.path;
    fs::path file_;
};

const std::set<std::string> kAllObjects = {"table meetings",
                                           "index meetings_by_start",
                                           "table sessions",
                                           "table unscheduled_sessions",
                                           "table settings",
                                           "table recordings",
                                           "index recordings_by_start",
                                           "index recordings_by_identity",
                                           "table capture_metadata",
                                           "table jobs",
                                           "table transcripts",
                                           "table speakers",
                                           "table segments",
                                           "table segments_fts",
                                           "trigger segments_fts_insert",
                                           "trigger segments_fts_delete",
                                           "trigger segments_fts_update"};

TEST_F(StoreFile, NewFileIsCreatedAtTheCurrentVersion) {
    auto store = qov::Store::open(file_);
    ASSERT_TRUE(store) << store.error().display();
    auto& db = store->connection();
    EXPECT_EQ(*db.user_version(), 3u);
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(objects(db), kAllObjects);
}

TEST_F(StoreFile, OpeningAnUpToDateFileChangesNothing) {
    ASSERT_TRUE(qov::Store::open(file_));
    auto db = raw();
    auto before = scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_schema");
    auto changes = scalar(db, "PRAGMA data_version");
    ASSERT_TRUE(qov::Store::open(file_));
    EXPECT_EQ(scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_schema"), before);
    EXPECT_EQ(scalar(db, "PRAGMA data_version"), changes);  // no other connection wrote
}

// Files as earlier versions of the program left them.
void make_version(qov::sqlite::Connection& db, int version) {
    ASSERT_TRUE(db.exec(R"(
        CREATE TABLE meetings (event_id TEXT PRIMARY KEY, title TEXT NOT NULL, start TEXT NOT NULL,
            "end" TEXT NOT NULL, join_url TEXT NOT NULL) STRICT;
        CREATE INDEX meetings_by_start ON meetings (start);
        CREATE TABLE sessions (event_id TEXT PRIMARY KEY, state TEXT NOT NULL) STRICT;
        CREATE TABLE unscheduled_sessions (platform TEXT NOT NULL, started_at TEXT NOT NULL, title TEXT NOT NULL,
            state TEXT NOT NULL, PRIMARY KEY (platform, started_at)) STRICT;
        CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;
        INSERT INTO meetings VALUES ('e1', 'Standup', '2026-01-01T09:00:00.000000000Z',
            '2026-01-01T09:15:00.000000000Z', 'https://meet.google.com/abc-defg-hij');
        INSERT INTO settings VALUES ('settings', '{}');
    )"));
    if (version >= 2) {
        ASSERT_TRUE(db.exec(R"(
            ALTER TABLE meetings ADD COLUMN attendees TEXT NOT NULL DEFAULT '[]';
            CREATE TABLE recordings (id TEXT PRIMARY KEY, session TEXT, owner_sub TEXT, title TEXT NOT NULL,
                platform TEXT, started_at TEXT NOT NULL, ended_at TEXT NOT NULL CHECK (ended_at >= started_at),
                attendees TEXT NOT NULL, file TEXT NOT NULL, source_file TEXT NOT NULL, file_identity TEXT,
                state TEXT NOT NULL, process TEXT NOT NULL CHECK (process IN ('auto', 'skip'))) STRICT;
            CREATE INDEX recordings_by_start ON recordings (started_at);
            CREATE INDEX recordings_by_identity ON recordings (file_identity);
            CREATE TABLE capture_metadata (session TEXT PRIMARY KEY, title TEXT NOT NULL, platform TEXT NOT NULL,
                started_at TEXT NOT NULL, attendees TEXT NOT NULL) STRICT;
            INSERT INTO recordings VALUES ('6f1c0b0e-8d2a-4c4e-9a43-0f5f7a1d2b3c', NULL, NULL, 'Old', 'zoom',
                '2026-01-01T09:00:00.000000000Z', '2026-01-01T09:30:00.000000000Z', '[]', '/m/a.mp4', '/m/a.mp4',
                NULL, '{"kind":"complete"}', 'auto');
        )"));
    }
    if (version > 0) {
        ASSERT_TRUE(db.exec("PRAGMA user_version = " + std::to_string(version)));
    }
}

class EarlierVersions : public StoreFile, public ::testing::WithParamInterface<int> {};

TEST_P(EarlierVersions, MigrateKeepingTheirData) {
    {
        auto db = raw();
        make_version(db, GetParam());
    }
    auto store = qov::Store::open(file_);
    ASSERT_TRUE(store) << store.error().display();
    auto& db = store->connection();
    EXPECT_EQ(*db.user_version(), 3u);
    EXPECT_EQ(objects(db), kAllObjects);
    EXPECT_EQ(scalar(db, "SELECT title || ' ' || attendees FROM meetings WHERE event_id = 'e1'"),
              "Standup []");
    EXPECT_EQ(scalar(db, "SELECT value FROM settings WHERE key = 'settings'"), "{}");
    if (GetParam() >= 2) {
        EXPECT_EQ(scalar(db, "SELECT title FROM recordings"), "Old");
    }
}

// Version 0 here is a file that holds the first tables but never recorded a version.
INSTANTIATE_TEST_SUITE_P(Store, EarlierVersions, ::testing::Values(0, 1, 2));

TEST_F(StoreFile, NewerFileIsRefusedUntouched) {
    {
        auto db = raw();
        ASSERT_TRUE(db.exec("CREATE TABLE future (x TEXT); PRAGMA user_version = 4"));
    }
    auto store = qov::Store::open(file_);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is<qov::store_error::NewerSchema>());
    EXPECT_EQ(store.error().display(), "database schema 4 is newer than this app supports");
    auto db = raw();
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM sqlite_schema"), "future");
}

// Files at the database's path that are not ours, or not whole: refused, never written.
TEST_F(StoreFile, ForeignOrDamagedFilesAreRefusedAndLeftByteForByte) {
    enum class Refusal { notOurs, damaged };
    const auto ours = [&] {
        { ASSERT_TRUE(qov::Store::open(file_)); }
        ASSERT_GT(fs::file_size(file_), 16u * 4096);
    };
    const auto overwrite = [&](std::uintmax_t at, const std::string& bytes) {
        std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"random bytes",
         [&] {
             std::string bytes(8192, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
             std::ofstream(file_, std::ios::binary) << bytes;
         },
         Refusal::notOurs},
        {"text", [&] { std::ofstream(file_) << std::string(3000, 'x') << "\nnotes\n"; },
         Refusal::notOurs},
        {"another program's database",
         [&] {
             auto db = raw();
             ASSERT_TRUE(
                 db.exec("CREATE TABLE bookmarks (url TEXT, title TEXT);"
                         "INSERT INTO bookmarks VALUES ('https://example.org', 'x')"));
         },
         Refusal::notOurs},
        {"another program's database beside a table of our name",
         [&] {
             auto db = raw();
             ASSERT_TRUE(db.exec("CREATE TABLE settings (k TEXT); CREATE TABLE cookies (v)"));
         },
         Refusal::notOurs},
        {"another program's database with a version number",
         [&] {
             auto db = raw();
             ASSERT_TRUE(db.exec("CREATE TABLE notes (body TEXT); PRAGMA user_version = 2"));
         },
         Refusal::notOurs},
        {"our database cut in half",
         [&] {
             ours();
             fs::resize_file(file_, fs::file_size(file_) / 2);
         },
         Refusal::damaged},
        {"our database cut inside its first page",
         [&] {
             ours();
             fs::resize_file(file_, 60);
         },
         Refusal::damaged},
        {"our database with a damaged page",
         [&] {
             ours();
             // The head of a table's page: its type and cell count.
             overwrite(2 * 4096, std::string(64, '\x5a'));
         },
         Refusal::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : {"", "-wal", "-shm"}) fs::remove(file_.string() + name);
        c.make();
        const std::string before = qov::testing::read_file(file_);
        auto store = qov::Store::open_checked(file_);
        ASSERT_FALSE(store);
        if (c.refusal == Refusal::notOurs) {
            EXPECT_TRUE(store.error().is<qov::store_error::NotOurDatabase>())
                << store.error().display();
            EXPECT_TRUE(store.error().display().starts_with("the database file is not Qovmark's"));
            // Every connection refuses it, not only the first one at start.
            auto plain = qov::Store::open(file_);
            ASSERT_FALSE(plain);
            EXPECT_TRUE(plain.error().is<qov::store_error::NotOurDatabase>());
        } else {
            EXPECT_TRUE(store.error().is<qov::store_error::DamagedDatabase>())
                << store.error().display();
            EXPECT_TRUE(store.error().display().starts_with("the database file is damaged ("));
        }
        EXPECT_TRUE(store.error().display().ends_with("it was left unchanged"));
        EXPECT_EQ(qov::testing::read_file(file_), before);
    }
}

// Writes `sql` through a connection that leaves its -wal behind as a crash would: nothing of it
// reaches the database file.
void write_leaving_log(const fs::path& file, const std::string& sql) {
    auto db = qov::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(db->set_checkpoint_on_close(false));
    ASSERT_TRUE(db->exec(sql)) << sql;
}

std::string rows(int from, int count) {
    std::string sql = "BEGIN;";
    for (int i = from; i < from + count; ++i)
        sql += "INSERT INTO settings VALUES ('k" + std::to_string(i) + "', '" +
               std::string(400, static_cast<char>('a' + i % 26)) + "');";
    return sql + "COMMIT;";
}

// What a start finds at the database's path, with the -wal a crash or a restore left beside it.
// A refused file and its -wal stay byte for byte; an accepted one loses nothing committed.
TEST_F(StoreFile, FilesAndTheirLogsAreJudgedBeforeAnythingIsWritten) {
    const fs::path wal = file_.string() + "-wal";
    const auto ours = [&](const std::string& sql) {
        { ASSERT_TRUE(qov::Store::open(file_)); }
        auto db = raw();
        ASSERT_TRUE(db.exec(sql));
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<std::string> refusal;  // the start of the text, none when accepted
        bool every_open_refuses = true;      // false: only the check of every page finds it
    };
    const std::vector<Case> cases = {
        {"a backup restored beside a crash's -wal",
         [&] {
             ours(rows(0, 40));
             const std::string backup = qov::testing::read_file(file_);
             ours(rows(40, 200));
             write_leaving_log(file_, rows(240, 300) + "DELETE FROM settings WHERE key < 'k2';");
             std::ofstream(file_, std::ios::binary | std::ios::trunc) << backup;
         },
         "the database file is damaged (with the -wal file beside it, ", false},
        {"another database's -wal beside ours",
         [&] {
             ours(rows(0, 20));
             const fs::path other = dir_ / "other.sqlite";
             write_leaving_log(other,
                               "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x')");
             fs::copy_file(other.string() + "-wal", wal);
         },
         "the database file is not Qovmark's (with the -wal file beside it, "},
        {"another program's settings table",
         [&] {
             auto db = raw();
             ASSERT_TRUE(
                 db.exec("CREATE TABLE settings (name TEXT PRIMARY KEY, value BLOB);"
                         "INSERT INTO settings VALUES ('theme', 'dark')"));
         },
         "the database file is not Qovmark's (it holds tables of another program)"},
        {"another program's meetings table",
         [&] {
             auto db = raw();
             ASSERT_TRUE(
                 db.exec("CREATE TABLE meetings (id INTEGER PRIMARY KEY, topic TEXT);"
                         "INSERT INTO meetings VALUES (1, 'x')"));
         },
         "the database file is not Qovmark's (it holds tables of another program)"},
        {"a table whose name only looks like SQLite's own",
         [&] {
             auto db = raw();
             ASSERT_TRUE(db.exec("CREATE TABLE sqlite1data (x)"));
         },
         "the database file is not Qovmark's (it holds tables of another program)"},
        {"another program's index on our table",
         [&] { ours("CREATE INDEX their_index ON settings (value)"); },
         "the database file is not Qovmark's (its tables are not Qovmark's)"},
        {"a schema version of 2^31",
         [&] {
             auto db = raw();
             // The header's 32 bits, which SQLite reads as a signed number.
             ASSERT_TRUE(db.exec("PRAGMA user_version = -2147483648"));
         },
         "database schema 2147483648 is newer than this app supports"},
        {"a schema version of 2^32 - 1",
         [&] {
             auto db = raw();
             ASSERT_TRUE(db.exec("PRAGMA user_version = -1"));
         },
         "database schema 4294967295 is newer than this app supports"},
        {"ours with committed rows only in its -wal",
         [&] {
             ours(rows(0, 20));
             write_leaving_log(file_, rows(20, 30));
         },
         std::nullopt},
        {"ours with its first tables only in its -wal",
         [&] {
             write_leaving_log(file_,
                               "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT "
                               "NOT NULL) STRICT;" +
                                   rows(0, 50));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : {"", "-wal", "-shm"}) fs::remove(file_.string() + name);
        for (const auto& name : {"", "-wal", "-shm"})
            fs::remove(dir_ / ("other.sqlite" + std::string(name)));
        c.make();
        // A -wal that was not there reads as empty: SQLite may leave an empty one.
        const auto bytes = [](const fs::path& f) {
            return fs::exists(f) ? qov::testing::read_file(f) : std::string();
        };
        const std::string before = bytes(file_);
        const std::string log_before = bytes(wal);
        auto store = qov::Store::open_checked(file_);
        if (!c.refusal) {
            ASSERT_TRUE(store) << store.error().display();
            EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM settings"), "50");
            EXPECT_EQ(*store->connection().user_version(), 3u);
            continue;
        }
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().display().starts_with(*c.refusal)) << store.error().display();
        if (c.every_open_refuses) {
            auto plain = qov::Store::open(file_);
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error().display(), store.error().display());
        }
        EXPECT_EQ(bytes(file_), before);
        EXPECT_EQ(bytes(wal), log_before);
    }
}

// The store refuses such a file before migrating (its extra table is not ours); the migration
// itself, given one, rolls back whole.
TEST_F(StoreFile, FailingBatchLeavesTheFileAsItWas) {
    auto db = raw();
    make_version(db, 1);
    // A table of the next batch already present makes that batch fail.
    ASSERT_TRUE(db.exec("CREATE TABLE recordings (id TEXT)"));
    auto migrated = qov::migrations::migrate(db);
    ASSERT_FALSE(migrated);
    EXPECT_TRUE(migrated.error().is<qov::store_error::Sqlite>());
    EXPECT_NE(migrated.error().display().find("already exists"), std::string::npos)
        << migrated.error().display();
    EXPECT_EQ(*db.user_version(), 1u);
    EXPECT_EQ(
        scalar(db, "SELECT count(*) FROM pragma_table_info('meetings') WHERE name = 'attendees'"),
        "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'capture_metadata'"),
              "0");
    auto store = qov::Store::open(file_);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is<qov::store_error::NotOurDatabase>());
}

// The program's tables at each version as another tool, or a hand, may write them: quoted or
// bare names, other keyword case and spacing, comments, keys and checks declared after the
// columns. Each one of the named tables replaces the program's own spelling of it.
struct Spelled {
    const char* object;
    std::string sql;
};

std::vector<Spelled> spelled_tables(int version) {
    std::vector<Spelled> tables = {
        {"meetings", std::string(R"(create table "meetings"(
            -- the calendar's events
            event_id text,  title TEXT not null, start TEXT NOT NULL, end Text Not Null,
            [join_url] text not null, )") +
                         (version >= 2 ? "`attendees` TEXT NOT NULL DEFAULT '[]', " : "") +
                         "primary key (event_id))strict;"},
        {"meetings_by_start",
         "create index if not exists \"meetings_by_start\" on meetings (\"start\" asc);"},
        {"sessions",
         "CREATE TABLE Sessions (Event_Id TEXT PRIMARY KEY, State TEXT NOT NULL) STRICT;"},
        {"unscheduled_sessions",
         "CREATE TABLE [unscheduled_sessions]([platform]TEXT NOT NULL,[started_at]TEXT NOT NULL,"
         "[title]TEXT NOT NULL,[state]TEXT NOT NULL,PRIMARY KEY([platform],[started_at]))STRICT;"},
        {"settings",
         "create table settings (key text primary key /* the name */, value text not null) "
         "strict;"},
    };
    if (version < 2) return tables;
    tables.insert(
        tables.end(),
        {
            {"recordings",
             R"(CREATE TABLE recordings (id TEXT PRIMARY KEY, session TEXT, owner_sub TEXT,
            title TEXT NOT NULL, platform TEXT, started_at TEXT NOT NULL, ended_at TEXT NOT NULL,
            attendees TEXT NOT NULL, file TEXT NOT NULL, source_file TEXT NOT NULL, file_identity TEXT,
            state TEXT NOT NULL, process TEXT NOT NULL check(process in('auto','skip')),
            CONSTRAINT in_order CHECK(ended_at>=started_at)) STRICT;)"},
            {"recordings_by_start",
             "CREATE INDEX recordings_by_start ON \"recordings\"(started_at);"},
            {"recordings_by_identity",
             "create index recordings_by_identity on recordings(file_identity);"},
            {"capture_metadata", R"(CREATE TABLE "capture_metadata" ("session" TEXT PRIMARY KEY,
            "title" TEXT NOT NULL, "platform" TEXT NOT NULL, "started_at" TEXT NOT NULL,
            "attendees" TEXT NOT NULL) STRICT;)"},
        });
    if (version < 3) return tables;
    tables.insert(
        tables.end(),
        {
            {"jobs",
             "create table jobs (recording text primary key references recordings on delete "
             "cascade, state text not null) strict;"},
            {"transcripts",
             "CREATE TABLE transcripts (recording TEXT PRIMARY KEY REFERENCES "
             "\"recordings\" (\"id\") ON DELETE CASCADE, language TEXT NOT NULL) STRICT;"},
            {"speakers",
             R"(CREATE TABLE speakers (recording TEXT NOT NULL, channel INTEGER NOT NULL,
            idx INTEGER NOT NULL, name TEXT, PRIMARY KEY (recording, channel, idx),
            FOREIGN KEY (recording) REFERENCES transcripts (recording) ON DELETE CASCADE) STRICT;)"},
            {"segments",
             R"(CREATE TABLE segments (recording TEXT NOT NULL REFERENCES transcripts(recording)
            ON DELETE CASCADE, idx INTEGER NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
            channel INTEGER NOT NULL, speaker INTEGER NOT NULL, text TEXT NOT NULL, words TEXT NOT NULL,
            edited INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (recording, idx),
            FOREIGN KEY (recording, channel, speaker) REFERENCES speakers (recording, channel, idx),
            CHECK (end_ms >= start_ms)) STRICT;)"},
            {"segments_fts",
             "create virtual table segments_fts using fts5(text, content = 'segments', "
             "content_rowid = 'rowid', tokenize = 'unicode61 remove_diacritics 2');"},
            {"segments_fts_insert", R"(create trigger "segments_fts_insert" after insert on segments
            begin insert into segments_fts(rowid, text) values(new.rowid, new.text); end;)"},
            {"segments_fts_delete",
             R"(CREATE TRIGGER segments_fts_delete AFTER DELETE ON "segments" BEGIN
            INSERT INTO segments_fts (segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
            END;)"},
            {"segments_fts_update",
             R"(CREATE TRIGGER segments_fts_update AFTER UPDATE OF "text" ON segments
            BEGIN
              INSERT INTO segments_fts (segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
              INSERT INTO segments_fts (rowid, text) VALUES (new.rowid, new.text);
            END;)"},
        });
    return tables;
}

// A file holding `tables`, with the object `changed` declared by `change` instead (none: as
// given), rows in the first tables, and `version` recorded.
void make_spelled(qov::sqlite::Connection& db, int version, std::vector<Spelled> tables,
                  const Spelled& change = {"", ""}) {
    for (auto& table : tables)
        if (table.object == std::string_view(change.object)) table.sql = change.sql;
    for (const auto& table : tables) ASSERT_TRUE(db.exec(table.sql)) << table.sql;
    ASSERT_TRUE(db.exec(R"(
        INSERT INTO meetings (event_id, title, start, "end", join_url) VALUES ('e1', 'Standup',
            '2026-01-01T09:00:00.000000000Z', '2026-01-01T09:15:00.000000000Z',
            'https://meet.google.com/abc-defg-hij');
        INSERT INTO settings VALUES ('settings', '{}');
    )"));
    ASSERT_TRUE(db.exec("PRAGMA user_version = " + std::to_string(version)));
}

// A file that holds the program's tables is the program's, however their SQL is spelled: it is
// migrated, and opens again once migrated.
TEST_F(StoreFile, TablesSpelledDifferentlyAreOurs) {
    struct Case {
        const char* name;
        int version;
        std::vector<Spelled> tables;
    };
    const std::vector<Case> cases = {
        {"version 0 with the first tables", 0, spelled_tables(1)},
        {"version 0 with some of the first tables",
         0,
         {spelled_tables(1)[0], spelled_tables(1)[4]}},
        {"version 1", 1, spelled_tables(1)},
        {"version 2", 2, spelled_tables(2)},
        {"version 3", 3, spelled_tables(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : {"", "-wal", "-shm"}) fs::remove(file_.string() + name);
        {
            auto db = raw();
            make_spelled(db, c.version, c.tables);
        }
        for (const char* open : {"migrating", "migrated"}) {
            SCOPED_TRACE(open);
            auto store = qov::Store::open_checked(file_);
            ASSERT_TRUE(store) << store.error().display();
            auto& db = store->connection();
            EXPECT_EQ(*db.user_version(), 3u);
            EXPECT_EQ(objects(db), kAllObjects);
            EXPECT_EQ(scalar(db, "SELECT title || ' ' || attendees FROM meetings"), "Standup []");
            EXPECT_EQ(scalar(db, "SELECT value FROM settings WHERE key = 'settings'"), "{}");
        }
    }
}

// A table of one of the program's names that differs from the program's in what it is, not in
// its spelling, is another program's: the file is refused and left byte for byte.
TEST_F(StoreFile, TablesThatDifferFromOursInWhatTheyAreAreRefusedUntouched) {
    struct Case {
        const char* name;
        int version;
        Spelled change;
    };
    const std::string meetings_head = "CREATE TABLE meetings (event_id TEXT PRIMARY KEY, ";
    const std::string meetings_tail = ", join_url TEXT NOT NULL) STRICT;";
    const std::string recordings_head =
        "CREATE TABLE recordings (id TEXT PRIMARY KEY, session TEXT, owner_sub TEXT, title TEXT "
        "NOT "
        "NULL, platform TEXT, started_at TEXT NOT NULL, ended_at TEXT NOT NULL, attendees TEXT NOT "
        "NULL, file TEXT NOT NULL, source_file TEXT NOT NULL, file_identity TEXT, state TEXT NOT "
        "NULL, process TEXT NOT NULL CHECK (process IN ('auto', 'skip'))";
    const std::vector<Case> cases = {
        {"a column of another type",
         1,
         {"meetings", meetings_head +
                          "title TEXT NOT NULL, start TEXT NOT NULL, \"end\" ANY NOT NULL" +
                          meetings_tail}},
        {"a column that may be NULL",
         0,
         {"meetings", meetings_head + "title TEXT, start TEXT NOT NULL, \"end\" TEXT NOT NULL" +
                          meetings_tail}},
        {"columns in another order",
         1,
         {"meetings", meetings_head +
                          "title TEXT NOT NULL, \"end\" TEXT NOT NULL, start TEXT NOT NULL" +
                          meetings_tail}},
        {"a column compared without case",
         1,
         {"meetings", meetings_head +
                          "title TEXT NOT NULL COLLATE NOCASE, start TEXT NOT NULL, \"end\" TEXT "
                          "NOT NULL" +
                          meetings_tail}},
        {"a table that is not STRICT",
         0,
         {"settings", "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"}},
        {"a table without rowid",
         1,
         {"settings",
          "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT, WITHOUT "
          "ROWID;"}},
        {"a unique column in place of the key",
         1,
         {"settings", "CREATE TABLE settings (key TEXT UNIQUE, value TEXT NOT NULL) STRICT;"}},
        {"a default of its own",
         1,
         {"settings",
          "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '{}') "
          "STRICT;"}},
        {"a foreign key of its own",
         0,
         {"sessions",
          "CREATE TABLE sessions (event_id TEXT PRIMARY KEY REFERENCES meetings, state "
          "TEXT NOT NULL) STRICT;"}},
        {"an index in the other order",
         1,
         {"meetings_by_start", "CREATE INDEX meetings_by_start ON meetings (start DESC);"}},
        {"a unique index",
         1,
         {"meetings_by_start", "CREATE UNIQUE INDEX meetings_by_start ON meetings (start);"}},
        {"another check",
         2,
         {"recordings", recordings_head + ", CHECK (ended_at > started_at)) STRICT;"}},
        {"a check of its own",
         2,
         {"recordings",
          recordings_head + ", CHECK (ended_at >= started_at), CHECK (length(id) = 36)) STRICT;"}},
        {"a foreign key with another action",
         3,
         {"jobs",
          "CREATE TABLE jobs (recording TEXT PRIMARY KEY REFERENCES recordings(id) ON "
          "DELETE SET NULL, state TEXT NOT NULL) STRICT;"}},
        {"a trigger that does something else",
         3,
         {"segments_fts_insert",
          "CREATE TRIGGER segments_fts_insert AFTER INSERT ON segments "
          "BEGIN INSERT INTO segments_fts (rowid, text) VALUES (new.rowid, "
          "upper(new.text)); END;"}},
        {"a full-text table of another tokenizer",
         3,
         {"segments_fts",
          "CREATE VIRTUAL TABLE segments_fts USING fts5(text, content='segments', "
          "content_rowid='rowid', tokenize='porter');"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : {"", "-wal", "-shm"}) fs::remove(file_.string() + name);
        {
            auto db = raw();
            make_spelled(db, c.version, spelled_tables(std::max(c.version, 1)), c.change);
        }
        const std::string before = qov::testing::read_file(file_);
        auto store = qov::Store::open_checked(file_);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().display(),
                  std::string("the database file is not Qovmark's (") +
                      (c.version == 0 ? "it holds tables of another program"
                                      : "its tables are not Qovmark's") +
                      "); it was left unchanged");
        auto plain = qov::Store::open(file_);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().display(), store.error().display());
        EXPECT_EQ(qov::testing::read_file(file_), before);
    }
}

TEST_F(StoreFile, TwoConnectionsMigratingAtOnce) {
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(qov::start_thread_or_throw("qov-worker", [&] {
            auto s = qov::Store::open(file_);
            std::lock_guard held(lock);
            if (!s) errors.push_back(s.error().display());
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>{});
    auto db = raw();
    EXPECT_EQ(*db.user_version(), 3u);
    EXPECT_EQ(objects(db), kAllObjects);
}

// Another launch migrates the file right after this connection read its version: the tables
// checked against that version are those of the same moment, not the newer ones.
TEST_F(StoreFile, AFileMigratedByAnotherConnectionDuringTheCheckOpens) {
    {
        // As another launch leaves a new file between its switch to WAL and its migration.
        auto db = raw();
        ASSERT_EQ(scalar(db, "PRAGMA journal_mode = WAL"), "wal");
    }
    struct Other {
        fs::path file;
        std::optional<qov::StoreResult<qov::Store>> opened;
    } other{file_, std::nullopt};
    auto db = raw();
    sqlite3_trace_v2(
        db.raw(), SQLITE_TRACE_ROW,
        [](unsigned, void* context, void* stmt, void*) {
            auto& o = *static_cast<Other*>(context);
            if (!o.opened && std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) ==
                                 "PRAGMA user_version")
                o.opened = qov::Store::open(o.file);
            return 0;
        },
        &other);
    auto store = qov::Store::init(std::move(db));
    ASSERT_TRUE(other.opened);
    ASSERT_TRUE(*other.opened) << other.opened->error().display();
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(*store->connection().user_version(), 3u);
    EXPECT_EQ(objects(store->connection()), kAllObjects);
}

// Switching a new file to WAL meets another connection's write lock without SQLite's busy
// wait, as when several connections open the file at once: opening retries it within the
// busy time-out.
TEST_F(StoreFile, OpeningANewFileWaitsOutAnotherWriterWithinTheBusyTimeOut) {
    struct Case {
        const char* name;
        std::chrono::milliseconds held;  // how long the other connection keeps its write lock
        std::chrono::milliseconds busy_timeout;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"released within the time-out", 200ms, 5000ms, true},
        {"held past the time-out", 1500ms, 300ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / (std::string(c.name) + ".sqlite");
        auto holder =
            qov::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        std::thread other = qov::start_thread_or_throw("qov-other", [&] {
            std::this_thread::sleep_for(c.held);
            ASSERT_TRUE(holder->exec("ROLLBACK"));
        });
        auto store = qov::Store::open(file, c.busy_timeout);
        other.join();
        if (c.opens) {
            ASSERT_TRUE(store) << store.error().display();
            EXPECT_EQ(scalar(store->connection(), "PRAGMA journal_mode"), "wal");
            EXPECT_EQ(*store->connection().user_version(), 3u);
        } else {
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error().display(), "database is locked");
        }
    }
}

TEST_F(StoreFile, TheDatabaseAndItsJournalFilesAreOnlyTheOwnersWhateverTheUmask) {
    for (const mode_t mask : {0000, 0002, 0022, 0077, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        qov::testing::Umask umask(mask);
        const fs::path file = dir_ / ("umask-" + std::to_string(mask) + ".sqlite");
        auto store = qov::Store::open(file);
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_TRUE(store->connection().exec("INSERT INTO settings VALUES ('k', '1')"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path path = file;
            path += suffix;
            EXPECT_EQ(qov::testing::mode_of(path), 0600u) << path;
        }
    }
    // A file that is there already keeps its mode.
    const fs::path shared = dir_ / "shared.sqlite";
    { std::ofstream{shared}; }
    fs::permissions(shared, fs::perms(0640));
    ASSERT_TRUE(qov::Store::open(shared));
    EXPECT_EQ(qov::testing::mode_of(shared), 0640u);
}

TEST_F(StoreFile, WriteTransactionWaitsOutALongLock) {
    auto holder = qov::Store::open(file_, 20ms);
    auto waiter = qov::Store::open(file_, 20ms);
    ASSERT_TRUE(holder && waiter);
    auto held = qov::sqlite::write_transaction(holder->connection());
    ASSERT_TRUE(held);
    ASSERT_TRUE(holder->connection().exec("INSERT INTO settings VALUES ('k', '1')"));

    std::atomic<bool> committed = false;
    std::thread other = qov::start_thread_or_throw("qov-other", [&] {
        std::this_thread::sleep_for(200ms);  // ten times the busy time-out
        committed = true;
        ASSERT_TRUE(held->commit());
    });
    auto tx = qov::sqlite::write_transaction(waiter->connection());
    ASSERT_TRUE(tx) << tx.error().display();
    EXPECT_TRUE(committed);
    EXPECT_EQ(scalar(waiter->connection(), "SELECT value FROM settings WHERE key = 'k'"), "1");
    ASSERT_TRUE(tx->commit());
    other.join();
}

// A long run of short transactions lets in first the writers of the process that wait.
TEST_F(StoreFile, AWaitingWriterIsSeenByTheConnectionsOfItsFileAlone) {
    auto holder = qov::Store::open(file_, 20ms);
    auto waiter = qov::Store::open(file_, 20ms);
    auto elsewhere = qov::Store::open(dir_ / "other.sqlite", 20ms);
    ASSERT_TRUE(holder && waiter && elsewhere);
    EXPECT_FALSE(qov::sqlite::writer_waiting(holder->connection()));
    auto held = qov::sqlite::write_transaction(holder->connection());
    ASSERT_TRUE(held);

    std::thread other = qov::start_thread_or_throw("qov-other", [&] {
        auto tx = qov::sqlite::write_transaction(waiter->connection());
        ASSERT_TRUE(tx) << tx.error().display();
        ASSERT_TRUE(tx->commit());
    });
    EXPECT_TRUE(
        qov::testing::waitFor([&] { return qov::sqlite::writer_waiting(holder->connection()); }));
    EXPECT_FALSE(qov::sqlite::writer_waiting(elsewhere->connection()));
    ASSERT_TRUE(held->commit());
    other.join();
    EXPECT_FALSE(qov::sqlite::writer_waiting(holder->connection()));
}

TEST_F(StoreFile, DroppedTransactionRollsBack) {
    auto store = qov::Store::open(file_);
    {
        auto tx = qov::sqlite::write_transaction(store->connection());
        ASSERT_TRUE(store->connection().exec("INSERT INTO settings VALUES ('k', '1')"));
    }
    EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM settings"), "0");
}

class Schema : public StoreFile {
  protected:
    void SetUp() override {
        StoreFile::SetUp();
        auto s = qov::Store::open(file_);
        ASSERT_TRUE(s);
        store_.emplace(std::move(*s));
        ASSERT_TRUE(db().exec(R"(
            INSERT INTO recordings VALUES ('r1', NULL, NULL, 'T', 'meet', '2026-01-01T09:00:00.000000000Z',
                '2026-01-01T09:30:00.000000000Z', '[]', '/m/a.mp4', '/m/a.mp4', NULL, '{"kind":"complete"}', 'auto');
            INSERT INTO jobs VALUES ('r1', '{"kind":"queued","attempts":0}');
            INSERT INTO transcripts VALUES ('r1', 'en');
            INSERT INTO speakers VALUES ('r1', 0, 0, NULL), ('r1', 1, 0, 'Ana');
            INSERT INTO segments (recording, idx, start_ms, end_ms, channel, speaker, text, words)
                VALUES ('r1', 0, 0, 900, 0, 0, 'Café planning', '[]'), ('r1', 1, 900, 1500, 1, 0, 'budget', '[]');
        )"));
    }
    qov::sqlite::Connection& db() { return store_->connection(); }
    std::string matches(const std::string& term) {
        return scalar(db(),
                      "SELECT count(*) FROM segments_fts WHERE segments_fts MATCH '" + term + "'");
    }
    std::optional<qov::Store> store_;
};

TEST_F(Schema, FullTextIndexFollowsTheLines) {
    EXPECT_EQ(matches("cafe"), "1");  // diacritics removed
    ASSERT_TRUE(db().exec("UPDATE segments SET text = 'forecast' WHERE idx = 1"));
    EXPECT_EQ(matches("budget"), "0");
    EXPECT_EQ(matches("forecast"), "1");
    ASSERT_TRUE(db().exec("UPDATE segments SET edited = 1 WHERE idx = 1"));
    EXPECT_EQ(matches("forecast"), "1");
    ASSERT_TRUE(db().exec("DELETE FROM segments WHERE idx = 0"));
    EXPECT_EQ(matches("cafe"), "0");
    ASSERT_TRUE(db().exec("INSERT INTO segments_fts (segments_fts) VALUES ('integrity-check')"));
}

TEST_F(Schema, DeletingARecordingCascades) {
    ASSERT_TRUE(db().exec("DELETE FROM recordings WHERE id = 'r1'"));
    for (const char* table : {"jobs", "transcripts", "speakers", "segments"})
        EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table), "0") << table;
    EXPECT_EQ(matches("forecast OR budget OR cafe"), "0");
    ASSERT_TRUE(db().exec("INSERT INTO segments_fts (segments_fts) VALUES ('integrity-check')"));
}

TEST_F(Schema, ConstraintsHold) {
    EXPECT_FALSE(db().exec("INSERT INTO jobs VALUES ('nope', '{}')"));  // foreign keys are on
    EXPECT_FALSE(db().exec("UPDATE recordings SET process = 'later'"));
    EXPECT_FALSE(db().exec("UPDATE recordings SET ended_at = '2025-01-01T00:00:00.000000000Z'"));
    EXPECT_FALSE(db().exec("UPDATE segments SET end_ms = -1 WHERE idx = 0"));
    EXPECT_FALSE(db().exec("UPDATE segments SET start_ms = 'x' WHERE idx = 0"));  // STRICT
}

TEST(Sqlite, ColumnReadsAreTypedAndRangeChecked) {
    auto db = qov::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT 300 AS big, 'x' AS word, NULL AS absent, -1 AS neg");
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get<std::int64_t>(0), 300);
    EXPECT_EQ(st->get<std::uint8_t>(0).error().display(), "column big is out of range");
    EXPECT_EQ(st->get<std::int64_t>(1).error().display(), "column word is not an integer");
    EXPECT_EQ(st->get<std::string>(0).error().display(), "column big is not text");
    EXPECT_EQ(*st->get_optional<std::string>(2), std::nullopt);
    EXPECT_FALSE(st->get<std::uint32_t>(3));
    EXPECT_EQ(*st->get<std::int32_t>(3), -1);
}

TEST(Sqlite, BindFailureSurvivesAMove) {
    auto db = qov::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT ?1");
    ASSERT_TRUE(st);
    st->bind(2, std::int64_t{7});  // no such parameter
    qov::sqlite::Statement moved(std::move(*st));
    auto row = moved.step();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().code & 0xff, SQLITE_RANGE);
}

TEST(Sqlite, PathWithNulIsRefused) {
    auto s = qov::Store::open(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<qov::store_error::Sqlite>());
}

}  // namespace
