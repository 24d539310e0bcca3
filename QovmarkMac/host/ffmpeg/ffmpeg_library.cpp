/*
 * Loads FFmpeg's shared libraries at the major versions the program was built against and resolves
 * each function in QOV_FFMPEG_FUNCTIONS into a Library. load() does this once per process and
 * keeps the result, success or failure. It installs the log callback only on success. api() hands
 * out the loaded table or turns the stored failure into an exception.
 */
#include "QovmarkMac/host/ffmpeg/ffmpeg_library.h"

#include <stdexcept>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"

namespace QovmarkMac::host::ff {
namespace {

// The versions the program was built against; a library of another major version has another
// interface.
constexpr const char* kLibraries[] = {
    QOV_FFMPEG_LIBDIR "/libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    QOV_FFMPEG_LIBDIR "/libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    QOV_FFMPEG_LIBDIR "/libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    QOV_FFMPEG_LIBDIR "/libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    QOV_FFMPEG_LIBDIR "/libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

std::expected<Library, std::string> open() {
    auto libraries = qov::SharedLibraries::open(kLibraries);
    if (!libraries) return std::unexpected("cannot load FFmpeg: " + libraries.error().text);
    Library library;
    // A non-null result names a function the libraries lack.
    if (const char* missing = QOV_RESOLVE_FUNCTIONS(QOV_FFMPEG_FUNCTIONS, *libraries, library))
        return std::unexpected(std::string("FFmpeg has no function ") + missing);
    return library;
}

}  // namespace

std::expected<const Library*, std::string> load() {
    // The function-local static is initialised once, even with concurrent callers, so a failed
    // load is never retried.
    static const std::expected<Library, std::string> loaded = [] {
        auto library = open();
        if (library) library->av_log_set_callback(&logToCaptureLog);
        return library;
    }();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

const Library& api() {
    auto library = load();
    // Every call after a failed load throws with the same text.
    if (!library) throw std::runtime_error(library.error());
    return **library;
}

}  // namespace QovmarkMac::host::ff
