#include "testing/dbus_property.h"

namespace qov::testing {

std::optional<std::string> string_property(GDBusConnection* bus, const std::string& destination,
                                           const std::string& path, const char* interface,
                                           const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, destination.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> found;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        found = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return found;
}

}  // namespace qov::testing
