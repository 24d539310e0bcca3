/*
 * Stores calendar meetings, sessions, settings and holds in SQLite tables, and reads them back
 * into validated values. Scheduled sessions are keyed by event id and unscheduled ones by platform
 * and start time; both hold their state as JSON text. Meeting rows pass through RawMeeting:
 * from_row copies six text columns and parse validates them, turning bad values into corruption
 * errors. A join URL that does not parse is the exception: it yields no meeting, and readers skip
 * the meeting instead of failing. Multi-row writes run between begin and commit, and the helpers
 * that write one row leave the transaction to their callers.
 */
#include "store/meeting_store.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "store/detail.h"
#include "store/recordings.h"
#include "store/store.h"

namespace qov {
namespace {

using namespace store_detail;

// A meeting overlaps the range when it starts before the range's end and either ends after the
// range's start or starts at or after it. The second branch keeps a zero-length meeting that sits
// at the start. With range [10:00, 11:00), a 09:00–10:00 meeting is left out, while a 10:00–10:00
// meeting is kept. ?1 is the range end and ?2 the range start.
constexpr std::string_view kRange = "start < ?1 AND (end > ?2 OR start >= ?2)";

std::string range_sql(std::string_view head, std::string_view tail) {
    return std::string(head) + " WHERE " + std::string(kRange) + " " + std::string(tail);
}

// The binding order follows kRange's placeholders: the end goes to ?1 and the start to ?2.
void bind_range(sqlite::Statement& st, const TimeRange& range) {
    st.bind(1, time::to_db_text(range.end)).bind(2, time::to_db_text(range.start));
}

// This is the same predicate as kRange, evaluated in memory. upsert_meetings checks its list with
// this test and then deletes stored meetings that the SQL form selects, so the two must stay in
// step.
bool in_range(const Meeting& m, const TimeRange& range) {
    return m.range.start < range.end && (m.range.end > range.start || m.range.start >= range.start);
}

// The states that carry nothing, each with its text as written: nearly every stored session
// ends in one, and a long list of sessions is read without a JSON parser for them.
const std::vector<std::pair<std::string, SessionState>>& plain_states() {
    // The table is built once, on the first call, and is shared by every later read.
    static const auto table = [] {
        std::vector<std::pair<std::string, SessionState>> out;
        for (SessionState state :
             {SessionState{session_state::Scheduled{}}, SessionState{session_state::Watching{}},
              SessionState{session_state::Missed{}}, SessionState{session_state::Starting{}},
              SessionState{session_state::LeftWhileStarting{}}})
            out.emplace_back(json::write(*to_json(state)), std::move(state));
        return out;
    }();
    return table;
}

// key is used only to name the row in a corruption error.
std::expected<SessionState, StoreError> read_state(const std::string& key,
                                                   const std::string& text) {
    // Only an exact text match takes the shortcut. Any other text goes to the full parser,
    // including a plain state written differently.
    for (const auto& [written, plain] : plain_states())
        if (text == written) return plain;
    auto state = parse_session_state(text);
    if (!state) return std::unexpected(corrupt(key, state.error().display()));
    return std::move(*state);
}

std::expected<std::string, StoreError> state_json(const SessionState& state) {
    auto value = to_json(state);
    // A state that cannot be turned into JSON is reported as UnstorableSession, not as corruption.
    if (!value) return std::unexpected(store_error::UnstorableSession{value.error().display()});
    return json::write(*value);
}

std::expected<void, StoreError> upsert_setting(sqlite::Connection& db, std::string_view key,
                                               const std::string& value) {
    QOV_TRY(tx, begin(db));
    {
        // The statement sits in its own block, so it is finished before commit runs.
        QOV_TRY(st, prepare(db,
                            "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
        st.bind(1, key).bind(2, value);
        QOV_CHECK(run(st));
    }
    return commit(tx);
}

std::expected<std::optional<std::string>, StoreError> read_setting(sqlite::Connection& db,
                                                                   std::string_view key) {
    QOV_TRY(st, prepare(db, "SELECT value FROM settings WHERE key = ?1"));
    st.bind(1, key);
    QOV_TRY(row, step(st));
    // A missing key is an empty optional, not an error; the callers substitute defaults.
    if (!row) return std::optional<std::string>{};
    QOV_TRY(value, get<std::string>(st, 0));
    return std::optional<std::string>(std::move(value));
}

// Inserts, or on a matching event_id replaces every other column. Attendees are stored as JSON
// text. No transaction is opened here.
std::expected<void, StoreError> write_meeting(sqlite::Connection& db, const Meeting& m) {
    QOV_TRY(st, prepare(db,
                        "INSERT INTO meetings (event_id, title, start, end, join_url, attendees) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                        "ON CONFLICT (event_id) DO UPDATE SET "
                        "title = excluded.title, "
                        "start = excluded.start, "
                        "end = excluded.end, "
                        "join_url = excluded.join_url, "
                        "attendees = excluded.attendees"));
    st.bind(1, m.id.text())
        .bind(2, m.title)
        .bind(3, time::to_db_text(m.range.start))
        .bind(4, time::to_db_text(m.range.end))
        .bind(5, m.join_url.text())
        .bind(6, json::write(to_json(m.attendees)));
    return run(st);
}

}  // namespace

// Reads six consecutive text columns starting at index first, in the order event_id, title, start,
// end, join_url, attendees. scheduled_row passes 2 because its first two columns belong to the
// session.
std::expected<RawMeeting, StoreError> RawMeeting::from_row(const sqlite::Statement& row,
                                                           int first) {
    RawMeeting raw;
    std::string* columns[] = {&raw.event_id, &raw.title,    &raw.start,
                              &raw.end,      &raw.join_url, &raw.attendees};
    for (int i = 0; i < 6; ++i) {
        QOV_TRY(text, get<std::string>(row, first + i));
        *columns[i] = std::move(text);
    }
    return raw;
}

// A bad id, time, attendee list or meeting is a corruption error keyed by the raw event_id. Only
// an unparseable join URL gives an empty optional.
std::expected<std::optional<Meeting>, StoreError> RawMeeting::parse() const {
    auto id = EventId::try_from(event_id);
    if (!id) return std::unexpected(corrupt(event_id, id.error().display()));
    auto s = time::parse(start);
    if (!s) return std::unexpected(corrupt(event_id, s.error().display()));
    auto e = time::parse(end);
    if (!e) return std::unexpected(corrupt(event_id, e.error().display()));
    auto link = JoinUrl::parse(join_url);
    if (!link) return std::optional<Meeting>{};
    auto people = read_json(attendees, "attendees", [](const json::Value& v, std::string_view r) {
        return attendees_from_json(v, r, "");
    });
    if (!people) return std::unexpected(corrupt(event_id, people.error().display()));
    auto meeting = Meeting::make(std::move(*id), title, *s, *e, std::move(*link));
    if (!meeting) return std::unexpected(corrupt(event_id, meeting.error().display()));
    meeting->attendees = std::move(*people);
    return std::optional<Meeting>(std::move(*meeting));
}

namespace meeting_store {

std::expected<void, StoreError> write_session(sqlite::Connection& db, const SessionOrigin& origin,
                                              const std::string& state_json) {
    // The origin's kind chooses the table. On conflict only the state is replaced, so an
    // unscheduled row keeps the title it was first written with.
    if (const auto* m = std::get_if<Meeting>(&origin.value)) {
        QOV_TRY(st, prepare(db,
                            "INSERT INTO sessions (event_id, state) VALUES (?1, ?2) "
                            "ON CONFLICT (event_id) DO UPDATE SET state = excluded.state"));
        st.bind(1, m->id.text()).bind(2, state_json);
        return run(st);
    }
    const auto& u = std::get<Unscheduled>(origin.value);
    QOV_TRY(st, prepare(db,
                        "INSERT INTO unscheduled_sessions (platform, started_at, title, state) "
                        "VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (platform, started_at) DO UPDATE SET state = excluded.state"));
    st.bind(1, meeting::json_name(u.platform))
        .bind(2, time::to_db_text(u.started_at))
        .bind(3, u.title)
        .bind(4, state_json);
    return run(st);
}

std::expected<std::vector<SessionRow>, StoreError> session_rows(sqlite::Connection& db,
                                                                Unreadable* unreadable) {
    std::vector<SessionRow> out;
    // Collects every readable row; rows set aside go to unreadable when it is given.
    QOV_CHECK(each_session_row(
        db, [&](SessionRow&& row) { out.push_back(std::move(row)); }, unreadable));
    return out;
}

namespace {

// A row that does not convert is set aside, named and with its reason, so that the rows around
// it are still read; any other failure ends the reading.
std::expected<void, StoreError> keep_or_set_aside(std::expected<SessionRow, StoreError> row,
                                                  const std::function<void(SessionRow&&)>& visit,
                                                  Unreadable* unreadable) {
    if (row) {
        visit(std::move(*row));
        return {};
    }
    // Only CorruptRow errors are set aside; any other error kind is returned and stops the read.
    const auto* corrupt_row = std::get_if<store_error::CorruptRow>(&row.error().kind);
    if (!corrupt_row) return std::unexpected(std::move(row.error()));
    log::warn("qovmark::store", corrupt_row->display());
    // With no list given, a set-aside row is only logged.
    if (unreadable) unreadable->push_back(*corrupt_row);
    return {};
}

// Column 0 is the session's event id and 1 its state; columns 2 to 7 come from the LEFT JOIN. A
// null column 2 means no meeting row, and the origin then stays empty, as it does when the
// meeting's join URL does not parse.
std::expected<SessionRow, StoreError> scheduled_row(const sqlite::Statement& st) {
    QOV_TRY(event_id, get<std::string>(st, 0));
    QOV_TRY(text, get<std::string>(st, 1));
    QOV_TRY(state, read_state(event_id, text));
    std::optional<SessionOrigin> origin;
    if (!st.is_null(2)) {
        QOV_TRY(raw, RawMeeting::from_row(st, 2));
        QOV_TRY(meeting, raw.parse());
        if (meeting) origin = SessionOrigin{std::move(*meeting)};
    }
    std::optional<SessionId> id;
    // An event id that does not validate leaves id empty, but the row is still returned with its
    // state.
    if (auto e = EventId::try_from(event_id)) id = session_id::Scheduled{std::move(*e)};
    return SessionRow{std::move(id), StoredSession{std::move(origin), std::move(state)}};
}

std::expected<SessionRow, StoreError> unscheduled_row(const sqlite::Statement& st) {
    QOV_TRY(platform_text, get<std::string>(st, 0));
    QOV_TRY(started_text, get<std::string>(st, 1));
    QOV_TRY(title, get<std::string>(st, 2));
    QOV_TRY(text, get<std::string>(st, 3));
    // The key names the row in errors, built from the stored platform and start texts.
    const std::string key = platform_text + " at " + started_text;
    auto platform = recordings::platform_named(platform_text);
    if (!platform) return std::unexpected(corrupt(key, "unknown platform"));
    auto started = time::parse(started_text);
    if (!started) return std::unexpected(corrupt(key, started.error().display()));
    QOV_TRY(state, read_state(key, text));
    return SessionRow{
        session_id::Unscheduled{*platform, *started},
        StoredSession{SessionOrigin{Unscheduled{std::move(title), *started, *platform}},
                      std::move(state)}};
}

}  // namespace

std::expected<void, StoreError> each_session_row(sqlite::Connection& db,
                                                 const std::function<void(SessionRow&&)>& visit,
                                                 Unreadable* unreadable) {
    {
        QOV_TRY(
            st,
            prepare(db,
                    "SELECT s.event_id, s.state, m.event_id, m.title, m.start, m.end, m.join_url, "
                    "m.attendees FROM sessions s LEFT JOIN meetings m ON m.event_id = s.event_id"));
        while (true) {
            QOV_TRY(row, step(st));
            if (!row) break;
            QOV_CHECK(keep_or_set_aside(scheduled_row(st), visit, unreadable));
        }
    }
    QOV_TRY(st, prepare(db,
                        "SELECT platform, started_at, title, state FROM unscheduled_sessions "
                        "ORDER BY started_at, platform"));
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_CHECK(keep_or_set_aside(unscheduled_row(st), visit, unreadable));
    }
    return {};
}

std::expected<std::vector<StoredEntry>, StoreError> sessions(sqlite::Connection& db) {
    // No unreadable list is passed, so corrupt rows are only logged here.
    QOV_TRY(rows, session_rows(db));
    std::vector<StoredEntry> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        // A row that no id can address is left for the others' sake: refusing the whole list
        // would keep every other cut-off session from being recovered.
        if (!row.id) {
            log::warn("qovmark::store", "stored session without an event id is skipped");
            continue;
        }
        out.push_back(StoredEntry{std::move(*row.id), std::move(row.session)});
    }
    return out;
}

}  // namespace meeting_store

StoreResult<std::vector<Meeting>> Store::meetings(const TimeRange& range) {
    // A corrupt stored meeting fails the whole call, while a meeting with an unparseable join URL
    // is just left out.
    QOV_TRY(st, prepare(db_,
                        range_sql(
                            "SELECT event_id, title, start, end, join_url, attendees FROM meetings",
                            "ORDER BY start, event_id")));
    bind_range(st, range);
    std::vector<Meeting> out;
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(raw, RawMeeting::from_row(st));
        QOV_TRY(meeting, raw.parse());
        if (meeting) out.push_back(std::move(*meeting));
    }
    return out;
}

StoreResult<std::vector<MeetingWithSession>> Store::meetings_with_sessions(const TimeRange& range) {
    // The range test is kRange written out with the m. prefix, because the join makes bare column
    // names ambiguous; it must match kRange. Column 6 is null when the meeting has no session.
    QOV_TRY(st,
            prepare(db_,
                    "SELECT m.event_id, m.title, m.start, m.end, m.join_url, m.attendees, s.state "
                    "FROM meetings m LEFT JOIN sessions s ON s.event_id = m.event_id "
                    "WHERE m.start < ?1 AND (m.end > ?2 OR m.start >= ?2) "
                    "ORDER BY m.start, m.event_id"));
    bind_range(st, range);
    std::vector<MeetingWithSession> out;
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(raw, RawMeeting::from_row(st));
        QOV_TRY(meeting, raw.parse());
        if (!meeting) continue;
        std::optional<SessionState> state;
        if (!st.is_null(6)) {
            QOV_TRY(text, get<std::string>(st, 6));
            QOV_TRY(s, read_state(raw.event_id, text));
            state = std::move(s);
        }
        out.emplace_back(std::move(*meeting), std::move(state));
    }
    return out;
}

StoreResult<UpsertCounts> Store::upsert_meetings(const TimeRange& range,
                                                 const std::vector<Meeting>& list) {
    // The whole list is checked before the transaction begins: every meeting must overlap the
    // range and each event id may appear once. A failing list therefore changes nothing.
    std::unordered_set<std::string> listed;
    for (const auto& m : list) {
        if (!in_range(m, range)) return std::unexpected(store_error::OutsideRange{m.id});
        if (!listed.insert(m.id.text()).second)
            return std::unexpected(store_error::DuplicateEventId{m.id});
    }

    UpsertCounts counts;
    QOV_TRY(tx, begin(db_));
    for (const auto& m : list) {
        // The outer optional is empty when no row exists. The inner one is empty when a row exists
        // but its join URL does not parse; such a row is rewritten and counted as updated.
        std::optional<std::optional<Meeting>> stored;
        {
            QOV_TRY(st,
                    prepare(db_,
                            "SELECT event_id, title, start, end, join_url, attendees FROM meetings "
                            "WHERE event_id = ?1"));
            st.bind(1, m.id.text());
            QOV_TRY(row, step(st));
            if (row) {
                QOV_TRY(raw, RawMeeting::from_row(st));
                QOV_TRY(meeting, raw.parse());
                stored = std::move(meeting);
            }
        }
        if (!stored) {
            QOV_CHECK(write_meeting(db_, m));
            ++counts.inserted;
        } else if (!*stored || **stored != m) {
            QOV_CHECK(write_meeting(db_, m));
            ++counts.updated;
        }
    }

    // The stale ids are gathered first, and the deletes run only after the SELECT statement's
    // block has ended. With list {A, B} and stored in-range {B changed, C}, the counts are 1
    // inserted (A), 1 updated (B) and 1 deleted (C).
    std::vector<std::string> gone;
    {
        // The empty tail leaves the range WHERE clause with no ordering.
        QOV_TRY(st, prepare(db_, range_sql("SELECT event_id FROM meetings", "")));
        bind_range(st, range);
        while (true) {
            QOV_TRY(row, step(st));
            if (!row) break;
            QOV_TRY(id, get<std::string>(st, 0));
            if (!listed.contains(id)) gone.push_back(std::move(id));
        }
    }
    for (const auto& id : gone) {
        QOV_TRY(st, prepare(db_, "DELETE FROM meetings WHERE event_id = ?1"));
        st.bind(1, id);
        QOV_CHECK(run(st));
        ++counts.deleted;
    }
    // Any earlier failure returns before this commit, so no partial upsert is committed.
    QOV_CHECK(commit(tx));
    return counts;
}

// Reads only scheduled sessions. An event with no session row gives an empty optional.
StoreResult<std::optional<SessionState>> Store::session(const EventId& id) {
    QOV_TRY(st, prepare(db_, "SELECT state FROM sessions WHERE event_id = ?1"));
    st.bind(1, id.text());
    QOV_TRY(row, step(st));
    if (!row) return std::optional<SessionState>{};
    QOV_TRY(text, get<std::string>(st, 0));
    QOV_TRY(state, read_state(id.text(), text));
    return std::optional<SessionState>(std::move(state));
}

StoreResult<std::vector<StoredSession>> Store::sessions(Unreadable* unreadable) {
    // Ids are dropped, so rows whose event id did not validate are included here, unlike in
    // session_entries.
    QOV_TRY(rows, meeting_store::session_rows(db_, unreadable));
    std::vector<StoredSession> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row.session));
    return out;
}

StoreResult<std::vector<StoredEntry>> Store::session_entries() {
    return meeting_store::sessions(db_);
}

StoreResult<void> Store::save_session_state(const SessionId& id, const SessionState& state,
                                            Instant at) {
    // The state is serialized before the transaction begins, so a state that cannot be stored
    // writes nothing.
    QOV_TRY(text, state_json(state));
    QOV_TRY(tx, begin(db_));
    if (const auto* s = std::get_if<session_id::Scheduled>(&id)) {
        QOV_TRY(st, prepare(db_,
                            "INSERT INTO sessions (event_id, state) VALUES (?1, ?2) "
                            "ON CONFLICT (event_id) DO UPDATE SET state = excluded.state"));
        st.bind(1, s->event_id.text()).bind(2, text);
        QOV_CHECK(run(st));
    } else {
        // A new row has no title of its own to keep; it gets the platform's generic one.
        const auto& u = std::get<session_id::Unscheduled>(id);
        QOV_TRY(st,
                prepare(db_,
                        "INSERT INTO unscheduled_sessions (platform, started_at, title, state) "
                        "VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (platform, started_at) DO UPDATE SET state = excluded.state"));
        st.bind(1, meeting::json_name(u.platform))
            .bind(2, time::to_db_text(u.started_at))
            .bind(3, title_of(u.platform))
            .bind(4, text);
        QOV_CHECK(run(st));
    }
    // The capture is saved in the same transaction as the state, so both are committed together or
    // neither is.
    QOV_CHECK(recording_store::save_orphan_capture(db_, id, state, at));
    return commit(tx);
}

StoreResult<Settings> Store::settings() {
    // A missing settings row gives default Settings; text that does not parse is CorruptSettings.
    QOV_TRY(value, read_setting(db_, "settings"));
    if (!value) return Settings{};
    auto settings = settings_from_text(*value);
    if (!settings) return std::unexpected(store_error::CorruptSettings{settings.error().display()});
    return *settings;
}

StoreResult<void> Store::save_settings(const Settings& settings) {
    return upsert_setting(db_, "settings", json::write(to_json(settings)));
}

StoreResult<std::vector<Hold>> Store::holds() {
    QOV_TRY(value, read_setting(db_, "holds"));
    // Missing holds mean an empty list; unreadable holds are reported as CorruptSettings.
    if (!value) return std::vector<Hold>{};
    auto holds = read_json(*value, "holds", [](const json::Value& v, std::string_view r) {
        return holds_from_json(v, r);
    });
    if (!holds) return std::unexpected(store_error::CorruptSettings{holds.error().display()});
    return std::move(*holds);
}

StoreResult<void> Store::save_holds(const std::vector<Hold>& holds) {
    return upsert_setting(db_, "holds", json::write(to_json(holds)));
}

StoreResult<void> Store::save_session_at(const SessionOrigin& origin, const SessionState& state,
                                         Instant at) {
    // Here the transaction begins before serialization, so a failing state_json returns with
    // nothing written. The session row and its capture are committed together.
    QOV_TRY(tx, begin(db_));
    QOV_TRY(text, state_json(state));
    QOV_CHECK(meeting_store::write_session(db_, origin, text));
    QOV_CHECK(recording_store::save_capture(db_, origin, state, at));
    return commit(tx);
}

}  // namespace qov
