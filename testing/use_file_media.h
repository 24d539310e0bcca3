#pragma once
// Included by the tests that write or read real recordings through the native module: FFmpeg's
// media back-end is bound before their cases run, as the program binds it at start.
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/media_host.h"

namespace qov::testing {

inline const bool kFileMediaBound = QovmarkMac::useMediaHost(QovmarkMac::host::fileMedia());

}  // namespace qov::testing
