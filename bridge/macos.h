#pragma once
// MacOs: the program's one platform, over the native module's exported functions, the shell's
// main thread, the login item and the desktop's applications.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QovmarkMac/host/desktop.h"
#include "QovmarkMac/host/login_item.h"
#include "QovmarkMac/main_thread.h"
#include "core/macos.h"
#include "engine/platform.h"

namespace qov::bridge {

// The error of starting or stopping a capture, from the native code.
struct CaptureError {
    struct NoPermission {};
    struct NoDisplay {};
    struct WriteFailed {};
    struct CaptureFailed {};
    struct UnknownRecording {};
    struct Other {
        std::int64_t code = 0;
    };
    std::variant<NoPermission, NoDisplay, WriteFailed, CaptureFailed, UnknownRecording, Other> kind;

    // None for 0, which is success.
    static std::optional<CaptureError> from_code(std::int64_t code);
    std::string display() const;
    // The display followed by what the capture or the system said, when it said anything.
    std::string display(std::string_view cause) const;
    // The code the page words. A failed write is the disk filling up when the write said so
    // (`system_error` ENOSPC or EDQUOT); only where it said nothing (0) is the room left judged:
    // a disk all but full was filling up. `free_bytes`: what the disk has left for the user, none
    // when unknown.
    StopCause stop_cause(int system_error, std::optional<std::uint64_t> free_bytes) const;
};

// Below this much room left, a failed write that gave no error number is put down to a full disk: a
// fragment of a recording takes a few megabytes, and the disk's reserve is not the user's.
inline constexpr std::uint64_t kNearlyFullBytes = 16 * 1024 * 1024;

// The room the folder's file system has left for this user; none when it cannot be read.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

inline constexpr std::string_view kNoReply = "the main thread did not take the request";

// The report text as Grants; a text that is refused is logged and reads as all denied.
Grants parse_grants(std::string_view text);

// Seconds from the native module as a duration; none when negative, not a number, infinite or
// too long for nanoseconds.
std::optional<std::chrono::nanoseconds> duration_from_seconds(double seconds);

// The process-wide may-quit question that the native quit guard asks; true while none is set.
bool may_terminate_from_native();

struct MacOsOptions {
    std::shared_ptr<QovmarkMac::MainThread> main_thread;
    // Ends the application through the shell with this exit code; from the main thread, or any
    // thread when the main thread cannot be reached.
    std::function<void(int)> exit;
    std::shared_ptr<QovmarkMac::host::LoginItem> login_item;
    // What opens links and files and reveals files; none: nothing can be opened.
    std::shared_ptr<QovmarkMac::host::Desktop> desktop;
    // None: from the password database.
    std::optional<std::filesystem::path> home;
};

class MacOs final : public platform::Platform {
  public:
    explicit MacOs(MacOsOptions options);

    void init() override;
    setup::Permissions permissions() override;
    setup::Permissions request_permission(setup::Permission permission) override;
    std::expected<platform::CaptureHandle, platform::CaptureError> capture_start(
        const std::filesystem::path& folder, const std::string& title) override;
    std::expected<platform::CaptureSaved, platform::CaptureError> capture_stop(
        const platform::CaptureHandle& handle) override;
    int capture_status(const platform::CaptureHandle& handle) override;
    Loss capture_loss(const platform::CaptureHandle& handle) override;
    std::optional<std::chrono::nanoseconds> recording_duration(
        const std::filesystem::path& recording) override;
    std::expected<Encoded, ExtractError> extract_audio(const std::filesystem::path& recording,
                                                       const std::filesystem::path& playback,
                                                       const std::filesystem::path& upload,
                                                       platform::CancelFlag cancel) override;
    std::expected<Snapshot, platform::SnapshotError> snapshot(Wanted wanted) override;
    void release_detection() override;
    void guard_termination(std::function<bool()> may_exit, std::function<void()> fallback) override;
    void finish_termination() override;
    OpenAtLogin open_at_login() override;
    std::expected<OpenAtLogin, Message> set_open_at_login(bool on) override;
    std::expected<void, Message> open(const std::string& target) override;
    std::expected<void, Message> reveal(const std::filesystem::path& path) override;
    std::expected<std::filesystem::path, Message> log_dir() override;

  private:
    std::expected<std::filesystem::path, Message> home();

    MacOsOptions options_;
};

// The program's log folder in `home`: ".local/state/qovmark".
std::filesystem::path log_folder(const std::filesystem::path& home);

}  // namespace qov::bridge
