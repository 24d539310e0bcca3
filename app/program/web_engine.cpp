#include "app/program/web_engine.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/thread.h"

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

void load_web_engine_early(std::function<void()> loaded) {
    // A failed start is logged by start_detached; the window then loads the engine itself.
    (void)start_detached("qov-web-engine", [loaded = std::move(loaded)] {
        if (web_engine() && loaded) loaded();
    });
}

void give_back_engine_memory() {
    malloc_trim(0);
    // The engine stays loaded (a library that registered types cannot go), but the pages read
    // from files (the engine's, the program's, every library's) need not stay mapped: what runs
    // next faults in again the few it uses, from the page cache while it holds them. Only
    // read-only mappings that hold no page of their own (none written, as relocated ones are)
    // are dropped, which loses nothing.
    struct Mapping {
        std::uintptr_t start = 0, end = 0;
        bool droppable = false;
    };
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (line.empty()) continue;
        const char lead = line.front();
        if ((lead >= '0' && lead <= '9') || (lead >= 'a' && lead <= 'f')) {
            Mapping m;
            char mode[5] = {};
            const auto path = line.find('/');
            if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &m.start, &m.end,
                            mode) == 3)
                m.droppable = mode[1] != 'w' && path != std::string::npos;
            mappings.push_back(m);
        } else if (line.starts_with("Anonymous:") && !mappings.empty() &&
                   std::strtoull(line.c_str() + 10, nullptr, 10) != 0) {
            mappings.back().droppable = false;
        }
    }
    for (const auto& m : mappings)
        if (m.droppable)
            (void)madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
}

}  // namespace qov::program
