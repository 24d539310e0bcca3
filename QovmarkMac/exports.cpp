// The 16 exported functions: thread rules, the blocking bridge, and the C objects they answer.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/detection_entry.h"
#include "QovmarkMac/executor.h"
#include "QovmarkMac/main_thread.h"
#include "QovmarkMac/media_host.h"
#include "QovmarkMac/permissions.h"
#include "QovmarkMac/qovmark_mac.h"
#include "QovmarkMac/quit_guard.h"
#include "QovmarkMac/recorded_audio.h"

namespace {

namespace mac = QovmarkMac;
namespace fs = std::filesystem;

QovText makeText(std::string_view text) {
    auto* bytes = static_cast<char*>(std::malloc(text.size() + 1));
    if (!bytes) return QovText{nullptr, 0};
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return QovText{bytes, static_cast<int64_t>(text.size())};
}

QovText pathText(const fs::path& path) {
    return makeText(path.native());
}

QovBytes makeBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return QovBytes{nullptr, 0};
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (!data) return QovBytes{nullptr, 0};
    std::memcpy(data, bytes.data(), bytes.size());
    return QovBytes{data, static_cast<int64_t>(bytes.size())};
}

// Paths are taken byte for byte: on this system a name need not be UTF-8.
fs::path pathArgument(const char* text) {
    return text ? fs::path(text) : fs::path();
}

double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

QovText causeText(const std::string& cause) {
    return cause.empty() ? QovText{nullptr, 0} : makeText(cause);
}

constexpr int64_t kNoCaptureHost = mac::code(mac::CaptureError::captureFailed);

double recordingDuration(const fs::path& path) {
    auto asset = mac::assetHost().openAsset(path);
    if (!asset) return -1;
    auto duration = (*asset)->loadDuration();
    if (!duration || !duration->numeric()) return -1;
    const double seconds = duration->seconds();
    return std::isfinite(seconds) ? seconds : -1;
}

}  // namespace

extern "C" {

void qov_text_free(QovText text) {
    std::free(text.utf8);
}

void qov_bytes_free(QovBytes bytes) {
    std::free(bytes.data);
}

QovText ping(void) {
    return makeText("pong");
}

CaptureStartResult qov_capture_start(const char* outputDirectory, const char* title) {
    mac::requireOffMainThread("qov_capture_start");
    auto* recorder = mac::sharedRecorder();
    if (!recorder)
        return CaptureStartResult{kNoCaptureHost, 0, QovText{nullptr, 0}, QovText{nullptr, 0}, 0};
    const fs::path folder = pathArgument(outputDirectory);
    const std::string name = title ? title : "";
    using Started = std::expected<mac::StartedRecording, mac::StartFailure>;
    auto started = mac::waitFor<Started>(
        "capture start", [&] { return recorder->start(folder, name); },
        std::unexpected(mac::StartFailure{mac::CaptureError::captureFailed, {}}));
    if (!started)
        return CaptureStartResult{mac::code(started.error().error), 0, QovText{nullptr, 0},
                                  causeText(started.error().cause), started.error().systemError};
    return CaptureStartResult{mac::kSuccessCode, started->id.rawValue,
                              pathText(started->temporaryFile), QovText{nullptr, 0}, 0};
}

CaptureStopResult qov_capture_stop(int64_t recordingID) {
    mac::requireOffMainThread("qov_capture_stop");
    auto* recorder = mac::sharedRecorder();
    if (!recorder)
        return CaptureStopResult{mac::code(mac::CaptureError::unknownRecording),
                                 QovText{nullptr, 0},
                                 0,
                                 0,
                                 QovText{nullptr, 0},
                                 0};
    auto outcome = mac::waitFor<mac::StopOutcome>(
        "capture stop", [&] { return recorder->stop(mac::RecordingID{recordingID}); },
        mac::Failed{mac::CaptureError::captureFailed, std::nullopt, {}, {}});
    if (auto* saved = std::get_if<mac::Saved>(&outcome))
        return CaptureStopResult{
            mac::kSuccessCode,          pathText(saved->file), seconds(saved->lost.pictures),
            seconds(saved->lost.sound), QovText{nullptr, 0},   0};
    const auto& failed = std::get<mac::Failed>(outcome);
    return CaptureStopResult{mac::code(failed.error),
                             failed.incomplete ? pathText(*failed.incomplete) : QovText{nullptr, 0},
                             seconds(failed.lost.pictures),
                             seconds(failed.lost.sound),
                             causeText(failed.cause),
                             failed.systemError};
}

int64_t qov_capture_status(int64_t recordingID) {
    mac::requireOffMainThread("qov_capture_status");
    auto* recorder = mac::sharedRecorder();
    if (!recorder) return mac::code(mac::CaptureError::unknownRecording);
    auto failure = mac::waitFor<std::optional<mac::CaptureError>>(
        "capture status", [&] { return recorder->failure(mac::RecordingID{recordingID}); },
        mac::CaptureError::captureFailed);
    return failure ? mac::code(*failure) : mac::kSuccessCode;
}

CaptureLossResult qov_capture_loss(int64_t recordingID) {
    mac::requireOffMainThread("qov_capture_loss");
    const CaptureLossResult unknown{mac::code(mac::CaptureError::unknownRecording), 0, 0};
    auto* recorder = mac::sharedRecorder();
    if (!recorder) return unknown;
    auto lost = mac::waitFor<std::optional<mac::Loss>>(
        "capture loss", [&] { return recorder->loss(mac::RecordingID{recordingID}); },
        std::nullopt);
    if (!lost) return unknown;
    return CaptureLossResult{mac::kSuccessCode, seconds(lost->pictures), seconds(lost->sound)};
}

double qov_recording_duration(const char* path) {
    mac::requireOffMainThread("qov_recording_duration");
    const fs::path file = pathArgument(path);
    return mac::waitFor<double>(
        "recording duration", [&] { return recordingDuration(file); }, -1);
}

AudioOpenResult qov_audio_open(const char* source) {
    mac::requireOffMainThread("qov_audio_open");
    const fs::path file = pathArgument(source);
    using Opened = std::expected<std::unique_ptr<mac::TrackReader>, mac::ExtractionError>;
    auto opened = mac::waitFor<Opened>(
        "audio open", [&] { return mac::TrackReader::open(file); },
        std::unexpected(mac::ExtractionError::unreadable));
    if (!opened) return AudioOpenResult{mac::code(opened.error()), 0};
    return AudioOpenResult{mac::kSuccessCode, mac::TrackReaders::shared().add(std::move(*opened))};
}

QovBytes qov_audio_next(int64_t reader, int64_t track) {
    auto role = mac::extractedTrack(track);
    if (!role) return QovBytes{nullptr, 0};
    // Shared ownership keeps the reader alive while another thread closes it.
    auto found = mac::TrackReaders::shared().find(reader);
    if (!found) return QovBytes{nullptr, 0};
    auto chunk = found->next(*role);
    if (!chunk) return QovBytes{nullptr, 0};
    return makeBytes(mac::audioChunkBytes(*chunk));
}

int64_t qov_audio_close(int64_t reader) {
    auto removed = mac::TrackReaders::shared().remove(reader);
    if (!removed) return mac::code(mac::ExtractionError::unknownReader);
    auto error = removed->close();
    return error ? mac::code(*error) : mac::kSuccessCode;
}

int64_t qov_audio_export_mixed(const char* source, const char* destination) {
    mac::requireOffMainThread("qov_audio_export_mixed");
    const fs::path from = pathArgument(source);
    const fs::path to = pathArgument(destination);
    auto exported = mac::waitFor<std::expected<void, mac::ExtractionError>>(
        "mixed audio export", [&] { return mac::exportMixedAudio(from, to); },
        std::unexpected(mac::ExtractionError::exportFailed));
    return exported ? mac::kSuccessCode : mac::code(exported.error());
}

void qov_audio_cancel_export(void) {
    mac::cancelMixedAudioExport();
}

QovText detection_snapshot(bool wantZoom, bool wantChrome, bool wantChromeTabs, bool wantSlack) {
    return makeText(mac::detection_snapshot(wantZoom, wantChrome, wantChromeTabs, wantSlack));
}

void detection_release(void) {
    mac::detection_release();
}

QovText qov_permissions(void) {
    return makeText(mac::permissions());
}

QovText qov_permission_request(const char* kind) {
    mac::requireOffMainThread("qov_permission_request");
    return makeText(mac::permissionRequest(kind ? kind : ""));
}

bool qov_guard_termination(bool (*mayTerminate)(void)) {
    return mac::guardTermination(mayTerminate);
}

bool qov_reply_termination(bool allow) {
    return mac::replyTermination(allow);
}

}  // extern "C"
