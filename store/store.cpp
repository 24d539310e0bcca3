#include "store/store.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/private_files.h"
#include "store/detail.h"
#include "store/migrations.h"
#include "store/schema_shape.h"

namespace qov {
namespace {

using store_detail::sql;

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The pragma answers with the mode it ended in; a file that cannot use WAL keeps working.
sqlite::Result<void> set_wal(sqlite::Connection& db) {
    QOV_TRY(wal, db.prepare("PRAGMA journal_mode = WAL"));
    QOV_CHECK(wal.step());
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

// One table, index, trigger or view as SQLite keeps it. The statement is compared without its
// white space, which a later edit of a migration's layout may change.
struct SchemaObject {
    std::string type;
    std::string name;
    std::string table;
    std::string sql;
    std::string compact_sql;
    bool same_text(const SchemaObject& o) const {
        return std::tie(type, name, table, compact_sql) ==
               std::tie(o.type, o.name, o.table, o.compact_sql);
    }
};

std::string without_space(std::string_view text) {
    std::string kept;
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) kept += c;
    return kept;
}

// SQLite's own objects (autoindexes, statistics) are named "sqlite_", which no other object may
// be; LIKE would take "_" for any character.
sqlite::Result<std::vector<SchemaObject>> schema_of(sqlite::Connection& db) {
    QOV_TRY(objects, db.prepare("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master"
                                " WHERE substr(name, 1, 7) <> 'sqlite_'"));
    std::vector<SchemaObject> schema;
    while (true) {
        QOV_TRY(row, objects.step());
        if (!row) return schema;
        SchemaObject o;
        for (auto [column, field] :
             {std::pair{0, &o.type}, {1, &o.name}, {2, &o.table}, {3, &o.sql}}) {
            QOV_TRY(text, objects.get<std::string>(column));
            *field = std::move(text);
        }
        o.compact_sql = without_space(o.sql);
        schema.push_back(std::move(o));
    }
}

// An object our migrations make, and what it is however its SQL is spelled. Names are looked up
// without regard to case, as SQLite does.
struct OurObject {
    SchemaObject stored;
    std::string shape;
};
using Key = std::pair<std::string, std::string>;
using OurSchema = std::map<Key, OurObject>;

Key key_of(const SchemaObject& o) {
    return {o.type, ascii::lower(o.name)};
}

// What our migrations make at each version, from running them on a database in memory.
sqlite::Result<std::vector<OurSchema>> make_our_schemas() {
    QOV_TRY(db, sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY));
    std::vector<OurSchema> schemas{OurSchema{}};
    for (std::uint32_t version = 1; version <= migrations::kSchemaVersion; ++version) {
        QOV_CHECK(migrations::run_batches(db, version - 1, version));
        QOV_TRY(objects, schema_of(db));
        OurSchema schema;
        for (auto& o : objects) {
            QOV_TRY(shape, schema_shape::describe(db, o.type, o.name, o.sql));
            schema.emplace(key_of(o), OurObject{o, std::move(shape)});
        }
        schemas.push_back(std::move(schema));
    }
    return schemas;
}

const sqlite::Result<std::vector<OurSchema>>& our_schemas() {
    static const auto schemas = make_our_schemas();
    return schemas;
}

// Whether a file's object is the one of ours of its name: spelled as our migrations spell it, or
// else the same columns, keys and constraints, or the same statement read as SQLite reads it.
sqlite::Result<bool> is_ours(sqlite::Connection& db, const SchemaObject& o, const OurObject& our) {
    if (o.same_text(our.stored)) return true;
    if (ascii::lower(o.table) != our.stored.table) return false;
    QOV_TRY(shape, schema_shape::describe(db, o.type, o.name, o.sql));
    return shape == our.shape;
}

// Ours when every object is one our migrations make at the file's version, and a versioned file
// holds every table of its version. A version-0 file may hold some of version 1's, which the
// first migration adopts.
StoreResult<void> check_ours(sqlite::Connection& db, std::uint32_t version) {
    const auto& ours = our_schemas();
    if (!ours) return std::unexpected(sql(ours.error()));
    QOV_TRY_AS(schema, schema_of(db), read_error);
    const OurSchema& expected = (*ours)[std::max<std::uint32_t>(version, 1)];
    std::set<Key> found;
    for (const auto& o : schema) {
        const auto our = expected.find(key_of(o));
        bool same = false;
        if (our != expected.end()) {
            QOV_TRY_AS(checked, is_ours(db, o, our->second), read_error);
            same = checked;
        }
        if (!same)
            return std::unexpected(
                store_error::NotOurDatabase{version == 0 ? "it holds tables of another program"
                                                         : "its tables are not Qovmark's"});
        found.insert(our->first);
    }
    if (version == 0) return {};
    for (const auto& [key, o] : expected)
        if (key.first == "table" && !found.contains(key))
            return std::unexpected(store_error::NotOurDatabase{"its tables are not Qovmark's"});
    return {};
}

// SQLite's quick check answers "ok", or one line per problem found.
StoreResult<void> check_pages(sqlite::Connection& db) {
    QOV_TRY_AS(check, db.prepare("PRAGMA quick_check(1)"), read_error);
    QOV_TRY_AS(row, check.step(), read_error);
    if (!row) return std::unexpected(store_error::DamagedDatabase{"the check found nothing"});
    QOV_TRY_AS(answer, check.get<std::string>(0), read_error);
    if (answer != "ok") return std::unexpected(store_error::DamagedDatabase{answer});
    return {};
}

// The version and the tables are read in one snapshot: another connection opening the same new
// file may migrate it between two reads, and its newer tables beside the version read before
// them would look like another program's.
StoreResult<void> check_file(sqlite::Connection& db, bool check_every_page) {
    QOV_TRY_AS(snapshot, sqlite::read_transaction(db), sql);
    QOV_TRY_AS(version, db.user_version(), read_error);
    if (version > migrations::kSchemaVersion)
        return std::unexpected(store_error::NewerSchema{version});
    QOV_CHECK(check_ours(db, version));
    if (check_every_page) QOV_CHECK(check_pages(db));
    QOV_CHECK_AS(snapshot.commit(), sql);
    return {};
}

bool has_log(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::file_size(file.native() + "-wal", ec) > 0 && !ec;
}

// The database file alone, before any connection reads the -wal beside it: another program's
// file or a newer one is refused from what it holds itself. Damage counts only without a -wal,
// which may hold the pages that a checkpoint cut off by a crash was copying.
StoreResult<void> check_alone(const std::filesystem::path& file) {
    QOV_TRY_AS(alone, sqlite::Connection::open_immutable(file), read_error);
    const bool log = has_log(file);
    auto checked = check_file(alone, !log);
    if (checked || !log || checked.error().is<store_error::NewerSchema>() ||
        checked.error().is<store_error::NotOurDatabase>())
        return checked;
    return {};
}

// A refusal that the -wal beside the file brought about says so.
StoreError with_log(sqlite::Connection& db, StoreError error) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (name == nullptr || *name == '\0' || !has_log(name)) return error;
    if (auto* e = std::get_if<store_error::NotOurDatabase>(&error.kind))
        e->reason = "with the -wal file beside it, " + e->reason;
    if (auto* e = std::get_if<store_error::DamagedDatabase>(&error.kind))
        e->problem = "with the -wal file beside it, " + e->problem;
    return error;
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
        QOV_CHECK_AS(private_files::create(file),
                     [](const auto& e) { return StoreError{store_error::Io{e.message()}}; });
    }
    // Without a -wal the file alone is the whole database, and its pages need no second look.
    const bool log = has_log(file);
    if (check) QOV_CHECK(check_alone(file));
    QOV_TRY_AS(db, sqlite::Connection::open(file, kOpenFlags), sql);
    return ready(std::move(db), busy_timeout, check && log);
}

StoreResult<Store> Store::init(sqlite::Connection db, std::chrono::milliseconds busy_timeout) {
    return ready(std::move(db), busy_timeout, false);
}

// Nothing is written to the file before it is known to be ours: another program's database, or a
// damaged one, stays byte for byte as it was, and so does a -wal beside it, which this
// connection reads with the file but does not move into it when it closes.
StoreResult<Store> Store::ready(sqlite::Connection db, std::chrono::milliseconds busy_timeout,
                                bool check) {
    QOV_CHECK_AS(db.set_busy_timeout(busy_timeout), sql);
    QOV_CHECK_AS(db.exec("PRAGMA foreign_keys = 1"), sql);
    QOV_CHECK_AS(db.set_checkpoint_on_close(false), sql);
    QOV_CHECK_AS(check_file(db, check), [&](StoreError e) { return with_log(db, std::move(e)); });
    QOV_CHECK_AS(db.set_checkpoint_on_close(true), sql);
    QOV_CHECK_AS(switch_to_wal(db, busy_timeout), sql);
    QOV_CHECK(migrations::migrate(db));
    return Store(std::move(db));
}

}  // namespace qov
