#pragma once
// Rows of the meeting and session tables before conversion, and the session row write.
#include <functional>
#include <optional>
#include <string>

#include "core/meeting.h"
#include "core/origin.h"
#include "core/session.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov {

// The six text columns of a meetings row, in table order.
struct RawMeeting {
    std::string event_id;
    std::string title;
    std::string start;
    std::string end;
    std::string join_url;
    std::string attendees;

    // Columns first .. first + 5 of the current row.
    static std::expected<RawMeeting, StoreError> from_row(const sqlite::Statement& row,
                                                          int first = 0);
    // None when the stored join link is no longer a valid one.
    std::expected<std::optional<Meeting>, StoreError> parse() const;
};

namespace meeting_store {

// Upserts the session's row; runs inside the caller's write transaction.
std::expected<void, StoreError> write_session(sqlite::Connection& db, const SessionOrigin& origin,
                                              const std::string& state_json);

// A stored session with the id it is stored under; a scheduled row whose event id is empty
// has none.
struct SessionRow {
    std::optional<SessionId> id;
    StoredSession session;
};

// Reads every stored session on this connection: scheduled rows, then unscheduled ones. A row
// that does not convert is logged and left out, and added to `unreadable` when given.
std::expected<std::vector<SessionRow>, StoreError> session_rows(sqlite::Connection& db,
                                                                Unreadable* unreadable = nullptr);

// The same, handing each row to `visit` as it is read, for a caller that keeps few of them.
std::expected<void, StoreError> each_session_row(sqlite::Connection& db,
                                                 const std::function<void(SessionRow&&)>& visit,
                                                 Unreadable* unreadable = nullptr);

// The same with their ids; a row stored under an empty event id fails.
std::expected<std::vector<StoredEntry>, StoreError> sessions(sqlite::Connection& db);

}  // namespace meeting_store
}  // namespace qov
