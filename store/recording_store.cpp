#include "store/recording_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/fd.h"
#include "base/parallel.h"
#include "store/detail.h"
#include "store/meeting_store.h"
#include "store/store.h"
#include "store/transcript_store.h"

namespace qov {
namespace {

using namespace store_detail;

StoreError io(const recordings::IoError& e) {
    return store_error::Io{e.message};
}

std::string session_key(const SessionOrigin& origin) {
    return json::write(to_json(origin.id()));
}

std::string attendees_json(const SessionOrigin& origin) {
    if (const auto* m = std::get_if<Meeting>(&origin.value))
        return json::write(to_json(m->attendees));
    return "[]";
}

std::expected<void, StoreError> write_metadata(sqlite::Connection& db, const SessionOrigin& origin,
                                               Instant started_at) {
    QOV_TRY(
        st,
        prepare(db,
                "INSERT INTO capture_metadata (session, title, platform, started_at, attendees) "
                "VALUES (?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT (session) DO UPDATE SET started_at = excluded.started_at"));
    st.bind(1, session_key(origin))
        .bind(2, recordings::title_of(origin))
        .bind(3, meeting::json_name(recordings::platform_of(origin)))
        .bind(4, time::to_db_text(started_at))
        .bind(5, attendees_json(origin));
    return run(st);
}

std::expected<std::optional<std::string>, StoreError> first_text(sqlite::Statement& st) {
    QOV_TRY(row, step(st));
    if (!row) return std::optional<std::string>{};
    return get_optional<std::string>(st, 0);
}

// The values of a new catalogue row, bound in kInsertRecording's order.
struct NewRow {
    std::string id;
    std::optional<std::string> session;
    std::string title;
    std::optional<std::string> platform;
    std::string started_at;
    std::string ended_at;
    std::string attendees;
    std::string path;
    std::optional<std::string> identity;
    std::string state;
};

constexpr std::string_view kInsertRecording =
    "INSERT INTO recordings (id, session, owner_sub, title, platform, started_at, ended_at, "
    "attendees, file, source_file, file_identity, state, process) "
    "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10, 'auto')";

void bind_new_row(sqlite::Statement& st, const NewRow& row) {
    st.bind(1, row.id)
        .bind(2, row.session)
        .bind(3, row.title)
        .bind(4, row.platform)
        .bind(5, row.started_at)
        .bind(6, row.ended_at)
        .bind(7, row.attendees)
        .bind(8, row.path)
        .bind(9, row.identity)
        .bind(10, row.state);
}

// The file a session made, with the capture's outcome: complete, or incomplete with the reason
// the capture failed, each with the time it could not keep.
struct SessionFile {
    std::filesystem::path path;
    RecordingState outcome;
};

std::optional<SessionFile> file_of(const SessionState& state) {
    if (const auto* s = std::get_if<session_state::Saved>(&state))
        return SessionFile{s->path, recording_state::Complete{s->lost}};
    if (const auto* f = std::get_if<session_state::Failed>(&state); f != nullptr && f->file)
        return SessionFile{*f->file, recording_state::Incomplete{f->reason, f->lost}};
    return std::nullopt;
}

std::expected<void, StoreError> import_session_files(sqlite::Connection& db) {
    // Every row is read, and refused when it does not convert, before anything is catalogued;
    // only the sessions that made a file are kept.
    std::vector<std::pair<std::optional<SessionOrigin>, SessionFile>> made;
    QOV_CHECK(meeting_store::each_session_row(db, [&](meeting_store::SessionRow&& row) {
        if (auto file = file_of(row.session.state))
            made.emplace_back(std::move(row.session.origin), std::move(*file));
    }));
    for (const auto& [origin, file] : made) {
        const std::string path = path_text(file.path);
        {
            QOV_TRY(st,
                    prepare(db, "SELECT EXISTS(SELECT 1 FROM recordings WHERE source_file = ?1)"));
            st.bind(1, path);
            QOV_TRY(known, exists(st));
            if (known) continue;
        }
        std::optional<Instant> modified;
        if (auto m = recordings::metadata(file.path)) modified = m->modified;
        const Instant start = origin ? recordings::start_of(*origin) : modified.value_or(Instant{});
        const Instant end = modified ? std::max(start, *modified) : start;
        QOV_CHECK(
            recording_store::insert_recording(db, origin, file.path, file.outcome, start, end));
        if (origin) continue;

        std::optional<std::string> event_id;
        {
            QOV_TRY(
                st,
                prepare(
                    db,
                    "SELECT event_id FROM sessions WHERE coalesce(json_extract(state, '$.path'), "
                    "json_extract(state, '$.file')) = ?1 LIMIT 1"));
            st.bind(1, path);
            QOV_TRY(found, first_text(st));
            event_id = std::move(found);
        }
        if (!event_id) continue;
        auto id = EventId::try_from(*event_id);
        if (!id) return std::unexpected(corrupt(path, id.error().display()));
        QOV_TRY(
            st,
            prepare(db, "UPDATE recordings SET session = ?1 WHERE file = ?2 AND session IS NULL"));
        st.bind(1, json::write(to_json(SessionId{session_id::Scheduled{std::move(*id)}})))
            .bind(2, path);
        QOV_CHECK(run(st));
    }
    QOV_TRY(st, prepare(db, "INSERT INTO settings (key, value) VALUES (?1, 'true')"));
    st.bind(1, "recordings_imported");
    return run(st);
}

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
};
struct AddFile {
    std::string id;
    const DiskFile* file;
    std::string identity;
};
using SyncWrite = std::variant<MoveRow, FillIdentity, AddFile>;

// The paths that a session is recording into or finalizing; read once per sync.
std::expected<std::unordered_set<std::string>, StoreError> busy_paths(sqlite::Connection& db) {
    QOV_TRY(st, prepare(db,
                        "SELECT json_extract(state, '$.path') FROM sessions WHERE "
                        "json_extract(state, '$.kind') IN ('Recording', 'Finalizing') "
                        "UNION ALL SELECT json_extract(state, '$.path') FROM unscheduled_sessions "
                        "WHERE json_extract(state, '$.kind') IN ('Recording', 'Finalizing')"));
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
            writes.push_back(FillIdentity{std::move(id), identity});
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

std::expected<void, StoreError> apply_sync(sqlite::Connection& db,
                                           const std::vector<SyncWrite>& writes) {
    Reused move_row("UPDATE recordings SET file = ?1 WHERE id = ?2");
    Reused fill_identity("UPDATE recordings SET file_identity = ?1 WHERE id = ?2");
    Reused add_file(kInsertRecording);
    const std::string complete = json::write(to_json(RecordingState{recording_state::Complete{}}));
    for (const auto& write : writes) {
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
        }
    }
    return {};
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

}  // namespace

std::expected<RawRecording, StoreError> RawRecording::from_row(const sqlite::Statement& row) {
    RawRecording raw;
    QOV_TRY(id, get<std::string>(row, 0));
    QOV_TRY(session, get_optional<std::string>(row, 1));
    QOV_TRY(owner_sub, get_optional<std::string>(row, 2));
    QOV_TRY(title, get<std::string>(row, 3));
    QOV_TRY(platform, get_optional<std::string>(row, 4));
    QOV_TRY(started_at, get<std::string>(row, 5));
    QOV_TRY(ended_at, get<std::string>(row, 6));
    QOV_TRY(attendees, get<std::string>(row, 7));
    QOV_TRY(file, get<std::string>(row, 8));
    QOV_TRY(state, get<std::string>(row, 9));
    QOV_TRY(process, get<std::string>(row, 10));
    return RawRecording{std::move(id),       std::move(session),   std::move(owner_sub),
                        std::move(title),    std::move(platform),  std::move(started_at),
                        std::move(ended_at), std::move(attendees), std::move(file),
                        std::move(state),    std::move(process)};
}

std::expected<StoredRecording, StoreError> RawRecording::parse() && {
    auto rid = RecordingId::parse(id);
    if (!rid) return std::unexpected(corrupt(id, rid.error().display()));
    std::optional<SessionId> sid;
    if (session) {
        auto s = parse_session_id(*session);
        if (!s) return std::unexpected(corrupt(id, s.error().display()));
        sid = std::move(*s);
    }
    std::optional<meeting::Platform> p;
    if (platform) {
        p = recordings::platform_named(*platform);
        if (!p) return std::unexpected(corrupt(id, "unknown recording platform"));
    }
    auto started = time::parse(started_at);
    if (!started) return std::unexpected(corrupt(id, started.error().display()));
    auto ended = time::parse(ended_at);
    if (!ended) return std::unexpected(corrupt(id, ended.error().display()));
    // The texts nearly every row holds are known without a JSON parser, which a long catalogue
    // would otherwise run twice a row.
    auto people = attendees == "[]" ? json::Read<std::vector<Attendee>>{}
                                    : read_json(attendees, "attendees",
                                                [](const json::Value& v, std::string_view r) {
                                                    return attendees_from_json(v, r, "");
                                                });
    if (!people) return std::unexpected(corrupt(id, people.error().display()));
    auto outcome = state == R"({"kind":"complete"})"
                       ? json::Read<RecordingState>{recording_state::Complete{}}
                       : parse_recording_state(state);
    if (!outcome) return std::unexpected(corrupt(id, outcome.error().display()));
    auto preference = parse_processing_preference(process);
    if (!preference) return std::unexpected(corrupt(id, preference.error().display()));
    return StoredRecording{
        *rid,   std::move(sid),     std::move(owner_sub), std::move(title),    p,          *started,
        *ended, std::move(*people), path_of_text(file),   std::move(*outcome), *preference};
}

namespace recording_store {

namespace {
std::string identity_text(const struct statx& stx) {
    const auto device = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    // Written in place: every listing identifies thousands of files.
    char text[96];
    char* const end = text + sizeof text;
    // Each number is bounded to leave room for the separator after it (the buffer holds the
    // longest text anyway), so the optimiser sees no write past the end.
    char* at = std::to_chars(text, end - 1, device).ptr;
    *at++ = ':';
    at = std::to_chars(at, end - 1, stx.stx_ino).ptr;
    *at++ = ':';
    if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0) {
        // Seconds and nine digits of nanoseconds: the exact product without overflow.
        const std::uint32_t nanos = stx.stx_btime.tv_nsec;
        if (stx.stx_btime.tv_sec != 0) at = std::to_chars(at, end, stx.stx_btime.tv_sec).ptr;
        if (stx.stx_btime.tv_sec == 0 || nanos >= 1'000'000'000) {
            at = std::to_chars(at, end, nanos).ptr;
        } else {
            std::uint32_t rest = nanos;
            for (int digit = 8; digit >= 0; --digit, rest /= 10)
                at[digit] = static_cast<char>('0' + rest % 10);
            at += 9;
        }
    }
    return std::string(text, at);
}

std::expected<IdentifiedFile, recordings::IoError> identified(std::filesystem::path path,
                                                              const struct statx& stx) {
    const struct timespec mtime { stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec };
    auto modified = recordings::file_time(mtime);
    if (!modified) return std::unexpected(recordings::IoError{"modification time is out of range"});
    return IdentifiedFile{identity_text(stx), DiskFile{std::move(path), stx.stx_size, *modified}};
}

// The file's metadata with its birth time; none when it does not exist. Follows links.
std::expected<std::optional<struct statx>, recordings::IoError> look_at(
    const std::filesystem::path& path) {
    // A NUL byte would cut the path short and name another file; no file has such a name.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    return stx;
}
}  // namespace

std::expected<std::optional<std::string>, recordings::IoError> file_identity(
    const std::filesystem::path& path) {
    auto stx = look_at(path);
    if (!stx) return std::unexpected(stx.error());
    if (!*stx) return std::nullopt;
    return identity_text(**stx);
}

std::expected<std::optional<IdentifiedFile>, recordings::IoError> identified_file(
    const std::filesystem::path& path) {
    auto stx = look_at(path);
    if (!stx) return std::unexpected(stx.error());
    if (!*stx) return std::nullopt;
    return identified(path, **stx);
}

std::expected<std::vector<IdentifiedFile>, recordings::IoError> identified_files(
    const std::filesystem::path& folder) {
    std::vector<IdentifiedFile> out;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return out;
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    // Entries are looked at relative to the open folder: one short lookup each, and the folder
    // stays the one opened even if its path is replaced meanwhile.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.get()), ::closedir);
    if (!listing)
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    const int fd = dir.release();
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
            break;
        }
        if (recordings::recording_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    // Thousands of looks wait on the kernel one after another; a few threads share them out.
    std::vector<std::expected<std::optional<IdentifiedFile>, recordings::IoError>> looks(
        names.size());
    parallel_for(names.size(), [&](std::size_t i) {
        struct statx stx {};
        if (::statx(fd, names[i].c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            // Gone since the folder was listed: nothing to catalogue, and no reason to fail.
            if (errno != ENOENT)
                looks[i] =
                    std::unexpected(recordings::IoError{std::generic_category().message(errno)});
            return;
        }
        if (!S_ISREG(stx.stx_mode)) return;
        auto file = identified(folder / names[i], stx);
        if (!file) {
            looks[i] = std::unexpected(file.error());
            return;
        }
        looks[i] = std::move(*file);
    });
    out.reserve(looks.size());
    for (auto& look : looks) {
        if (!look) return std::unexpected(look.error());
        if (*look) out.push_back(std::move(**look));
    }
    return out;
}

std::expected<std::string, recordings::IoError> file_identity(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0) {
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    return identity_text(stx);
}

std::expected<std::optional<std::string>, StoreError> recording_identity(
    sqlite::Connection& db, const std::optional<std::string>& identity) {
    QOV_TRY(st, prepare(db, "SELECT id FROM recordings WHERE file_identity = ?1 LIMIT 1"));
    st.bind(1, identity);
    return first_text(st);
}

std::expected<void, StoreError> save_capture(sqlite::Connection& db, const SessionOrigin& origin,
                                             const SessionState& state, Instant at) {
    if (std::holds_alternative<session_state::Starting>(state)) {
        {
            QOV_TRY(st, prepare(db, "DELETE FROM capture_metadata WHERE session = ?1"));
            st.bind(1, session_key(origin));
            QOV_CHECK(run(st));
        }
        return write_metadata(db, origin, at);
    }
    if (const auto* r = std::get_if<session_state::Recording>(&state))
        return write_metadata(db, origin, r->started_at);
    auto file = file_of(state);
    if (!file) return {};
    QOV_TRY(id, insert_recording(db, origin, file->path, file->outcome,
                                 recordings::start_of(origin), at));
    return transcript_store::queue(db, id);
}

std::expected<void, StoreError> save_orphan_capture(sqlite::Connection& db, const SessionId& id,
                                                    const SessionState& state, Instant at) {
    auto file = file_of(state);
    if (!file) return {};
    std::optional<SessionOrigin> origin;
    if (const auto* u = std::get_if<session_id::Unscheduled>(&id)) {
        origin = SessionOrigin{
            Unscheduled{std::string(title_of(u->platform)), u->started_at, u->platform}};
    }
    const Instant start = origin ? recordings::start_of(*origin) : at;
    QOV_TRY(recording, insert_recording(db, origin, file->path, file->outcome, start, at, id));
    return transcript_store::queue(db, recording);
}

std::expected<std::string, StoreError> insert_recording(sqlite::Connection& db,
                                                        const std::optional<SessionOrigin>& origin,
                                                        const std::filesystem::path& file,
                                                        const RecordingState& outcome,
                                                        Instant start, Instant end,
                                                        const std::optional<SessionId>& id) {
    const std::string path = path_text(file);
    std::optional<std::string> session;
    if (origin) {
        session = session_key(*origin);
    } else if (id) {
        session = json::write(to_json(*id));
    }
    if (session) {
        QOV_TRY(st,
                prepare(db, "SELECT id FROM recordings WHERE session = ?1 AND source_file = ?2"));
        st.bind(1, *session).bind(2, path);
        QOV_TRY(found, first_text(st));
        if (found) return std::move(*found);
    }
    auto identity = file_identity(file);
    if (!identity) return std::unexpected(io(identity.error()));
    QOV_TRY(found, recording_identity(db, *identity));
    if (!session && found) return std::move(*found);

    std::string title;
    std::optional<std::string> platform;
    std::string started_at;
    std::string attendees = "[]";
    bool from_metadata = false;
    if (session) {
        QOV_TRY(st, prepare(db,
                            "SELECT title, platform, started_at, attendees FROM capture_metadata "
                            "WHERE session = ?1"));
        st.bind(1, *session);
        QOV_TRY(row, step(st));
        if (row) {
            QOV_TRY(t, get<std::string>(st, 0));
            QOV_TRY(p, get<std::string>(st, 1));
            QOV_TRY(s, get<std::string>(st, 2));
            QOV_TRY(a, get<std::string>(st, 3));
            title = std::move(t);
            platform = std::move(p);
            started_at = std::move(s);
            attendees = std::move(a);
            from_metadata = true;
        }
    }
    if (!from_metadata) {
        if (origin) {
            title = recordings::title_of(*origin);
            platform = std::string(meeting::json_name(recordings::platform_of(*origin)));
            attendees = attendees_json(*origin);
        } else {
            title = recordings::title_of(file);
        }
        started_at = time::to_db_text(start);
    }
    std::string ended_at = time::to_db_text(end);
    if (started_at > ended_at) ended_at = started_at;
    const std::string state = json::write(to_json(outcome));

    if (!found) {
        NewRow row{RecordingId::generate().text(),
                   session,
                   std::move(title),
                   std::move(platform),
                   std::move(started_at),
                   std::move(ended_at),
                   std::move(attendees),
                   path,
                   *identity,
                   state};
        QOV_TRY(st, prepare(db, kInsertRecording));
        bind_new_row(st, row);
        QOV_CHECK(run(st));
        return std::move(row.id);
    }
    QOV_TRY(
        st,
        prepare(db,
                "UPDATE recordings SET session = ?1, title = ?2, platform = ?3, started_at = ?4, "
                "ended_at = ?5, attendees = ?6, state = ?7 WHERE id = ?8 AND session IS NULL"));
    st.bind(1, session)
        .bind(2, title)
        .bind(3, platform)
        .bind(4, started_at)
        .bind(5, ended_at)
        .bind(6, attendees)
        .bind(7, state)
        .bind(8, *found);
    QOV_CHECK(run(st));
    return std::move(*found);
}

std::expected<void, StoreError> sync_files(sqlite::Connection& db,
                                           const std::vector<IdentifiedFile>& files) {
    auto listed = read_listed(files);
    look_again(listed);
    QOV_TRY(basis, read_basis(db, listed));
    QOV_TRY(writes, plan_sync(listed, basis));
    return apply_sync(db, writes);
}

}  // namespace recording_store

namespace {
// The columns RawRecording::from_row reads, in its order.
constexpr std::string_view kRecordingColumns =
    "SELECT id, session, owner_sub, title, platform, started_at, ended_at, attendees, file, "
    "state, process";
const std::string kRecordingRow = std::string(kRecordingColumns) + " FROM recordings ";
}  // namespace

StoreResult<std::vector<StoredRecording>> Store::recordings(
    std::vector<std::optional<std::string>>* identities) {
    // A scan in table order and a sort here cost a fraction of the index walk that an ORDER BY
    // takes, which looks each row up on its own.
    QOV_TRY(st, prepare(db_, std::string(kRecordingColumns) + ", file_identity FROM recordings"));
    std::vector<RawRecording> raws;
    std::vector<std::optional<std::string>> stored_identities;
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(raw, RawRecording::from_row(st));
        raws.push_back(std::move(raw));
        if (identities) {
            QOV_TRY(identity, get_optional<std::string>(st, 11));
            stored_identities.push_back(std::move(identity));
        }
    }
    // Newest first, then by id: the texts compared byte by byte, as SQLite compares them.
    std::vector<std::size_t> order(raws.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (const int c = raws[a].started_at.compare(raws[b].started_at); c != 0) return c > 0;
        return raws[a].id < raws[b].id;
    });
    // Rows with meetings carry JSON to parse; a long catalogue shares that out.
    std::vector<std::optional<std::expected<StoredRecording, StoreError>>> parsed(raws.size());
    parallel_for(raws.size(),
                 [&](std::size_t i) { parsed[i] = std::move(raws[order[i]]).parse(); });
    std::vector<StoredRecording> out;
    out.reserve(parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        // The first unreadable row in listing order is the one reported.
        if (!*parsed[i]) return std::unexpected(std::move(parsed[i]->error()));
        out.push_back(std::move(**parsed[i]));
        if (identities) identities->push_back(std::move(stored_identities[order[i]]));
    }
    return out;
}

StoreResult<std::optional<StoredRecording>> Store::recording(const RecordingId& id) {
    QOV_TRY(st, prepare(db_, kRecordingRow + "WHERE id = ?1"));
    st.bind(1, id.text());
    QOV_TRY(row, step(st));
    if (!row) return std::optional<StoredRecording>{};
    QOV_TRY(raw, RawRecording::from_row(st));
    QOV_TRY(recording, std::move(raw).parse());
    return std::optional<StoredRecording>(std::move(recording));
}

StoreResult<std::optional<DiskFile>> Store::recording_file(const StoredRecording& recording) {
    std::optional<std::string> stored;
    {
        QOV_TRY(st, prepare(db_, "SELECT file_identity FROM recordings WHERE id = ?1"));
        st.bind(1, recording.id.text());
        QOV_TRY(row, step(st));
        if (!row)
            return std::unexpected(sql(sqlite::Error{SQLITE_NOTFOUND, "query returned no rows"}));
        QOV_TRY(identity, get_optional<std::string>(st, 0));
        stored = std::move(identity);
    }
    auto current = recording_store::file_identity(recording.file);
    if (!current) return std::unexpected(io(current.error()));
    if (!stored || !*current || *stored != **current) return std::optional<DiskFile>{};
    auto file = recordings::metadata(recording.file);
    if (!file) return std::unexpected(io(file.error()));
    return std::optional<DiskFile>(std::move(*file));
}

StoreResult<std::optional<std::string>> Store::saved_identity(const RecordingId& recording) {
    QOV_TRY(st, prepare(db_, "SELECT file_identity FROM recordings WHERE id = ?1"));
    st.bind(1, recording.text());
    return first_text(st);
}

StoreResult<std::vector<recording_store::IdentifiedFile>> Store::import_recordings(
    const std::filesystem::path& folder) {
    auto files = recording_store::identified_files(folder);
    if (!files) return std::unexpected(io(files.error()));
    auto listed = read_listed(*files);
    // An unchanged folder, the usual case, plans no write on the listing's looks and needs no
    // second look at every file; once the listing's looks plan a write, the plan is made on
    // fresh looks. Its first write is enough to know: a whole plan draws an id for every new
    // file, and an id costs the system's random source several calls.
    bool fresh = false;
    auto plan = [&](const Basis& on) -> StoreResult<std::vector<SyncWrite>> {
        if (!fresh) {
            QOV_TRY(first, plan_sync(listed, on, 1));
            if (first.empty()) return first;
            look_again(listed);
            fresh = true;
        }
        return plan_sync(listed, on);
    };

    bool marked = false;
    Basis basis;
    std::optional<std::int64_t> decided_at;
    std::vector<SyncWrite> writes;
    {
        QOV_TRY(snapshot, begin_read(db_));
        QOV_TRY(found, imported(db_));
        marked = found;
        auto decided = [&]() -> std::expected<void, StoreError> {
            QOV_TRY(read, read_basis(db_, listed));
            QOV_TRY(planned, plan(read));
            QOV_TRY(version, version_of(db_));
            basis = std::move(read);
            writes = std::move(planned);
            decided_at = version;
            return {};
        }();
        // Before the one-time import its own failures come first: left to the locked pass.
        if (!decided && marked) return std::unexpected(decided.error());
        QOV_CHECK(commit(snapshot));
    }
    if (marked && writes.empty()) return std::move(*files);

    QOV_TRY(tx, begin(db_));
    QOV_TRY(version, version_of(db_));
    const bool written = version != decided_at;
    bool decide_again = !decided_at;
    if (!marked || written) {
        QOV_TRY(found, imported(db_));
        if (!found) {
            const std::int64_t before = db_.total_changes();
            QOV_CHECK(import_session_files(db_));
            // What it catalogued changes what the sync finds; its marker alone does not.
            if (db_.total_changes() - before > 1) decide_again = true;
        }
    }
    if (written || decide_again) {
        // Another connection wrote since the snapshot: the writes hold if nothing they were
        // decided from changed, which takes two reads rather than a lookup per file.
        QOV_TRY(now, read_basis(db_, listed));
        if (decide_again || now != basis) {
            QOV_TRY(planned, plan(now));
            writes = std::move(planned);
        }
    }
    QOV_CHECK(apply_sync(db_, writes));
    QOV_CHECK(commit(tx));
    return std::move(*files);
}

}  // namespace qov
