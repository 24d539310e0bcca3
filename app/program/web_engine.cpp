#include "app/program/web_engine.h"

namespace qov::program {

namespace {

constexpr const char* kLibrary[] = {QOV_WEB_ENGINE_LIBRARY};

std::expected<WebEngine, Message> load() {
    auto library = SharedLibraries::open({kLibrary});
    if (!library)
        return std::unexpected(Message{"cannot load the web engine: " + library.error().text});
    WebEngine engine;
    // The JavaScript and HTTP functions come from the engine's own dependencies.
    if (const char* missing = QOV_RESOLVE_FUNCTIONS(QOV_WEB_ENGINE_FUNCTIONS, *library, engine))
        return std::unexpected(Message{std::string("the web engine has no function ") + missing});
    return engine;
}

}  // namespace

std::expected<const WebEngine*, Message> web_engine() {
    static const std::expected<WebEngine, Message> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace qov::program
