// The mixed playback export and its cancellation.
#include <cstdio>
#include <mutex>
#include <system_error>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_naming.h"
#include "QovmarkMac/recorded_audio.h"
#include "base/error.h"
#include "base/private_files.h"

namespace QovmarkMac {
namespace {

std::mutex g_runningExportMutex;
std::shared_ptr<host::ExportSession> g_runningExport;

void clearRunningExport() {
    std::lock_guard lock(g_runningExportMutex);
    g_runningExport.reset();
}

}  // namespace

void cancelMixedAudioExport() {
    std::lock_guard lock(g_runningExportMutex);
    if (g_runningExport) g_runningExport->cancelExport();
}

std::expected<void, ExtractionError> exportMixedAudio(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      host::AssetHost& host) {
    QOV_TRY(audio, recordingAudio(source, host));
    auto made = host.makeExportSession(audio.composition);
    if (!made) return std::unexpected(ExtractionError::exportFailed);
    std::shared_ptr<host::ExportSession> session = std::move(*made);
    const auto temporary = destination.parent_path() / (std::string(".").append(upperCaseUUID()) + ".m4a");
    {
        std::lock_guard lock(g_runningExportMutex);
        g_runningExport = session;
    }
    std::error_code ec;
    if (!session->exportTo(temporary)) {
        std::filesystem::remove(temporary, ec);
        captureLog.error("Mixed audio export failed: " + session->error());
        clearRunningExport();
        return std::unexpected(ExtractionError::exportFailed);
    }
    // Replacing an existing destination is intended here: the copy is derived and rebuilt.
    if (auto replaced = qov::private_files::replace(temporary, destination); !replaced) {
        const std::error_code renameError = replaced.error();
        std::filesystem::remove(temporary, ec);
        captureLog.error("Mixed audio export failed: cannot move the export into place: " +
                         renameError.message());
        clearRunningExport();
        return std::unexpected(ExtractionError::exportFailed);
    }
    clearRunningExport();
    return {};
}

}  // namespace QovmarkMac
