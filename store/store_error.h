#pragma once
// The one error type of every store operation; its texts reach the interface and the logs.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/meeting.h"
#include "core/processing.h"
#include "core/recording.h"
#include "core/transcript.h"
#include "store/sqlite.h"

namespace qov {
namespace store_error {

struct NewerSchema {
    std::uint32_t version;
    std::string display() const {
        return "database schema " + std::to_string(version) + " is newer than this app supports";
    }
};
// A file at the database's path that another program made, or that is not SQLite at all; it is
// left as it is.
struct NotOurDatabase {
    std::string reason;
    std::string display() const {
        return "the database file is not Qovmark's (" + reason + "); it was left unchanged";
    }
};
// Found by the check at start; the file is left for the user to keep or remove.
struct DamagedDatabase {
    std::string problem;
    std::string display() const {
        return "the database file is damaged (" + problem + "); it was left unchanged";
    }
};
struct Io {
    std::string message;
    std::string display() const { return message; }
};
struct RecordingNotFound {
    RecordingId id;
    std::string display() const { return "recording " + id.text() + " does not exist"; }
};
struct Sqlite {
    sqlite::Error error;
    std::string display() const { return error.display(); }
};
struct OutsideRange {
    EventId id;
    std::string display() const {
        return "meeting " + id.text() + " is outside the upserted range";
    }
};
struct DuplicateEventId {
    EventId id;
    std::string display() const { return "meeting " + id.text() + " appears more than once"; }
};
struct CorruptRow {
    std::string event_id;
    std::string reason;
    std::string display() const { return "stored row for " + event_id + " is invalid: " + reason; }
};
struct UnstorableSession {
    std::string json_error;
    std::string display() const { return "session state cannot be stored: " + json_error; }
};
struct CorruptSettings {
    std::string reason;
    std::string display() const { return "stored settings are invalid: " + reason; }
};
struct Job {
    processing::IllegalJobTransition error;
    std::string display() const { return error.display(); }
};
struct SegmentNotFound {
    RecordingId recording;
    std::uint32_t index;
    std::string display() const {
        return "recording " + recording.text() + " has no line " + std::to_string(index);
    }
};
struct SpeakerNotFound {
    RecordingId recording;
    SpeakerKey key;
    std::string display() const {
        return "recording " + recording.text() + " has no speaker " + describe(key);
    }
};

}  // namespace store_error

struct StoreError
    : ErrorOf<store_error::NewerSchema, store_error::Io, store_error::RecordingNotFound,
              store_error::Sqlite, store_error::OutsideRange, store_error::DuplicateEventId,
              store_error::CorruptRow, store_error::UnstorableSession, store_error::CorruptSettings,
              store_error::Job, store_error::SegmentNotFound, store_error::SpeakerNotFound,
              store_error::NotOurDatabase, store_error::DamagedDatabase> {
    using ErrorOf::ErrorOf;
};

// Stored rows set aside because they do not convert, each named with its reason: one such row
// never hides the others.
using Unreadable = std::vector<store_error::CorruptRow>;

}  // namespace qov
