#pragma once
// One open connection to the local database with every operation on stored data. Nothing of a
// Store is shared: each thread or request opens its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/hold.h"
#include "core/meeting.h"
#include "core/origin.h"
#include "core/processing.h"
#include "core/recording.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/transcript.h"
#include "store/recording_store.h"
#include "store/recordings.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace qov {

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// What an upsert of meetings did.
struct UpsertCounts {
    std::size_t inserted = 0;
    std::size_t updated = 0;
    std::size_t deleted = 0;
    bool operator==(const UpsertCounts&) const = default;
};

using MeetingWithSession = std::pair<Meeting, std::optional<SessionState>>;

class Store {
  public:
    // Opens (creating when missing) and prepares the file; the folder is not created here.
    static StoreResult<Store> open(const std::filesystem::path& file,
                                   std::chrono::milliseconds busy_timeout = kBusyTimeout);
    // The same after reading every page (SQLite's quick check) before anything is written: for
    // the program's first connection, so that a damaged file stops start-up untouched.
    static StoreResult<Store> open_checked(const std::filesystem::path& file,
                                           std::chrono::milliseconds busy_timeout = kBusyTimeout);
    // Busy time-out, foreign keys, version check, WAL, migration; closes the connection on failure.
    static StoreResult<Store> init(sqlite::Connection connection,
                                   std::chrono::milliseconds busy_timeout = kBusyTimeout);

    sqlite::Connection& connection() { return db_; }

    // Meetings, sessions, settings and holds.
    StoreResult<std::vector<Meeting>> meetings(const TimeRange& range);
    StoreResult<std::vector<MeetingWithSession>> meetings_with_sessions(const TimeRange& range);
    // Makes the stored meetings of the range equal to the list; rewrites only changed rows.
    StoreResult<UpsertCounts> upsert_meetings(const TimeRange& range,
                                              const std::vector<Meeting>& meetings);
    StoreResult<std::optional<SessionState>> session(const EventId& id);
    // A row that does not convert is left out (and added to `unreadable` when given).
    StoreResult<std::vector<StoredSession>> sessions(Unreadable* unreadable = nullptr);
    // The same with the id each session is stored under, which outlives its origin.
    StoreResult<std::vector<StoredEntry>> session_entries();
    // Saves a state by the session's identity alone, for a stored session whose origin may be
    // gone; a final state's file is catalogued as save_session_at would (use that one when
    // the origin is known).
    StoreResult<void> save_session_state(const SessionId& id, const SessionState& state,
                                         Instant at);
    StoreResult<Settings> settings();
    StoreResult<void> save_settings(const Settings& settings);
    StoreResult<std::vector<Hold>> holds();
    StoreResult<void> save_holds(const std::vector<Hold>& holds);

    // The recording catalogue.
    // With `identities`, also each one's stored file identity, in the same order. A row that
    // does not convert is left out (and added to `unreadable` when given).
    StoreResult<std::vector<StoredRecording>> recordings(
        std::vector<std::optional<std::string>>* identities = nullptr,
        Unreadable* unreadable = nullptr);
    // The one with this id, none when the catalogue has none.
    StoreResult<std::optional<StoredRecording>> recording(const RecordingId& id);
    // The recording's file while it is still the catalogued file.
    StoreResult<std::optional<DiskFile>> recording_file(const StoredRecording& recording);
    StoreResult<std::optional<std::string>> saved_identity(const RecordingId& recording);
    // Decides on a snapshot and writes in short transactions, letting other writers of the
    // process in between them (recording_store::import_folder). Answers the folder's recording
    // files as its listing saw them.
    StoreResult<std::vector<recording_store::IdentifiedFile>> import_recordings(
        const std::filesystem::path& folder);
    // Every recording, newest first, with its current file as recording_file answers it and its
    // processing as processing answers it, in a few queries for the whole catalogue. A file
    // whose metadata cannot be read counts as missing, a job that cannot be read as none. A
    // file in `seen` (what an import just saw) is not looked at again.
    StoreResult<std::vector<ListedRecording>> recording_listing(
        std::vector<recording_store::IdentifiedFile> seen = {}, Unreadable* unreadable = nullptr);
    StoreResult<void> save_session_at(const SessionOrigin& origin, const SessionState& state,
                                      Instant at);

    // Transcripts and transcription jobs.
    StoreResult<std::optional<Transcript>> transcript(const RecordingId& recording);
    StoreResult<void> save_transcript(const Transcript& transcript);
    StoreResult<void> edit_segment(const RecordingId& recording, std::uint32_t index,
                                   const std::string& text);
    StoreResult<void> rename_speaker(const RecordingId& recording, SpeakerKey key,
                                     const std::optional<std::string>& name);
    StoreResult<processing::Processing> processing(const StoredRecording& recording);
    StoreResult<std::optional<processing::Job>> job(const RecordingId& recording);
    StoreResult<std::vector<std::pair<RecordingId, processing::Job>>> jobs();
    StoreResult<void> enqueue(const RecordingId& recording);
    // False when the job is being transcribed or the recording has a transcript.
    StoreResult<bool> skip_processing(const RecordingId& recording);
    // None when no step was taken.
    StoreResult<std::optional<processing::Job>> advance_job(const RecordingId& recording,
                                                            const processing::JobEvent& event,
                                                            Instant now);
    StoreResult<void> recover_jobs();

  private:
    explicit Store(sqlite::Connection db) : db_(std::move(db)) {}
    static StoreResult<Store> open_file(const std::filesystem::path& file,
                                        std::chrono::milliseconds busy_timeout, bool check);
    static StoreResult<Store> ready(sqlite::Connection db, std::chrono::milliseconds busy_timeout,
                                    bool check);
    sqlite::Connection db_;
};

}  // namespace qov
