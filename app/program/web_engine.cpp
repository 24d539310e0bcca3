#include "app/program/web_engine.h"

#include <gmodule.h>

namespace qov::program {

namespace {

constexpr const char* kLibrary = QOV_WEB_ENGINE_LIBRARY;

std::expected<WebEngine, Message> load() {
    // Through GModule, whose lock is taken before the loader's: the engine's libraries load
    // modules of their own as they start, and a plain dlopen here could deadlock with a thread
    // that loads one through GModule at the same moment. Never closed: the engine registers
    // types and threads that outlive any window.
    GModule* library = g_module_open(kLibrary, G_MODULE_BIND_LOCAL);
    if (library == nullptr)
        return std::unexpected(
            Message{std::string("cannot load the web engine: ") + g_module_error()});
    WebEngine engine;
    // The JavaScript and HTTP functions come from the engine's own dependencies.
#define QOV_WEB_ENGINE_RESOLVE(name)                                                \
    if (gpointer found = nullptr; g_module_symbol(library, #name, &found) && found) \
        engine.name = reinterpret_cast<decltype(engine.name)>(found);               \
    else                                                                            \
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
