#include "app/program/web_engine.h"

#include "base/shared_library.h"

namespace qov::program {

namespace {

constexpr const char* kLibrary[] = {QOV_WEB_ENGINE_LIBRARY};

std::expected<WebEngine, Message> load() {
    auto library = SharedLibraries::open({kLibrary});
    if (!library)
        return std::unexpected(Message{"cannot load the web engine: " + library.error().text});
    WebEngine engine;
    // The JavaScript and HTTP functions come from the engine's own dependencies.
#define QOV_WEB_ENGINE_RESOLVE(name)           \
    if (!library->resolve(#name, engine.name)) \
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
