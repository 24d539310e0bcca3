#include "store/migrations.h"

#include <string>

namespace qov::migrations {
namespace {

// Batch 1 tolerates tables that a version-0 file already holds.
const char* const kBatch1 = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
    event_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    start TEXT NOT NULL,
    "end" TEXT NOT NULL,
    join_url TEXT NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS meetings_by_start ON meetings (start);
CREATE TABLE IF NOT EXISTS sessions (
    event_id TEXT PRIMARY KEY,
    state TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS unscheduled_sessions (
    platform TEXT NOT NULL,
    started_at TEXT NOT NULL,
    title TEXT NOT NULL,
    state TEXT NOT NULL,
    PRIMARY KEY (platform, started_at)
) STRICT;
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) STRICT;
)sql";

const char* const kBatch2 = R"sql(
ALTER TABLE meetings ADD COLUMN attendees TEXT NOT NULL DEFAULT '[]';
CREATE TABLE recordings (
    id TEXT PRIMARY KEY,
    session TEXT,
    owner_sub TEXT,
    title TEXT NOT NULL,
    platform TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL CHECK (ended_at >= started_at),
    attendees TEXT NOT NULL,
    file TEXT NOT NULL,
    source_file TEXT NOT NULL,
    file_identity TEXT,
    state TEXT NOT NULL,
    process TEXT NOT NULL CHECK (process IN ('auto', 'skip'))
) STRICT;
CREATE INDEX recordings_by_start ON recordings (started_at);
CREATE INDEX recordings_by_identity ON recordings (file_identity);
CREATE TABLE capture_metadata (
    session TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    platform TEXT NOT NULL,
    started_at TEXT NOT NULL,
    attendees TEXT NOT NULL
) STRICT;
)sql";

const char* const kBatch3 = R"sql(
CREATE TABLE jobs (
    recording TEXT PRIMARY KEY REFERENCES recordings(id) ON DELETE CASCADE,
    state TEXT NOT NULL
) STRICT;
CREATE TABLE transcripts (
    recording TEXT PRIMARY KEY REFERENCES recordings(id) ON DELETE CASCADE,
    language TEXT NOT NULL
) STRICT;
CREATE TABLE speakers (
    recording TEXT NOT NULL REFERENCES transcripts(recording) ON DELETE CASCADE,
    channel INTEGER NOT NULL,
    idx INTEGER NOT NULL,
    name TEXT,
    PRIMARY KEY (recording, channel, idx)
) STRICT;
CREATE TABLE segments (
    recording TEXT NOT NULL REFERENCES transcripts(recording) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL CHECK (end_ms >= start_ms),
    channel INTEGER NOT NULL,
    speaker INTEGER NOT NULL,
    text TEXT NOT NULL,
    words TEXT NOT NULL,
    edited INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (recording, idx),
    FOREIGN KEY (recording, channel, speaker) REFERENCES speakers(recording, channel, idx)
) STRICT;
CREATE VIRTUAL TABLE segments_fts USING fts5(
    text, content='segments', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER segments_fts_insert AFTER INSERT ON segments BEGIN
    INSERT INTO segments_fts (rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER segments_fts_delete AFTER DELETE ON segments BEGIN
    INSERT INTO segments_fts (segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER segments_fts_update AFTER UPDATE OF text ON segments BEGIN
    INSERT INTO segments_fts (segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO segments_fts (rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

const char* const kBatches[] = {kBatch1, kBatch2, kBatch3};

}  // namespace

sqlite::Result<void> run_batches(sqlite::Connection& db, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t batch = from; batch < to && batch < kSchemaVersion; ++batch)
        if (auto r = db.exec(kBatches[batch]); !r) return r;
    return {};
}

std::expected<void, StoreError> migrate(sqlite::Connection& db) {
    auto version = db.user_version();
    if (!version) return std::unexpected(store_error::Sqlite{version.error()});
    if (*version == kSchemaVersion) return {};

    auto tx = sqlite::write_transaction(db);
    if (!tx) return std::unexpected(store_error::Sqlite{tx.error()});
    // Another connection may have migrated while this one waited for the lock.
    version = db.user_version();
    if (!version) return std::unexpected(store_error::Sqlite{version.error()});
    if (*version > kSchemaVersion) return std::unexpected(store_error::NewerSchema{*version});

    if (auto r = run_batches(db, *version, kSchemaVersion); !r)
        return std::unexpected(store_error::Sqlite{r.error()});
    if (auto r = db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
        return std::unexpected(store_error::Sqlite{r.error()});
    if (auto r = tx->commit(); !r) return std::unexpected(store_error::Sqlite{r.error()});
    return {};
}

}  // namespace qov::migrations
