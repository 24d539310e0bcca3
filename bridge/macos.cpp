#include "bridge/macos.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

#include "QovmarkMac/codes.h"
#include "base/error.h"
#include "base/log.h"
#include "base/user_folders.h"
#include "bridge/native.h"
#include "core/macos.h"

namespace qov::bridge {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "platform";

// Set at most once, then only read.
std::atomic<std::function<bool()>*> g_may_terminate{nullptr};

OpenAtLogin state_of(QovmarkMac::host::LoginItemStatus status) {
    using QovmarkMac::host::LoginItemStatus;
    if (status == LoginItemStatus::enabled) return OpenAtLogin::On;
    if (status == LoginItemStatus::requiresApproval) return OpenAtLogin::NeedsApproval;
    return OpenAtLogin::Off;
}

}  // namespace

std::optional<CaptureError> CaptureError::from_code(std::int64_t code) {
    if (code == QovmarkMac::kSuccessCode) return std::nullopt;
    auto known = QovmarkMac::captureErrorFromCode(code);
    if (!known) return CaptureError{Other{code}};
    switch (*known) {
        case QovmarkMac::CaptureError::noPermission:
            return CaptureError{NoPermission{}};
        case QovmarkMac::CaptureError::noDisplay:
            return CaptureError{NoDisplay{}};
        case QovmarkMac::CaptureError::writeFailed:
            return CaptureError{WriteFailed{}};
        case QovmarkMac::CaptureError::captureFailed:
            return CaptureError{CaptureFailed{}};
        case QovmarkMac::CaptureError::unknownRecording:
            return CaptureError{UnknownRecording{}};
    }
    return CaptureError{Other{code}};
}

std::string CaptureError::display() const {
    return std::visit(
        Overloaded{
            [](NoPermission) -> std::string {
                return "Screen Recording or Microphone access is not granted";
            },
            [](NoDisplay) -> std::string { return "no display to record"; },
            [](WriteFailed) -> std::string { return "the recording could not be written"; },
            [](CaptureFailed) -> std::string { return "screen capture failed"; },
            [](UnknownRecording) -> std::string { return "the recording was not running"; },
            [](Other o) { return "capture error " + std::to_string(o.code); },
        },
        kind);
}

std::string CaptureError::display(std::string_view cause) const {
    if (cause.empty()) return display();
    return display() + ": " + std::string(cause);
}

StopCause CaptureError::stop_cause(int system_error,
                                   std::optional<std::uint64_t> free_bytes) const {
    return std::visit(Overloaded{
                          [](NoPermission) { return StopCause::NoPermission; },
                          [](NoDisplay) { return StopCause::NoDisplay; },
                          [&](WriteFailed) {
                              if (system_error == ENOSPC || system_error == EDQUOT)
                                  return StopCause::DiskFull;
                              if (system_error != 0) return StopCause::WriteFailed;
                              return free_bytes && *free_bytes < kNearlyFullBytes
                                         ? StopCause::DiskFull
                                         : StopCause::WriteFailed;
                          },
                          [](CaptureFailed) { return StopCause::CaptureFailed; },
                          [](auto) { return StopCause::Unknown; },
                      },
                      kind);
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
    struct statvfs room {};
    if (::statvfs(folder.c_str(), &room) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

Grants parse_grants(std::string_view text) {
    auto grants = macos::grants_from_text(text);
    if (grants) return *grants;
    log::warn(kTarget, "permission report is not valid",
              {log::error(grants.error()), log::text("json", text)});
    return Grants{};
}

std::optional<std::chrono::nanoseconds> duration_from_seconds(double seconds) {
    // The largest count of nanoseconds that fits, in seconds, rounded down to a double.
    constexpr double kLimit = 9223372036.0;
    if (!(seconds >= 0) || !(seconds < kLimit)) return std::nullopt;
    double whole = std::floor(seconds);
    auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
    return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

bool may_terminate_from_native() {
    auto* may = g_may_terminate.load(std::memory_order_acquire);
    return may ? (*may)() : true;
}

MacOs::MacOs(MacOsOptions options) : options_(std::move(options)) {}

std::expected<fs::path, Message> MacOs::home() {
    if (options_.home) return *options_.home;
    return home_folder();
}

void MacOs::init() {
    // A menu-bar application without a window of its own needs nothing more on this desktop.
    log::info(kTarget, "native module ping", {log::text("reply", native::ping())});
}

setup::Permissions MacOs::permissions() {
    return macos::permissions(parse_grants(native::permissions()));
}

setup::Permissions MacOs::request_permission(setup::Permission permission) {
    return macos::permissions(
        parse_grants(native::permission_request(setup::json_name(permission))));
}

std::expected<platform::CaptureHandle, platform::CaptureError> MacOs::capture_start(
    const fs::path& folder, const std::string& title) {
    auto started = native::capture_start(folder, title);
    if (auto error = CaptureError::from_code(started.error))
        return std::unexpected(
            platform::CaptureError{error->display(started.cause), std::nullopt, Loss{},
                                   error->stop_cause(started.system_error, free_bytes(folder))});
    return platform::CaptureHandle{started.recording_id, started.path};
}

std::expected<platform::CaptureSaved, platform::CaptureError> MacOs::capture_stop(
    const platform::CaptureHandle& handle) {
    auto stopped = native::capture_stop(handle.id);
    const Loss lost = loss_from_seconds(stopped.lost_picture_seconds, stopped.lost_sound_seconds);
    auto error = CaptureError::from_code(stopped.error);
    if (!error) return platform::CaptureSaved{stopped.path, lost};
    std::optional<fs::path> kept;
    if (!stopped.path.empty()) kept = stopped.path;
    const auto cause =
        error->stop_cause(stopped.system_error, free_bytes(handle.path.parent_path()));
    return std::unexpected(
        platform::CaptureError{error->display(stopped.cause), kept, lost, cause});
}

Loss MacOs::capture_loss(const platform::CaptureHandle& handle) {
    auto lost = native::capture_loss(handle.id);
    if (!lost) return Loss{};
    return loss_from_seconds(lost->first, lost->second);
}

int MacOs::capture_status(const platform::CaptureHandle& handle) {
    const std::int64_t code = native::capture_status(handle.id);
    // Codes past int's range cannot come from this module; they read as an unknown recording.
    if (code < 0 || code > std::numeric_limits<int>::max()) return platform::kUnknownRecording;
    return static_cast<int>(code);
}

std::optional<std::chrono::nanoseconds> MacOs::recording_duration(const fs::path& recording) {
    return duration_from_seconds(native::recording_duration(recording));
}

std::expected<Encoded, ExtractError> MacOs::extract_audio(const fs::path& recording,
                                                          const fs::path& playback,
                                                          const fs::path& upload,
                                                          platform::CancelFlag cancel) {
    native::ExportedAudio audio;
    return bridge::extract_audio(audio, recording, playback, upload, cancel);
}

std::expected<Snapshot, platform::SnapshotError> MacOs::snapshot(Wanted wanted) {
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    auto posted = options_.main_thread->post([reply = std::move(reply), wanted]() mutable {
        reply.set_value(native::detection_snapshot(wanted));
    });
    if (!posted) return std::unexpected(platform::SnapshotError{std::string(kNoReply)});
    std::string text;
    try {
        text = answer.get();
    } catch (const std::future_error&) {
        // The closure was destroyed without running.
        return std::unexpected(platform::SnapshotError{std::string(kNoReply)});
    }
    auto snapshot = Snapshot::from_json(text);
    if (!snapshot)
        return std::unexpected(platform::SnapshotError{"the detection snapshot is not valid: " +
                                                       snapshot.error().display()});
    return std::move(*snapshot);
}

void MacOs::release_detection() {
    auto posted = options_.main_thread->post([] { native::detection_release(); });
    if (!posted)
        log::warn(kTarget, "could not release Chrome's and Slack's accessibility mode",
                  {log::text("error", posted.error())});
}

void MacOs::guard_termination(std::function<bool()> may_exit, std::function<void()> fallback) {
    auto* candidate = new std::function<bool()>(std::move(may_exit));
    std::function<bool()>* none = nullptr;
    if (!g_may_terminate.compare_exchange_strong(none, candidate, std::memory_order_acq_rel))
        delete candidate;  // the first one stays
    auto posted = options_.main_thread->post([fallback = std::move(fallback)] {
        if (!native::guard_termination(may_terminate_from_native) && fallback) fallback();
    });
    if (!posted)
        log::warn(kTarget, "could not guard quit requests", {log::text("error", posted.error())});
}

void MacOs::finish_termination() {
    auto exit = options_.exit;
    auto posted = options_.main_thread->post([exit] {
        if (!native::reply_termination(true) && exit) exit(0);
    });
    // A quit must never be lost.
    if (!posted && exit) exit(0);
}

OpenAtLogin MacOs::open_at_login() {
    // Without a login item the application cannot open at login.
    if (!options_.login_item) return OpenAtLogin::Off;
    return state_of(options_.login_item->status());
}

std::expected<OpenAtLogin, Message> MacOs::set_open_at_login(bool on) {
    using QovmarkMac::host::LoginItemStatus;
    if (!options_.login_item) return std::unexpected(Message{"the login item is not available"});
    auto& item = *options_.login_item;
    const auto before = item.status();
    std::expected<void, std::string> changed;
    if (on) {
        if (before == LoginItemStatus::requiresApproval)
            item.openSettings();
        else if (before != LoginItemStatus::enabled)
            changed = item.enable();
    } else if (before == LoginItemStatus::enabled || before == LoginItemStatus::requiresApproval) {
        changed = item.disable();
    }
    const OpenAtLogin state = state_of(item.status());
    if (!changed) {
        const bool as_asked = on ? state != OpenAtLogin::Off : state == OpenAtLogin::Off;
        if (!as_asked) return std::unexpected(Message{changed.error()});
        log::warn(kTarget, "login item change failed but its state is as asked",
                  {log::text("error", changed.error()), log::raw("now", diagnostic_name(state))});
    }
    return state;
}

std::expected<void, Message> MacOs::open(const std::string& target) {
    // Started, never waited for: where the opener runs the browser itself, it ends only when
    // the browser does.
    if (!options_.desktop) return std::unexpected(Message{"no desktop to open with"});
    auto opened = options_.desktop->open(target);
    if (!opened) return std::unexpected(Message{std::move(opened.error())});
    return {};
}

std::expected<void, Message> MacOs::reveal(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(Message{ec.message()});
    if (!options_.desktop) return std::unexpected(Message{"no desktop to open with"});
    auto shown = options_.desktop->showItem(absolute);
    if (shown) return {};
    // Without a file manager that selects files, the folder holding it opens instead.
    log::info(kTarget, "no file manager showed the file; opening its folder",
              {log::text("error", shown.error())});
    fs::path folder = absolute.parent_path();
    auto opened = open(folder.empty() ? std::string("/") : folder.string());
    if (opened) return {};
    log::warn(kTarget, "nothing opened the folder", {log::text("error", opened.error().text)});
    return std::unexpected(
        Message{"no file manager is installed (Files is in the package nautilus)"});
}

std::expected<fs::path, Message> MacOs::log_dir() {
    QOV_TRY(folder, home());
    return log_folder(folder);
}

fs::path log_folder(const fs::path& home) {
    return home / ".local" / "state" / "qovmark";
}

}  // namespace qov::bridge
