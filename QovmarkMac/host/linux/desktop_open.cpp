#include "QovmarkMac/host/linux/desktop_open.h"

#include "QovmarkMac/host/linux/gio_util.h"

namespace QovmarkMac::host {
namespace {

struct FreeText {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A file manager that must be started first may take a while to answer.
constexpr int kShowItemsTimeoutMs = 10'000;

}  // namespace

std::string uriOf(const std::string& target) {
    // Schemes are ASCII letters, digits, '+', '-' and '.' before a colon; a path never has one
    // there unless it is relative, which the file's URI below resolves.
    Text scheme(g_uri_parse_scheme(target.c_str()));
    if (scheme) return target;
    std::unique_ptr<GFile, gio::Unref> file(g_file_new_for_commandline_arg(target.c_str()));
    Text uri(g_file_get_uri(file.get()));
    return uri ? std::string(uri.get()) : target;
}

std::expected<void, std::string> openWithDefault(const std::string& target,
                                                 const std::optional<std::string>& handler) {
    const std::string uri = uriOf(target);
    GError* raw = nullptr;
    if (!handler) {
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
            gio::Error error(raw);
            return std::unexpected(gio::text(error));
        }
        return {};
    }
    std::unique_ptr<GAppInfo, gio::Unref> app(g_app_info_create_from_commandline(
        handler->c_str(), nullptr, G_APP_INFO_CREATE_SUPPORTS_URIS, &raw));
    gio::Error created(raw);
    if (!app) return std::unexpected(gio::text(created));
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    raw = nullptr;
    if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &raw)) {
        gio::Error error(raw);
        return std::unexpected(gio::text(error));
    }
    return {};
}

std::expected<void, std::string> showItemInFileManager(const std::filesystem::path& file,
                                                       const std::string& busAddress) {
    gio::Error error;
    auto bus = gio::connect(G_BUS_TYPE_SESSION, busAddress, error);
    if (!bus) return std::unexpected(gio::text(error));
    const std::string uri = uriOf(file.string());
    const char* uris[] = {uri.c_str(), nullptr};
    GError* raw = nullptr;
    gio::Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw));
    error.reset(raw);
    if (!reply) return std::unexpected(gio::text(error));
    return {};
}

}  // namespace QovmarkMac::host
