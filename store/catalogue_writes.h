#pragma once
// The pieces of a catalogue write that the capture's save and the folder synchronisation share.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/origin.h"
#include "core/recording.h"
#include "store/recordings.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov::store_detail {

inline StoreError io(const recordings::IoError& e) {
    return store_error::Io{e.message};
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

inline constexpr std::string_view kInsertRecording =
    "INSERT INTO recordings (id, session, owner_sub, title, platform, started_at, ended_at, "
    "attendees, file, source_file, file_identity, state, process) "
    "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10, 'auto')";

inline void bind_new_row(sqlite::Statement& st, const NewRow& row) {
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

// The files the stored sessions made, with the capture's outcome.
struct SessionFiles {
    struct File {
        std::optional<SessionOrigin> origin;
        std::filesystem::path path;
        RecordingState outcome;
    };
    std::vector<File> files;
};
std::expected<SessionFiles, StoreError> session_files(sqlite::Connection& db);

// Catalogues those files and writes the marker of the one-time import; the folder
// synchronisation runs it once, before its own writes. The files may be read before the write
// lock is taken: a session saved since catalogues its own file.
std::expected<void, StoreError> import_session_files(sqlite::Connection& db,
                                                     const SessionFiles& made);

}  // namespace qov::store_detail
