#pragma once
// Starts, watches and stops recordings of the main display with system audio and microphone.
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "QovmarkMac/capture_error.h"
#include "QovmarkMac/host/capture_stream.h"
#include "QovmarkMac/writer.h"
#include "base/time.h"

namespace QovmarkMac {

struct RecordingID {
    std::int64_t rawValue = 0;
    auto operator<=>(const RecordingID&) const = default;
};

struct StartedRecording {
    RecordingID id;
    std::filesystem::path temporaryFile;
};

struct Saved {
    std::filesystem::path file;
    Loss lost;
};
struct Failed {
    CaptureError error;
    std::optional<std::filesystem::path> incomplete;
    Loss lost;
    std::string cause;    // the stream's or the file writer's words, when known
    int systemError = 0;  // the system's error number behind a failed write, when known
};
using StopOutcome = std::variant<Saved, Failed>;

// A start that failed, with the capture's or the system's words for why, when known.
struct StartFailure {
    CaptureError error;
    std::string cause;
    int systemError = 0;  // as in Failed
    bool operator==(CaptureError other) const { return error == other; }
};

// What the manager runs on; tests give a synthetic capture host and shorter waits.
struct RecorderEnvironment {
    std::shared_ptr<host::CaptureHost> capture;
    WriterEnvironment writer;
    std::chrono::nanoseconds firstFrameTimeout = std::chrono::seconds(10);
    std::function<qov::Instant()> now;                 // none: the system clock
    std::function<const date::time_zone*()> timeZone;  // none: the current zone
};

class Recorder {
  public:
    explicit Recorder(RecorderEnvironment environment);

    std::expected<StartedRecording, StartFailure> start(
        const std::filesystem::path& outputDirectory, std::string_view title);
    StopOutcome stop(RecordingID id);
    std::optional<CaptureError> failure(RecordingID id);
    // What a running recording could not save so far; none for a recording not running.
    std::optional<Loss> loss(RecordingID id);

    struct Recording {
        std::unique_ptr<host::CaptureStream> stream;
        std::shared_ptr<RecordingWriter> writer;
        std::filesystem::path temporaryURL;
        std::filesystem::path directory;
        std::string baseName;
    };

  private:
    std::expected<host::Display, StartFailure> mainDisplay();
    std::optional<std::filesystem::path> keepIncomplete(const Recording& recording);
    // The running recording's writer; null when none runs under that id.
    std::shared_ptr<RecordingWriter> writerOf(RecordingID id);
    host::HostTime hostNow() const;
    const date::time_zone* localZone() const;

    RecorderEnvironment environment_;
    std::mutex mutex_;  // held only for the two fields below, never across a wait
    std::int64_t nextID_ = 1;
    std::map<RecordingID, Recording> recordings_;
};

host::StreamConfiguration streamConfiguration(const host::Display& display);

}  // namespace QovmarkMac
