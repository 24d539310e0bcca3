#include "store/store.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <thread>

#include "base/private_files.h"
#include "store/migrations.h"

namespace qov {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

StoreError sql(const sqlite::Error& e) {
    return store_error::Sqlite{e};
}

// The pragma answers with the mode it ended in; a file that cannot use WAL keeps working.
sqlite::Result<void> set_wal(sqlite::Connection& db) {
    auto wal = db.prepare("PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    if (auto r = wal->step(); !r) return std::unexpected(r.error());
    return {};
}

// Switching a file to WAL takes its write lock, and SQLite answers busy at once, without the
// busy time-out, when another connection holds that lock (as one does while it switches or
// migrates a new file): retried here until the time-out has passed.
sqlite::Result<void> switch_to_wal(sqlite::Connection& db, std::chrono::milliseconds busy_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
    while (true) {
        auto r = set_wal(db);
        if (r || !r.error().busy() || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The tables each schema version brings. A file is ours when it holds those of its version; a
// version-0 file may hold nothing but version 1's, which the first migration adopts.
constexpr std::array<std::string_view, 4> kVersion1Tables{"meetings", "sessions",
                                                          "unscheduled_sessions", "settings"};
constexpr std::array<std::string_view, 2> kVersion2Tables{"recordings", "capture_metadata"};
constexpr std::array<std::string_view, 5> kVersion3Tables{"jobs", "transcripts", "speakers",
                                                          "segments", "segments_fts"};

bool is_not_a_database(const sqlite::Error& e) {
    return (e.code & 0xff) == SQLITE_NOTADB;
}

bool is_damage(const sqlite::Error& e) {
    return (e.code & 0xff) == SQLITE_CORRUPT;
}

// Reading errors of a file that is not a database, or not a whole one, say so.
StoreError read_error(const sqlite::Error& e) {
    if (is_not_a_database(e)) return store_error::NotOurDatabase{"it is not an SQLite database"};
    if (is_damage(e)) return store_error::DamagedDatabase{e.display()};
    return sql(e);
}

StoreResult<void> check_ours(sqlite::Connection& db, std::uint32_t version) {
    auto objects = db.prepare("SELECT tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    if (!objects) return std::unexpected(read_error(objects.error()));
    std::set<std::string, std::less<>> tables;
    while (true) {
        auto row = objects->step();
        if (!row) return std::unexpected(read_error(row.error()));
        if (!*row) break;
        auto name = objects->get<std::string>(0);
        if (!name) return std::unexpected(read_error(name.error()));
        tables.insert(std::move(*name));
    }
    auto holds = [&](const auto& names) {
        return std::ranges::all_of(names, [&](std::string_view n) { return tables.contains(n); });
    };
    if (version == 0) {
        for (const auto& t : tables)
            if (std::ranges::find(kVersion1Tables, t) == kVersion1Tables.end())
                return std::unexpected(
                    store_error::NotOurDatabase{"it holds tables of another program"});
        return {};
    }
    if (!holds(kVersion1Tables) || (version >= 2 && !holds(kVersion2Tables)) ||
        (version >= 3 && !holds(kVersion3Tables)))
        return std::unexpected(store_error::NotOurDatabase{"its tables are not Qovmark's"});
    return {};
}

// SQLite's quick check answers "ok", or one line per problem found.
StoreResult<void> check_pages(sqlite::Connection& db) {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return std::unexpected(read_error(check.error()));
    auto row = check->step();
    if (!row) return std::unexpected(read_error(row.error()));
    if (!*row) return std::unexpected(store_error::DamagedDatabase{"the check found nothing"});
    auto answer = check->get<std::string>(0);
    if (!answer) return std::unexpected(read_error(answer.error()));
    if (*answer != "ok") return std::unexpected(store_error::DamagedDatabase{*answer});
    return {};
}

// The version and the tables are read in one snapshot: another connection opening the same new
// file may migrate it between two reads, and its newer tables beside the version read before
// them would look like another program's.
StoreResult<void> check_file(sqlite::Connection& db, bool check_every_page) {
    auto snapshot = sqlite::read_transaction(db);
    if (!snapshot) return std::unexpected(sql(snapshot.error()));
    auto version = db.user_version();
    if (!version) return std::unexpected(read_error(version.error()));
    if (*version > migrations::kSchemaVersion)
        return std::unexpected(store_error::NewerSchema{*version});
    if (auto r = check_ours(db, *version); !r) return std::unexpected(r.error());
    if (check_every_page)
        if (auto r = check_pages(db); !r) return std::unexpected(r.error());
    if (auto r = snapshot->commit(); !r) return std::unexpected(sql(r.error()));
    return {};
}

}  // namespace

StoreResult<Store> Store::open(const std::filesystem::path& file,
                               std::chrono::milliseconds busy_timeout) {
    return open_file(file, busy_timeout, false);
}

StoreResult<Store> Store::open_checked(const std::filesystem::path& file,
                                       std::chrono::milliseconds busy_timeout) {
    return open_file(file, busy_timeout, true);
}

StoreResult<Store> Store::open_file(const std::filesystem::path& file,
                                    std::chrono::milliseconds busy_timeout, bool check) {
    // SQLite would create a missing file 0644 less the umask, and its -wal and -shm files take
    // the database file's mode: made private first, all three stay private. A path holding a
    // NUL is left for the connection to refuse.
    if (file.native().find('\0') == std::string::npos) {
        auto made = private_files::create(file);
        if (!made) return std::unexpected(store_error::Io{made.error().message()});
    }
    auto db = sqlite::Connection::open(file, kOpenFlags);
    if (!db) return std::unexpected(sql(db.error()));
    return ready(std::move(*db), busy_timeout, check);
}

StoreResult<Store> Store::init(sqlite::Connection db, std::chrono::milliseconds busy_timeout) {
    return ready(std::move(db), busy_timeout, false);
}

// Nothing is written to the file before it is known to be ours: another program's database, or a
// damaged one, stays byte for byte as it was.
StoreResult<Store> Store::ready(sqlite::Connection db, std::chrono::milliseconds busy_timeout,
                                  bool check) {
    if (auto r = db.set_busy_timeout(busy_timeout); !r) return std::unexpected(sql(r.error()));
    if (auto r = db.exec("PRAGMA foreign_keys = 1"); !r) return std::unexpected(sql(r.error()));
    if (auto r = check_file(db, check); !r) return std::unexpected(r.error());
    if (auto r = switch_to_wal(db, busy_timeout); !r) return std::unexpected(sql(r.error()));
    if (auto r = migrations::migrate(db); !r) return std::unexpected(r.error());
    return Store(std::move(db));
}

}  // namespace qov
