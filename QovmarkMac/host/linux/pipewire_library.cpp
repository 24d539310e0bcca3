#include "QovmarkMac/host/linux/pipewire_library.h"

namespace QovmarkMac::host::pw {

std::expected<const Library*, std::string> load() {
    static const std::expected<Library, std::string> loaded =
        []() -> std::expected<Library, std::string> {
        // The interface of the version built against; another major version has another one.
        constexpr const char* kLibraries[] = {QOV_PIPEWIRE_LIBDIR "/libpipewire-0.3.so.0"};
        auto libraries = qov::SharedLibraries::open(kLibraries);
        if (!libraries) return std::unexpected("cannot load PipeWire: " + libraries.error().text);
        Library library;
        if (const char* missing =
                QOV_RESOLVE_FUNCTIONS(QOV_PIPEWIRE_FUNCTIONS, *libraries, library))
            return std::unexpected(std::string("PipeWire has no function ") + missing);
        library.pw_init(nullptr, nullptr);
        return library;
    }();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace QovmarkMac::host::pw
