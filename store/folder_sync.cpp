// The recordings folder kept in step with the catalogue, after the one-time import of the files
// the sessions made.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/parallel.h"
#include "store/catalogue_writes.h"
#include "store/detail.h"
#include "store/recording_store.h"
#include "store/store.h"

namespace qov {
namespace {

using namespace store_detail;

// The folder synchronisation reads the file system before it locks anything, decides its
// writes on a read snapshot, and holds the write lock only while those writes run: a sync of
// thousands of files then keeps another connection's write waiting for its writes alone.
// When another connection wrote in between, the writes stand if what they were decided from
// is unchanged, and are decided again under the lock otherwise.

// A listed file with its identity or the error reading it.
struct Listed {
    const DiskFile* file;
    std::expected<std::optional<std::string>, recordings::IoError> identity;
};

// The listed files, each with the identity the listing saw.
std::vector<Listed> read_listed(const std::vector<recording_store::IdentifiedFile>& files) {
    std::vector<Listed> out;
    out.reserve(files.size());
    for (const auto& listed_file : files)
        out.push_back(Listed{&listed_file.file, std::optional<std::string>(listed_file.identity)});
    return out;
}

// Each file gets a fresh look of its own before anything is written: the listing's may be stale
// by now, and a change to the catalogue is made only on what the file is now.
void look_again(std::vector<Listed>& listed) {
    parallel_for(listed.size(), [&](std::size_t i) {
        listed[i].identity = recording_store::file_identity(listed[i].file->path);
    });
}

// One write of the sync: a row follows its file to a new path, a row gets its file's identity,
// or a new file gets a row.
struct MoveRow {
    std::string id;
    std::string path;
};
struct FillIdentity {
    std::string id;
    std::string identity;
    std::string path;  // the row's
};
struct AddFile {
    std::string id;
    const DiskFile* file;
    std::string identity;
};
using SyncWrite = std::variant<MoveRow, FillIdentity, AddFile>;

const std::string& path_of(const SyncWrite& write) {
    if (const auto* m = std::get_if<MoveRow>(&write)) return m->path;
    if (const auto* f = std::get_if<FillIdentity>(&write)) return f->path;
    return std::get<AddFile>(write).file->path.native();
}

// The paths that a session is recording into or finalizing; read once per sync.
std::expected<std::unordered_set<std::string>, StoreError> busy_paths(sqlite::Connection& db) {
    // A row whose state is not JSON is read by nobody else either: it holds no path. Only a
    // state that spells one of the two kinds, or escapes a character, may be one of them: the
    // others, nearly all of years of sessions, are passed over without parsing their JSON, which
    // a sync's later transactions do under the write lock.
    QOV_TRY(st, prepare(db,
                        "SELECT json_extract(s, '$.path') FROM (SELECT CASE WHEN "
                        "json_valid(state) THEN state END AS s FROM (SELECT state FROM sessions "
                        "UNION ALL SELECT state FROM unscheduled_sessions) WHERE "
                        "instr(state, 'Recording') OR instr(state, 'Finalizing') OR "
                        "instr(state, '\\')) "
                        "WHERE json_extract(s, '$.kind') IN ('Recording', 'Finalizing')"));
    std::unordered_set<std::string> out;
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        // Only a text can equal a path; a number or null never does.
        if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) continue;
        QOV_TRY(path, get<std::string>(st, 0));
        out.insert(std::move(path));
    }
    return out;
}

// One catalogue row as the sync decides from it.
struct CatalogueRow {
    std::int64_t rowid = 0;
    std::string id;
    std::string file;
    std::optional<std::string> identity;
    bool operator==(const CatalogueRow&) const = default;
};

// What the sync's writes are decided from: the busy paths, and every catalogue row's rowid, id,
// path and identity in rowid order. Writes decided on a snapshot still hold under the lock
// when it is unchanged, whatever else another connection wrote meanwhile.
struct Basis {
    std::unordered_set<std::string> busy;
    std::vector<CatalogueRow> catalogue;
    bool operator==(const Basis&) const = default;
};

// Nothing is read for an empty listing.
std::expected<Basis, StoreError> read_basis(sqlite::Connection& db,
                                            const std::vector<Listed>& listed) {
    Basis out;
    if (listed.empty()) return out;
    QOV_TRY(busy, busy_paths(db));
    out.busy = std::move(busy);
    QOV_TRY(st,
            prepare(db, "SELECT rowid, id, file, file_identity FROM recordings ORDER BY rowid"));
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(rowid, get<std::int64_t>(st, 0));
        QOV_TRY(id, get<std::string>(st, 1));
        QOV_TRY(file, get<std::string>(st, 2));
        QOV_TRY(identity, get_optional<std::string>(st, 3));
        out.catalogue.push_back(
            CatalogueRow{rowid, std::move(id), path_of_text(file).native(), std::move(identity)});
    }
    return out;
}

// The writes the folder synchronisation makes, in list order, up to `at_most` of them. Later
// files see the effect of the earlier ones' writes, as they would had each been written at once.
std::expected<std::vector<SyncWrite>, StoreError> plan_sync(
    const std::vector<Listed>& listed, const Basis& basis,
    std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
    std::vector<SyncWrite> writes;
    if (listed.empty() || at_most == 0) return writes;
    const auto& busy = basis.busy;
    // The oldest row of each identity, and the rows without one by path, oldest first: what a
    // lookup per file would find, from the one read of the catalogue.
    std::unordered_map<std::string_view, const CatalogueRow*> by_identity;
    by_identity.reserve(basis.catalogue.size());
    std::unordered_map<std::string_view, std::deque<const CatalogueRow*>> unidentified;
    for (const auto& row : basis.catalogue) {
        if (row.identity)
            by_identity.try_emplace(*row.identity, &row);
        else
            unidentified[row.file].push_back(&row);
    }
    // Rows that this sync gives an identity (only identities no row had), and the path of
    // every row it writes.
    std::unordered_map<std::string, std::string> identified;
    std::unordered_map<std::string, std::string> paths;
    identified.reserve(listed.size());
    paths.reserve(listed.size());

    for (const auto& item : listed) {
        if (writes.size() == at_most) break;
        const std::string& path = item.file->path.native();
        if (busy.contains(path)) continue;
        if (!item.identity) return std::unexpected(io(item.identity.error()));
        // Gone since the folder was listed; a row for it would point at nothing.
        if (!*item.identity) continue;
        const std::string& identity = **item.identity;

        std::optional<std::string> moved;
        std::string moved_from;
        if (auto it = identified.find(identity); it != identified.end()) {
            moved = it->second;
            moved_from = paths.at(it->second);
        } else if (auto found = by_identity.find(identity); found != by_identity.end()) {
            const CatalogueRow& row = *found->second;
            auto written = paths.find(row.id);
            moved_from = written != paths.end() ? written->second : row.file;
            moved = row.id;
        }
        if (moved) {
            // A row already at this path is left as it is.
            if (moved_from != path) {
                paths[*moved] = path;
                writes.push_back(MoveRow{std::move(*moved), path});
            }
            continue;
        }

        if (auto it = unidentified.find(path); it != unidentified.end() && !it->second.empty()) {
            std::string id = it->second.front()->id;
            it->second.pop_front();
            identified[identity] = id;
            paths[id] = path;
            writes.push_back(FillIdentity{std::move(id), identity, path});
            continue;
        }

        std::string id = RecordingId::generate().text();
        identified[identity] = id;
        paths[id] = path;
        writes.push_back(AddFile{std::move(id), item.file, identity});
    }
    return writes;
}

// A statement prepared on its first use and reused for the rest of one synchronisation.
class Reused {
  public:
    explicit Reused(std::string_view sql) : sql_(sql) {}

    std::expected<sqlite::Statement*, StoreError> get(sqlite::Connection& db) {
        if (statement_) {
            statement_->reset();
        } else {
            QOV_TRY(st, prepare(db, sql_));
            statement_.emplace(std::move(st));
        }
        return &*statement_;
    }

  private:
    std::string_view sql_;
    std::optional<sqlite::Statement> statement_;
};

// How far apply_sync went: the first write not made, and the rowid of the last row it added.
struct Applied {
    std::size_t next = 0;
    std::int64_t last_rowid = 0;
};

// When one transaction of writes ends, after its first write: at a time, after a number of
// writes, or as soon as another writer of the process waits for the lock.
struct Until {
    std::chrono::steady_clock::time_point time = std::chrono::steady_clock::time_point::max();
    std::size_t writes = std::numeric_limits<std::size_t>::max();
    bool writer_waits = false;
};

// Makes writes[from...] in order, until `until`.
std::expected<Applied, StoreError> apply_sync(sqlite::Connection& db,
                                              const std::vector<SyncWrite>& writes,
                                              std::size_t from = 0, const Until& until = {}) {
    Reused move_row("UPDATE recordings SET file = ?1 WHERE id = ?2");
    Reused fill_identity("UPDATE recordings SET file_identity = ?1 WHERE id = ?2");
    Reused add_file(kInsertRecording);
    const std::string complete = json::write(to_json(RecordingState{recording_state::Complete{}}));
    Applied applied{from};
    for (; applied.next < writes.size(); ++applied.next) {
        const std::size_t made = applied.next - from;
        if (made == until.writes) break;
        if (made > 0 && ((until.writer_waits && sqlite::writer_waiting(db)) ||
                         std::chrono::steady_clock::now() >= until.time))
            break;
        const SyncWrite& write = writes[applied.next];
        if (const auto* m = std::get_if<MoveRow>(&write)) {
            QOV_TRY(st, move_row.get(db));
            st->bind(1, path_text(m->path)).bind(2, m->id);
            QOV_CHECK(run(*st));
        } else if (const auto* f = std::get_if<FillIdentity>(&write)) {
            QOV_TRY(st, fill_identity.get(db));
            st->bind(1, f->identity).bind(2, f->id);
            QOV_CHECK(run(*st));
        } else {
            // A file new to the catalogue: dated by its modification time, titled by its name.
            const auto& a = std::get<AddFile>(write);
            const std::string at = time::to_db_text(a.file->modified);
            QOV_TRY(st, add_file.get(db));
            bind_new_row(
                *st, NewRow{a.id, std::nullopt, recordings::title_of(a.file->path), std::nullopt,
                            at, at, "[]", path_text(a.file->path), a.identity, complete});
            QOV_CHECK(run(*st));
            applied.last_rowid = sqlite3_last_insert_rowid(db.raw());
        }
    }
    return applied;
}

std::expected<std::int64_t, StoreError> version_of(sqlite::Connection& db) {
    auto version = sqlite::data_version(db);
    if (!version) return std::unexpected(sql(version.error()));
    return *version;
}

std::expected<bool, StoreError> imported(sqlite::Connection& db) {
    QOV_TRY(st, prepare(db, "SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?1)"));
    st.bind(1, "recordings_imported");
    return exists(st);
}

// The longest a sync waits for the writers of this process it lets in between its transactions.
constexpr std::chrono::seconds kLetInAtMost{1};

// An import of the folder: its writes are decided on a read snapshot, without the write lock, and
// made in short transactions. Another connection may write between two of them; a transaction
// that finds so first checks, under the lock, that what its writes were decided on still holds,
// and the writes are decided again on a new snapshot when it does not. What they were decided on
// changes only by a file becoming busy or by a row added for a listed file: a row's path and
// identity are changed by a sync alone, and one that moved a row or gave it its identity leaves
// the same writes to decide. Each transaction leaves whole rows of files that are there, in the
// order of the plan: an import cut off between two of them leaves a catalogue that the next one
// completes as it would have.
class FolderImport {
  public:
    FolderImport(sqlite::Connection& db, const std::vector<recording_store::IdentifiedFile>& files,
                 const recording_store::Pacing& pacing)
        : db_(db), listed_(read_listed(files)), pacing_(pacing) {}

    std::expected<void, StoreError> run() {
        std::optional<SessionFiles> made;
        {
            QOV_TRY(snapshot, begin_read(db_));
            QOV_TRY(marked, imported(db_));
            // Before the one-time import, its own failures come first.
            if (!marked) {
                QOV_TRY(files, session_files(db_));
                made = std::move(files);
            }
            QOV_CHECK(decide());
            QOV_CHECK(commit(snapshot));
        }
        if (made) QOV_CHECK(import_sessions_once(*made));
        while (next_ < writes_.size()) {
            if (transactions_ > 0) {
                if (pacing_.between) pacing_.between();
                let_writers_in();
            }
            QOV_TRY(stale, write_batch());
            if (stale) QOV_CHECK(decide_again());
        }
        return {};
    }

  private:
    // An unchanged folder, the usual case, plans no write on the listing's looks and needs no
    // second look at every file; once the listing's looks plan a write, the plan is made on
    // fresh looks. Its first write is enough to know: a whole plan draws an id for every new
    // file, and an id costs the system's random source several calls.
    std::expected<std::vector<SyncWrite>, StoreError> plan(const Basis& on) {
        if (!fresh_) {
            QOV_TRY(first, plan_sync(listed_, on, 1));
            if (first.empty()) return first;
            look_again(listed_);
            fresh_ = true;
        }
        return plan_sync(listed_, on);
    }

    // Inside a read snapshot.
    std::expected<void, StoreError> decide() {
        QOV_TRY(read, read_basis(db_, listed_));
        QOV_TRY(planned, plan(read));
        QOV_TRY(version, version_of(db_));
        last_rowid_ = read.catalogue.empty() ? 0 : read.catalogue.back().rowid;
        busy_ = std::move(read.busy);
        writes_ = std::move(planned);
        next_ = 0;
        seen_version_ = version;
        return {};
    }

    std::expected<void, StoreError> decide_again() {
        QOV_TRY(snapshot, begin_read(db_));
        QOV_CHECK(decide());
        return commit(snapshot);
    }

    // The files of the stored sessions, read with the plan, and the marker, in a transaction of
    // their own before the folder's writes.
    std::expected<void, StoreError> import_sessions_once(const SessionFiles& made) {
        bool catalogued = false;
        {
            QOV_TRY(tx, begin(db_));
            QOV_TRY(found, imported(db_));
            if (found) return {};  // by another connection meanwhile
            const std::int64_t before = db_.total_changes();
            QOV_CHECK(import_session_files(db_, made));
            // What it catalogued changes what the sync finds; its marker alone does not.
            catalogued = db_.total_changes() - before > 1;
            QOV_CHECK(commit(tx));
            ++transactions_;
        }
        if (catalogued) QOV_CHECK(decide_again());
        return {};
    }

    // Under the lock, after another connection wrote: no file left to write became busy, and no
    // row added since holds a listed file's identity or, without one, its path.
    // The files as the plan saw them, the second looks once there are; made before the lock is
    // taken, and only by a sync that writes.
    void know_listed() {
        if (listed_known_ != fresh_) {
            listed_paths_.clear();
            listed_identities_.clear();
            for (const auto& item : listed_) {
                listed_paths_.insert(item.file->path.native());
                if (item.identity && *item.identity) listed_identities_.insert(**item.identity);
            }
            listed_known_ = fresh_;
        }
    }

    std::expected<bool, StoreError> still_holds() {
        QOV_TRY(busy, busy_paths(db_));
        if (busy != busy_) {
            for (std::size_t i = next_; i < writes_.size(); ++i)
                if (busy.contains(path_of(writes_[i]))) return false;
            busy_ = std::move(busy);
        }
        QOV_TRY(st, prepare(db_,
                            "SELECT rowid, file, file_identity FROM recordings WHERE rowid > ?1 "
                            "ORDER BY rowid"));
        st.bind(1, last_rowid_);
        while (true) {
            QOV_TRY(row, step(st));
            if (!row) return true;
            QOV_TRY(rowid, get<std::int64_t>(st, 0));
            QOV_TRY(file, get<std::string>(st, 1));
            QOV_TRY(identity, get_optional<std::string>(st, 2));
            if (identity ? listed_identities_.contains(*identity)
                         : listed_paths_.contains(path_of_text(file).native()))
                return false;
            last_rowid_ = rowid;
        }
    }

    // One transaction of writes; answers whether the rest must be decided again.
    std::expected<bool, StoreError> write_batch() {
        know_listed();
        QOV_TRY(tx, begin(db_));
        ++transactions_;
        QOV_TRY(version, version_of(db_));
        if (version != seen_version_) {
            QOV_TRY(holds, still_holds());
            if (!holds) return true;
            seen_version_ = version;
        }
        const Until until{std::chrono::steady_clock::now() + pacing_.hold, pacing_.writes, true};
        QOV_TRY(applied, apply_sync(db_, writes_, next_, until));
        QOV_CHECK(commit(tx));
        next_ = applied.next;
        last_rowid_ = std::max(last_rowid_, applied.last_rowid);
        return false;
    }

    // SQLite's busy wait sleeps ever longer, up to 100 ms at a time, and would sleep through the
    // short gap between two transactions: a writer of this process that waits is let in first.
    void let_writers_in() {
        const auto until = std::chrono::steady_clock::now() + kLetInAtMost;
        while (sqlite::writer_waiting(db_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    sqlite::Connection& db_;
    std::vector<Listed> listed_;
    const recording_store::Pacing& pacing_;
    bool fresh_ = false;
    std::optional<bool> listed_known_;
    std::unordered_set<std::string> listed_paths_;
    std::unordered_set<std::string> listed_identities_;
    // What the writes were decided on, as far as the later transactions check it.
    std::unordered_set<std::string> busy_;
    std::int64_t last_rowid_ = 0;
    std::int64_t seen_version_ = 0;
    std::vector<SyncWrite> writes_;
    std::size_t next_ = 0;
    int transactions_ = 0;
};

}  // namespace

namespace recording_store {

std::expected<void, StoreError> sync_files(sqlite::Connection& db,
                                           const std::vector<IdentifiedFile>& files) {
    auto listed = read_listed(files);
    look_again(listed);
    QOV_TRY(basis, read_basis(db, listed));
    QOV_TRY(writes, plan_sync(listed, basis));
    QOV_CHECK(apply_sync(db, writes));
    return {};
}

StoreResult<std::vector<IdentifiedFile>> import_folder(sqlite::Connection& db,
                                                       const std::filesystem::path& folder,
                                                       const Pacing& pacing) {
    auto files = identified_files(folder);
    if (!files) return std::unexpected(io(files.error()));
    FolderImport import(db, *files, pacing);
    QOV_CHECK(import.run());
    return std::move(*files);
}

}  // namespace recording_store

StoreResult<std::vector<recording_store::IdentifiedFile>> Store::import_recordings(
    const std::filesystem::path& folder) {
    return recording_store::import_folder(db_, folder);
}

}  // namespace qov
