#pragma once
// The one interface through which the application reaches the operating system and the native
// module. The native bridge implements it for the program; tests drive a scripted fake.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "QovmarkMac/codes.h"
#include "base/error.h"
#include "core/encoded.h"
#include "core/extract_error.h"
#include "core/recording.h"
#include "core/settings.h"
#include "core/setup.h"
#include "detection/snapshot.h"

namespace qov {

// The error of the native mixed export's code: a cancel seen at any point wins; 0 is success.
std::optional<ExtractError> extract_error_from_export(int code, bool cancelled);

namespace platform {

// The handle of one running capture: the native recording id and the file being written.
struct CaptureHandle {
    std::int64_t id = 0;
    std::filesystem::path path;
    bool operator==(const CaptureHandle&) const = default;
};

// A stopped capture: the saved file's final path and the time it could not keep.
struct CaptureSaved {
    std::filesystem::path path;
    Loss lost{};
    bool operator==(const CaptureSaved&) const = default;
};

// A capture that could not start or stop; a failed stop may have kept an incomplete file, and
// with it the time that file could not keep.
struct CaptureError {
    std::string reason;
    std::optional<std::filesystem::path> file;
    Loss lost{};
    StopCause cause = StopCause::Unknown;
    std::string display() const { return reason; }
    bool operator==(const CaptureError&) const = default;
};

struct SnapshotError {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const SnapshotError&) const = default;
};

// Native capture status: 0 while the capture runs, otherwise the capture's error code.
inline constexpr int kCaptureRunning = QovmarkMac::kSuccessCode;
inline constexpr int kUnknownRecording =
    QovmarkMac::code(QovmarkMac::CaptureError::unknownRecording);

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Every operation reports failure as a value; none ends the program. Implementations are used
// from several threads at once (orchestrator, capture worker, commands, pipeline).
class Platform {
  public:
    virtual ~Platform() = default;

    // Menu-bar only application; checks that the native module answers.
    virtual void init() = 0;
    virtual setup::Permissions permissions() = 0;
    virtual setup::Permissions request_permission(setup::Permission permission) = 0;

    // Blocks until the first frame arrived; the handle's path is the file being written.
    virtual std::expected<CaptureHandle, CaptureError> capture_start(
        const std::filesystem::path& folder, const std::string& title) = 0;
    // Blocks until the file is closed; answers the saved file's final path.
    virtual std::expected<CaptureSaved, CaptureError> capture_stop(
        const CaptureHandle& handle) = 0;
    // Returns at once; non-zero means the capture ended by itself.
    virtual int capture_status(const CaptureHandle& handle) = 0;
    // Returns at once: what the running capture could not save so far (none when it is not
    // running, or cannot tell).
    virtual Loss capture_loss(const CaptureHandle& handle) = 0;

    virtual std::optional<std::chrono::nanoseconds> recording_duration(
        const std::filesystem::path& recording) = 0;
    // Writes the mixed playback copy and the upload file; gives up as soon as `cancel` is set.
    virtual std::expected<Encoded, ExtractError> extract_audio(
        const std::filesystem::path& recording, const std::filesystem::path& playback,
        const std::filesystem::path& upload, CancelFlag cancel) = 0;

    // Runs on the main thread; the caller waits for the answer without a time-out.
    virtual std::expected<Snapshot, SnapshotError> snapshot(Wanted wanted) = 0;
    // Posted to the main thread; undoes what detection changed in the meeting applications.
    virtual void release_detection() = 0;

    // Posted: installs the quit guard asking `may_exit` (the first one given stays); runs
    // `fallback` when the guard cannot be installed.
    virtual void guard_termination(std::function<bool()> may_exit,
                                   std::function<void()> fallback) = 0;
    // Posted: lets a held quit go on, or ends the application when none was held.
    virtual void finish_termination() = 0;

    // The login item's state, read without changing it; never "unavailable".
    virtual OpenAtLogin open_at_login() = 0;
    virtual std::expected<OpenAtLogin, Message> set_open_at_login(bool on) = 0;
    virtual std::expected<void, Message> open(const std::string& target) = 0;
    virtual std::expected<void, Message> reveal(const std::filesystem::path& path) = 0;
    virtual std::expected<std::filesystem::path, Message> log_dir() = 0;
};

}  // namespace platform
}  // namespace qov
