#pragma once
// A D-Bus property read as a panel or a settings page reads it.
#include <gio/gio.h>

#include <optional>
#include <string>

namespace qov::testing {

// `interface`'s property `name` of the object `path` of `destination`, when it is a string; none
// when the call fails or the value is of another type.
std::optional<std::string> string_property(GDBusConnection* bus, const std::string& destination,
                                           const std::string& path, const char* interface,
                                           const char* name);

}  // namespace qov::testing
