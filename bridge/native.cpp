#include "bridge/native.h"

#include <span>

#include "QovmarkMac/qovmark_mac.h"

namespace qov::bridge::native {
namespace {

// Frees the module's text when the copy is made or the copy throws.
struct TextOwner {
    QovText text;
    ~TextOwner() { qov_text_free(text); }
    std::string str() const {
        return text.utf8 ? std::string(text.utf8, static_cast<std::size_t>(text.length))
                         : std::string();
    }
};

struct BytesOwner {
    QovBytes bytes;
    ~BytesOwner() { qov_bytes_free(bytes); }
    std::span<const std::uint8_t> span() const {
        if (!bytes.data) return {};
        return {bytes.data, static_cast<std::size_t>(bytes.length)};
    }
};

std::string take(QovText text) {
    return TextOwner{text}.str();
}

}  // namespace

std::string ping() {
    return take(::ping());
}

Started capture_start(const std::filesystem::path& folder, const std::string& title) {
    CaptureStartResult r = qov_capture_start(folder.c_str(), title.c_str());
    TextOwner path{r.path};
    TextOwner cause{r.cause};
    return Started{r.error, r.recordingID, path.str(), cause.str(),
                   static_cast<int>(r.systemError)};
}

Stopped capture_stop(std::int64_t recording_id) {
    CaptureStopResult r = qov_capture_stop(recording_id);
    TextOwner path{r.path};
    TextOwner cause{r.cause};
    return Stopped{r.error,
                   path.str(),
                   r.lostPictureSeconds,
                   r.lostSoundSeconds,
                   cause.str(),
                   static_cast<int>(r.systemError)};
}

std::int64_t capture_status(std::int64_t recording_id) {
    return qov_capture_status(recording_id);
}

std::optional<std::pair<double, double>> capture_loss(std::int64_t recording_id) {
    const CaptureLossResult r = qov_capture_loss(recording_id);
    if (r.error != QovmarkMac::kSuccessCode) return std::nullopt;
    return std::pair{r.lostPictureSeconds, r.lostSoundSeconds};
}

double recording_duration(const std::filesystem::path& file) {
    return qov_recording_duration(file.c_str());
}

std::string detection_snapshot(const Wanted& wanted) {
    return take(::detection_snapshot(wanted.zoom, wanted.chrome, wanted.chromeTabs, wanted.slack));
}

void detection_release() {
    ::detection_release();
}

std::string permissions() {
    return take(qov_permissions());
}

std::string permission_request(std::string_view kind) {
    const std::string name(kind);
    return take(qov_permission_request(name.c_str()));
}

bool guard_termination(bool (*may_terminate)()) {
    return qov_guard_termination(may_terminate);
}

bool reply_termination(bool allow) {
    return qov_reply_termination(allow);
}

std::int64_t ExportedAudio::export_mixed(const std::string& recording,
                                         const std::string& playback) {
    return qov_audio_export_mixed(recording.c_str(), playback.c_str());
}

void ExportedAudio::cancel_export() {
    qov_audio_cancel_export();
}

NativeAudio::Opened ExportedAudio::open(const std::string& recording) {
    const AudioOpenResult r = qov_audio_open(recording.c_str());
    return {r.error, r.reader};
}

std::vector<std::uint8_t> ExportedAudio::next(std::int64_t reader, std::int64_t track) {
    BytesOwner bytes{qov_audio_next(reader, track)};
    const auto span = bytes.span();
    return {span.begin(), span.end()};
}

std::int64_t ExportedAudio::close(std::int64_t reader) {
    return qov_audio_close(reader);
}

}  // namespace qov::bridge::native
