#include "app/program/web_engine.h"

#include <dlfcn.h>

namespace qov::program {

namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

std::expected<WebEngine, Message> load() {
    // Never closed: the engine registers types and threads that outlive any window.
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        return std::unexpected(Message{std::string("cannot load the web engine: ") +
                                       (why != nullptr ? why : kLibrary)});
    }
    WebEngine engine;
    // The JavaScript and HTTP functions come from the engine's own dependencies.
#define QOV_WEB_ENGINE_RESOLVE(name)                                              \
    engine.name = reinterpret_cast<decltype(engine.name)>(dlsym(library, #name)); \
    if (engine.name == nullptr)                                                   \
        return std::unexpected(Message{"the web engine has no function " #name});
    QOV_WEB_ENGINE_FUNCTIONS(QOV_WEB_ENGINE_RESOLVE)
#undef QOV_WEB_ENGINE_RESOLVE
    return engine;
}

}  // namespace

std::expected<const WebEngine*, Message> web_engine() {
    static const std::expected<WebEngine, Message> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace qov::program
