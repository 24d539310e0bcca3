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
#include "base/log.h"
#include "base/parallel.h"
#include "store/catalogue_writes.h"
#include "store/detail.h"
#include "store/meeting_store.h"
#include "store/store.h"
#include "store/transcript_store.h"

namespace qov {
namespace {

using namespace store_detail;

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
        return SessionFile{*f->file, recording_state::Incomplete{f->reason, f->lost, f->cause}};
    return std::nullopt;
}

}  // namespace

namespace store_detail {

std::expected<SessionFiles, StoreError> session_files(sqlite::Connection& db) {
    // Every row is read, and refused when it does not convert, before anything is catalogued;
    // only the sessions that made a file are kept.
    SessionFiles made;
    QOV_CHECK(meeting_store::each_session_row(db, [&](meeting_store::SessionRow&& row) {
        if (auto file = file_of(row.session.state))
            made.files.push_back({std::move(row.session.origin), file->path, file->outcome});
    }));
    return made;
}

std::expected<void, StoreError> import_session_files(sqlite::Connection& db,
                                                     const SessionFiles& made) {
    for (const auto& [origin, file, outcome] : made.files) {
        const std::string path = path_text(file);
        {
            QOV_TRY(st,
                    prepare(db, "SELECT EXISTS(SELECT 1 FROM recordings WHERE source_file = ?1)"));
            st.bind(1, path);
            QOV_TRY(known, exists(st));
            if (known) continue;
        }
        std::optional<Instant> modified;
        if (auto m = recordings::metadata(file)) modified = m->modified;
        const Instant start = origin ? recordings::start_of(*origin) : modified.value_or(Instant{});
        const Instant end = modified ? std::max(start, *modified) : start;
        QOV_CHECK(recording_store::insert_recording(db, origin, file, outcome, start, end));
        if (origin) continue;

        std::optional<std::string> event_id;
        {
            QOV_TRY(
                st,
                prepare(
                    db,
                    "SELECT event_id FROM sessions WHERE CASE WHEN json_valid(state) THEN "
                    "coalesce(json_extract(state, '$.path'), json_extract(state, '$.file')) END "
                    "= ?1 LIMIT 1"));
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

}  // namespace store_detail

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

}  // namespace recording_store

namespace {
// The columns RawRecording::from_row reads, in its order.
constexpr std::string_view kRecordingColumns =
    "SELECT id, session, owner_sub, title, platform, started_at, ended_at, attendees, file, "
    "state, process";
const std::string kRecordingRow = std::string(kRecordingColumns) + " FROM recordings ";
}  // namespace

StoreResult<std::vector<StoredRecording>> Store::recordings(
    std::vector<std::optional<std::string>>* identities, Unreadable* unreadable) {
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
        // A row that does not convert is set aside with its reason; the others are listed.
        if (!*parsed[i]) {
            const auto* corrupt_row =
                std::get_if<store_error::CorruptRow>(&parsed[i]->error().kind);
            if (!corrupt_row) return std::unexpected(std::move(parsed[i]->error()));
            log::warn("qovmark::store", corrupt_row->display());
            if (unreadable) unreadable->push_back(*corrupt_row);
            continue;
        }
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

}  // namespace qov
