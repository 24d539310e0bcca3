#pragma once
// A platform for tests: detection snapshots come from a script of snapshot texts, captures are
// recorded rather than made, and any call can be told to fail or to answer late. Safe to use
// from several threads at once, as the real platform is.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/macos.h"
#include "engine/platform.h"

namespace qov::testing {

class ScriptedPlatform : public platform::Platform {
  public:
    enum class Call {
        Init,
        Permissions,
        RequestPermission,
        CaptureStart,
        CaptureStop,
        CaptureStatus,
        CaptureLoss,
        RecordingDuration,
        ExtractAudio,
        Snapshot,
        ReleaseDetection,
        GuardTermination,
        FinishTermination,
        OpenAtLogin,
        SetOpenAtLogin,
        Open,
        Reveal,
        LogDir,
    };

    struct StartCall {
        std::filesystem::path folder;
        std::string title;
    };

    // --- script ---

    // Each snapshot takes the next text; the last one is answered again once the script runs
    // out. Before any text, the answer is a snapshot with an empty audio list. Texts go through
    // the strict reader, so a bad text fails the snapshot as the native bridge would.
    void script(std::vector<std::string> texts);
    void push_snapshot(std::string text);

    // The next call of `call` fails with `text` (queued: one failure per call). Failing
    // calls: CaptureStart, CaptureStop (with `file` as the kept incomplete file), Snapshot,
    // SetOpenAtLogin, Open, Reveal, LogDir.
    void fail_next(Call call, std::string text, std::optional<std::filesystem::path> file = {});
    // The next extraction fails with `error`.
    void fail_next_extract(ExtractError error);
    // Every later call of `call` waits this long before answering (zero to stop delaying).
    void delay(Call call, std::chrono::milliseconds by);

    // The capture's status turns to `code`, as when the native recorder stops by itself.
    void end_capture(std::int64_t id, int code);
    // Every later stop, saved or failed with a file, reports this much time lost, and a running
    // capture reports it as lost so far.
    void set_lost(Loss lost);
    // Capture files are created (empty) and renamed as a recorder would; off by default.
    void write_files(bool on);
    void set_grants(macos::Grants grants);
    // What the login item reads as, as if changed outside the application.
    void set_login_state(OpenAtLogin state);
    void set_duration(const std::filesystem::path& recording, std::chrono::nanoseconds duration);
    void set_encoded(Encoded encoded);
    // Whether the quit guard can be installed; when not, the fallback runs.
    void set_guard_installs(bool installs);
    void set_log_dir(std::filesystem::path dir);

    // --- what happened ---

    int calls(Call call) const;
    std::vector<Wanted> wanted_log() const;
    std::vector<StartCall> starts() const;
    std::vector<platform::CaptureHandle> stops() const;
    std::vector<platform::CaptureHandle> running() const;
    std::vector<std::string> opened() const;
    std::vector<std::filesystem::path> revealed() const;
    std::vector<setup::Permission> requested() const;
    // The may-exit function the quit guard holds; none before guard_termination.
    std::function<bool()> may_exit() const;

    // --- platform::Platform ---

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
    struct Failure {
        std::string text;
        std::optional<std::filesystem::path> file;
    };

    // Counts the call, sleeps its delay outside the lock, and takes its queued failure.
    std::optional<Failure> enter(Call call);
    std::optional<Failure> enter(Call call, const platform::CancelFlag& cancel, bool& cancelled);

    mutable std::mutex mutex_;
    std::map<Call, int> counts_;
    std::map<Call, std::chrono::milliseconds> delays_;
    std::map<Call, std::deque<Failure>> failures_;
    std::deque<ExtractError> extract_failures_;
    std::deque<std::string> script_;
    std::vector<Wanted> wanted_;
    std::vector<StartCall> starts_;
    std::vector<platform::CaptureHandle> stops_;
    std::map<std::int64_t, platform::CaptureHandle> running_;
    std::map<std::int64_t, int> status_;
    std::int64_t next_id_ = 1;
    bool write_files_ = false;
    Loss lost_;
    macos::Grants grants_;
    std::map<std::filesystem::path, std::chrono::nanoseconds> durations_;
    Encoded encoded_;
    bool guard_installs_ = true;
    std::function<bool()> may_exit_;
    OpenAtLogin login_state_ = OpenAtLogin::Off;
    std::filesystem::path log_dir_ = "/tmp/qovmark-test-logs";
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<setup::Permission> requested_;
};

}  // namespace qov::testing
