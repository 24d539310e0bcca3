#pragma once
// The recording catalogue: its row records, file identity, capture bookkeeping and the
// folder synchronisation. Functions taking a connection run inside the caller's write
// transaction where they write.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/meeting.h"
#include "core/origin.h"
#include "core/processing.h"
#include "core/recording.h"
#include "core/session.h"
#include "store/recordings.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov {

// One catalogue row as read.
struct StoredRecording {
    RecordingId id;
    std::optional<SessionId> session;
    std::optional<std::string> owner_sub;  // never written by this system
    std::string title;
    std::optional<meeting::Platform> platform;
    Instant started_at;
    Instant ended_at;
    std::vector<Attendee> attendees;
    std::filesystem::path file;
    RecordingState state;
    ProcessingPreference process = ProcessingPreference::Auto;
    bool operator==(const StoredRecording&) const = default;
};

// A catalogue row with what the recordings page shows of it.
struct ListedRecording {
    StoredRecording recording;
    std::optional<DiskFile> file;  // while it is still the catalogued file
    processing::Processing processing;
};

// The columns of one recordings row, in the order of Store::recordings' query.
struct RawRecording {
    std::string id;
    std::optional<std::string> session;
    std::optional<std::string> owner_sub;
    std::string title;
    std::optional<std::string> platform;
    std::string started_at;
    std::string ended_at;
    std::string attendees;
    std::string file;
    std::string state;
    std::string process;

    static std::expected<RawRecording, StoreError> from_row(const sqlite::Statement& row);
    // Takes the row's texts rather than copying them.
    std::expected<StoredRecording, StoreError> parse() &&;
};

namespace recording_store {

// "<device>:<inode>:<birth time in ns>", the last empty when the file system keeps no birth
// time. Follows symbolic links; none when the file does not exist.
std::expected<std::optional<std::string>, recordings::IoError> file_identity(
    const std::filesystem::path& path);
// The same of an open file.
std::expected<std::string, recordings::IoError> file_identity(int fd);

struct IdentifiedFile {
    std::string identity;
    DiskFile file;
};
// The identity and metadata of a file from one look at it; none when it does not exist.
std::expected<std::optional<IdentifiedFile>, recordings::IoError> identified_file(
    const std::filesystem::path& path);
// The recording files of a folder as disk_files lists them, each with its identity, from one
// look at each entry; a missing folder is empty.
std::expected<std::vector<IdentifiedFile>, recordings::IoError> identified_files(
    const std::filesystem::path& folder);

std::expected<std::optional<std::string>, StoreError> recording_identity(
    sqlite::Connection& db, const std::optional<std::string>& identity);

// Capture metadata when a capture starts or runs; the catalogue entry and its job when it
// ends with a file.
std::expected<void, StoreError> save_capture(sqlite::Connection& db, const SessionOrigin& origin,
                                             const SessionState& state, Instant at);

// The same for a session whose origin is gone: its file is still catalogued, under what the
// capture's metadata tells of it, so a recording cut off by a quit is not lost from the list.
std::expected<void, StoreError> save_orphan_capture(sqlite::Connection& db, const SessionId& id,
                                                    const SessionState& state, Instant at);

// The id of the row that holds the file, made or claimed as needed. Without an origin, `id`
// still links the row to its session.
std::expected<std::string, StoreError> insert_recording(sqlite::Connection& db,
                                                        const std::optional<SessionOrigin>& origin,
                                                        const std::filesystem::path& file,
                                                        const RecordingState& outcome,
                                                        Instant start, Instant end,
                                                        const std::optional<SessionId>& id = {});

// Follows moved files, back-fills identities and catalogues new files, in list order. Files
// being recorded, files gone since the listing and files whose path is not UTF-8 are skipped.
std::expected<void, StoreError> sync_files(sqlite::Connection& db,
                                           const std::vector<IdentifiedFile>& files);

// How an import shares the write lock with other writers.
struct Pacing {
    // The longest it holds the lock at a time, beyond its first write; it lets a writer of the
    // process that waits for the lock in sooner, after the write under way.
    std::chrono::milliseconds hold{50};
    // The most writes in one transaction.
    std::size_t writes = std::numeric_limits<std::size_t>::max();
    // Called between two of its transactions (where the tests write as another connection, or
    // end the process).
    std::function<void()> between;
};

// Store::import_recordings on a connection of its own, paced as given.
std::expected<std::vector<IdentifiedFile>, StoreError> import_folder(
    sqlite::Connection& db, const std::filesystem::path& folder, const Pacing& pacing = {});

}  // namespace recording_store
}  // namespace qov
