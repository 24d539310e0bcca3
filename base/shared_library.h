#pragma once
// Libraries loaded when first needed, so that the program starts without mapping them. Through
// GModule, whose lock is taken before the loader's: a library whose start-up opens modules of
// its own (the web engine's do) cannot deadlock with a thread that loads one at the same moment.
// Never closed: what they start (threads, registered types, callbacks) lives as long as the
// process.
//
// A table of functions is a struct with one member per name of an X-macro list, each of the
// function's own type, filled from the libraries:
//   struct Table { LIST(QOV_FUNCTION_MEMBER) };
//   if (const char* missing = QOV_RESOLVE_FUNCTIONS(LIST, libraries, table)) ...
#include <expected>
#include <span>
#include <vector>

#include "base/error.h"

namespace qov {

class SharedLibraries {
  public:
    // Opens each in turn by its full path (GModule would look for a bare name in the working
    // folder first); the error is the loader's text.
    static std::expected<SharedLibraries, Message> open(std::span<const char* const> paths);

    // Sets `function` to the first library's function of that name; false when none has it.
    template <class F>
    bool resolve(const char* name, F& function) const {
        void* found = find(name);
        function = reinterpret_cast<F>(found);
        return found != nullptr;
    }

  private:
    void* find(const char* name) const;
    std::vector<void*> modules_;  // GModule*, kept opaque so that users need no GLib header
};

}  // namespace qov

#define QOV_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
// Fills every member named in LIST; the name of the first function none of the libraries has,
// else nullptr.
#define QOV_RESOLVE_FUNCTIONS(LIST, libraries, table)                                   \
    [](const ::qov::SharedLibraries& qov_libraries_, auto& qov_table_) -> const char* { \
        LIST(QOV_RESOLVE_FUNCTION_)                                                     \
        return nullptr;                                                                 \
    }(libraries, table)
#define QOV_RESOLVE_FUNCTION_(name) \
    if (!qov_libraries_.resolve(#name, qov_table_.name)) return #name;
