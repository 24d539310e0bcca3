#pragma once
// A recording's meeting page and its media: the lookup of a recording by its id text, the files
// behind its two media addresses, the page record, and the handler that serves the files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "app/refusal.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "core/meeting.h"
#include "core/processing.h"
#include "core/transcript.h"
#include "net/loopback_server.h"
#include "store/store.h"

namespace qov::meeting_page {

// A whole file is served up to this size when no range is asked; a slice is at most kSlice.
inline constexpr std::uint64_t kWholeFile = 64ULL << 20;
inline constexpr std::uint64_t kSlice = 4ULL << 20;

// How much one answer may carry: a whole file when no range is asked, and a slice.
struct AnswerLimits {
    std::uint64_t whole_file = kWholeFile;
    std::uint64_t slice = kSlice;
};
// What the loopback listener answers: every range to its end and every file whole. WebKitGTK's
// media source takes a partial answer's start plus its Content-Length as the size of the whole
// resource, so a shorter answer ends the media there and a long recording never opens; the
// listener sends from the open file, so its memory does not grow with the answer.
inline constexpr AnswerLimits kWholeRanges{UINT64_MAX, UINT64_MAX};

// The failed status of a recording whose file is gone.
inline constexpr std::string_view kMissingFile = "Recording file is missing";

// Where a recording's media lie: its video in the recordings folder, its audio as the
// pipeline's playback copy in the audio folder.
struct MediaFolders {
    Paths paths;
};

// "not a recording" (with its code) when the text is no recording id or names no stored
// recording; the store error's text when the recordings cannot be read.
std::expected<StoredRecording, commands::Refusal> find(Store& store, std::string_view id);

// The playback copy when it is a regular file (links not followed), or the recording file
// while it is still the catalogued one. Any failure is none.
std::optional<std::filesystem::path> media_file(Store& store, const MediaFolders& folders,
                                                const StoredRecording& recording, bool audio);

// "<origin>/<id>/video" or ".../audio"; the origin is "media://localhost" or the listener's.
std::string address(std::string_view origin, const RecordingId& id, bool audio);

struct Media {
    std::optional<std::string> video;
    std::optional<std::string> audio;
};

struct MeetingPage {
    StoredRecording recording;
    RecordingStatus status;
    processing::Processing processing;
    std::optional<Transcript> transcript;
    Media media;
    std::optional<DiskFile> file;            // the recording's file while it is there
    std::optional<double> duration_seconds;  // as the recordings list measures the file
};

// {"video", "audio"}.
json::Value to_json(const Media& media);
// {"id", "title", "platform", "startedAt", "endedAt", "durationSeconds", "attendees", "status",
// "lost", "processing", "transcript", "media"}.
json::Value to_json(const MeetingPage& page);

// The page of a found recording; the store error's text when its processing or transcript
// cannot be read.
std::expected<MeetingPage, std::string> page(Store& store, const MediaFolders& folders,
                                             std::string_view origin,
                                             const StoredRecording& recording);

// What earlier media requests learnt from the store: where a recording's file lies and, for a
// video, its catalogued identity. A later request for the same media uses it while the file it
// opens still has that identity (a catalogued identity never changes) and asks the store again
// otherwise, so that the many ranges of one playback do not each open a store connection.
class Lookups {
  public:
    struct Found {
        std::filesystem::path path;
        std::optional<std::string> identity;  // of a video's catalogued file
    };

    std::optional<Found> get(const RecordingId& id, bool audio) const;
    void put(const RecordingId& id, bool audio, Found found);
    void forget(const RecordingId& id, bool audio);

  private:
    static constexpr std::size_t kMaxEntries = 4096;
    mutable std::mutex mutex_;
    std::map<std::pair<RecordingId, bool>, Found> entries_;
};

// Answers one media request whose path is "/<recording id>/<video|audio>". Never fails: every
// failure is an answer. The file is opened beneath its folder without following a link and,
// for a video, checked to be the catalogued file; the answer sends it from the open file.
loopback::Response serve(const MediaFolders& folders, const loopback::Request& request,
                         std::string_view path, Lookups* lookups = nullptr,
                         AnswerLimits limits = {});

}  // namespace qov::meeting_page
