#pragma once
// Audio extraction: the cancellable mixed playback export beside the Ogg Opus upload file encoded
// from both recorded tracks, each written under a temporary name and moved into place only when
// complete. It reaches the native module's audio functions through a small interface, so the
// platform can hand it the exported functions and tests the module's own reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/encoded.h"
#include "core/extract_error.h"
#include "engine/platform.h"

namespace qov::bridge {

// The native audio functions, with their integer codes (0 success, else the native error's
// position plus one).
class NativeAudio {
  public:
    struct Opened {
        std::int64_t code = 0;
        std::int64_t reader = 0;
    };

    virtual ~NativeAudio() = default;
    // Blocks until the export has ended.
    virtual std::int64_t export_mixed(const std::string& recording,
                                      const std::string& playback) = 0;
    // Harmless when no export runs.
    virtual void cancel_export() = 0;
    virtual Opened open(const std::string& recording) = 0;
    // An audio chunk's bytes; empty when the track has no further chunk or reading failed.
    virtual std::vector<std::uint8_t> next(std::int64_t reader, std::int64_t track) = 0;
    // Non-zero when a read failed or the reader is unknown.
    virtual std::int64_t close(std::int64_t reader) = 0;
};

inline constexpr std::chrono::milliseconds kExportPoll{200};

// Runs the export while a watcher asks the native module to cancel it, every `poll`, for as long
// as `cancel` answers true. Answers the export's code, or the error of a watcher that could
// not start (the export then does not run).
std::expected<std::int64_t, std::error_code> export_cancellable(
    NativeAudio& native, const std::string& recording, const std::string& playback,
    std::atomic<bool>& done, const std::function<bool()>& cancel,
    std::chrono::milliseconds poll = kExportPoll);

// Writes the playback copy at `playback` and the upload file at `upload`, the two side by side.
// Blocks; never runs on the main thread.
std::expected<Encoded, ExtractError> extract_audio(NativeAudio& native,
                                                   const std::filesystem::path& recording,
                                                   const std::filesystem::path& playback,
                                                   const std::filesystem::path& upload,
                                                   const platform::CancelFlag& cancel,
                                                   std::chrono::milliseconds poll = kExportPoll);

}  // namespace qov::bridge
