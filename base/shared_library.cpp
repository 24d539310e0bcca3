/*
 * Opens each library with local binding, which keeps its symbols away from libraries loaded later,
 * and looks names up in opening order.
 */
#include "base/shared_library.h"

#include <gmodule.h>

namespace qov {

std::expected<SharedLibraries, Message> SharedLibraries::open(std::span<const char* const> paths) {
    SharedLibraries libraries;
    for (const char* path : paths) {
        GModule* module = g_module_open(path, G_MODULE_BIND_LOCAL);
        if (module == nullptr) return std::unexpected(Message{g_module_error()});
        libraries.modules_.push_back(module);
    }
    return libraries;
}

void* SharedLibraries::find(const char* name) const {
    // The first library that has the name wins; a symbol whose value is null counts as missing.
    for (void* module : modules_) {
        if (gpointer found = nullptr;
            g_module_symbol(static_cast<GModule*>(module), name, &found) && found)
            return found;
    }
    return nullptr;
}

}  // namespace qov
