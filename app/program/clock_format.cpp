#include "app/program/clock_format.h"

#include <gio/gio.h>
#include <langinfo.h>
#include <locale.h>

#include <optional>
#include <string>

namespace qov::program {

namespace {

// GNOME's and its relatives' setting; absent elsewhere, where the schema is not installed (asking
// GSettings for a missing schema aborts the process, so it is looked up first).
std::optional<std::string> gnome_clock_format() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return std::nullopt;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return std::nullopt;
    const bool has_key = g_settings_schema_has_key(schema, "clock-format");
    g_settings_schema_unref(schema);
    if (!has_key) return std::nullopt;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* value = g_settings_get_string(settings, "clock-format");
    std::string format = value != nullptr ? value : "";
    g_free(value);
    g_object_unref(settings);
    return format;
}

std::string locale_time_format() {
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return {};
    std::string format = nl_langinfo_l(T_FMT, locale);
    freelocale(locale);
    return format;
}

}  // namespace

Hours desktop_hours() {
    const auto setting = gnome_clock_format();
    return hours_from(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                      locale_time_format());
}

}  // namespace qov::program
