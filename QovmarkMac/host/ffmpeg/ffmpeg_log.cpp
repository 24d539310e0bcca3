// FFmpeg's own messages (the AAC encoder's statistics, muxer warnings) belong in the capture log,
// not on the program's standard error.
#include <algorithm>
#include <cstdarg>
#include <string>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"

namespace QovmarkMac::host::ff {

void logToCaptureLog(void* object, int level, const char* format, va_list args) {
    if (level > api().av_log_get_level()) return;
    // A line may come in several calls; each thread builds its own.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    thread_local int worst = AV_LOG_TRACE;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    api().av_log_format_line2(object, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    worst = std::min(worst, level);
    if (pending.empty() || pending.back() != '\n') return;
    pending.pop_back();
    const std::string message = "FFmpeg: " + pending;
    if (worst <= AV_LOG_ERROR) {
        captureLog.error(message);
    } else {
        captureLog.info(message);
    }
    pending.clear();
    worst = AV_LOG_TRACE;
}

}  // namespace QovmarkMac::host::ff
