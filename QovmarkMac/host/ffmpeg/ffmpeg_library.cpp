#include "QovmarkMac/host/ffmpeg/ffmpeg_library.h"

#include <gmodule.h>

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
    // Through GModule, as the web engine is: its lock comes before the loader's, so two threads
    // that load at once cannot wait on each other. Never closed: encoders keep threads and
    // registered callbacks for the life of the process.
    GModule* modules[std::size(kLibraries)] = {};
    for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
        modules[i] = g_module_open(kLibraries[i], G_MODULE_BIND_LOCAL);
        if (modules[i] == nullptr)
            return std::unexpected(std::string("cannot load FFmpeg: ") + g_module_error());
    }
    auto find = [&](const char* name) -> gpointer {
        for (GModule* m : modules) {
            if (gpointer found = nullptr; g_module_symbol(m, name, &found) && found) return found;
        }
        return nullptr;
    };
    Library library;
#define QOV_FFMPEG_RESOLVE(name)                                        \
    if (gpointer found = find(#name))                                   \
        library.name = reinterpret_cast<decltype(library.name)>(found); \
    else                                                                \
        return std::unexpected(std::string("FFmpeg has no function " #name));
    QOV_FFMPEG_FUNCTIONS(QOV_FFMPEG_RESOLVE)
#undef QOV_FFMPEG_RESOLVE
    return library;
}

}  // namespace

std::expected<const Library*, std::string> load() {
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
    if (!library) throw std::runtime_error(library.error());
    return **library;
}

}  // namespace QovmarkMac::host::ff
