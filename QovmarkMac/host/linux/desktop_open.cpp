#include "QovmarkMac/host/linux/desktop_open.h"

#include <gio/gdesktopappinfo.h>

#include <cstdlib>

#include "QovmarkMac/host/linux/gio_util.h"
#include "QovmarkMac/host/linux/spawn.h"

namespace QovmarkMac::host {
namespace {

struct FreeText {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A file manager that must be started first may take a while to answer.
constexpr int kShowItemsTimeoutMs = 10'000;

bool isWebAddress(const std::string& uri) {
    Text scheme(g_uri_parse_scheme(uri.c_str()));
    if (!scheme) return false;
    const std::string_view s(scheme.get());
    return s == "http" || s == "https";
}

std::expected<void, std::string> launch(GAppInfo* app, const std::string& uri) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    GError* raw = nullptr;
    if (!g_app_info_launch_uris(app, &uris, nullptr, &raw)) {
        gio::Error error(raw);
        return std::unexpected(gio::text(error));
    }
    return {};
}

// The desktop entry `xdg-settings` names as the default web browser ("chromium.desktop").
std::optional<std::string> xdgDefaultBrowser() {
    const char* argv[] = {"xdg-settings", "get", "default-web-browser", nullptr};
    char* out = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status, nullptr))
        return std::nullopt;
    Text owned(out);
    if (!g_spawn_check_wait_status(status, nullptr) || !out) return std::nullopt;
    std::string id(out);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.ends_with(".desktop")) return std::nullopt;
    return id;
}

}  // namespace

std::vector<std::vector<std::string>> browserCommands(std::string_view browserVariable,
                                                      const std::string& uri) {
    std::vector<std::vector<std::string>> commands;
    while (!browserVariable.empty()) {
        const auto colon = browserVariable.find(':');
        const std::string command(browserVariable.substr(0, colon));
        browserVariable.remove_prefix(colon == std::string_view::npos ? browserVariable.size()
                                                                      : colon + 1);
        char** words = nullptr;
        if (!g_shell_parse_argv(command.c_str(), nullptr, &words, nullptr)) continue;
        std::vector<std::string> argv;
        bool placed = false;
        for (char** w = words; *w; ++w) {
            std::string word(*w);
            // "%s" stands for the address; a command without it is given the address last.
            if (const auto at = word.find("%s"); at != std::string::npos) {
                word.replace(at, 2, uri);
                placed = true;
            }
            argv.push_back(std::move(word));
        }
        g_strfreev(words);
        if (!placed) argv.push_back(uri);
        commands.push_back(std::move(argv));
    }
    return commands;
}

std::expected<void, std::string> openInDesktopBrowser(const std::string& uri) {
    if (auto id = xdgDefaultBrowser()) {
        std::unique_ptr<GAppInfo, gio::Unref> app(G_APP_INFO(g_desktop_app_info_new(id->c_str())));
        if (app && launch(app.get(), uri)) return {};
    }
    const char* variable = std::getenv("BROWSER");
    for (const auto& argv : browserCommands(variable ? variable : "", uri)) {
        if (startDetached(argv)) return {};
    }
    return std::unexpected(
        "no default web browser is set: choose one in the desktop's settings, or run "
        "\"xdg-settings set default-web-browser <browser>.desktop\", or set BROWSER");
}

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
            // A fresh account may have no handler GIO knows while the desktop names a browser.
            if (isWebAddress(uri)) return openInDesktopBrowser(uri);
            return std::unexpected(gio::text(error));
        }
        return {};
    }
    std::unique_ptr<GAppInfo, gio::Unref> app(g_app_info_create_from_commandline(
        handler->c_str(), nullptr, G_APP_INFO_CREATE_SUPPORTS_URIS, &raw));
    gio::Error created(raw);
    if (!app) return std::unexpected(gio::text(created));
    return launch(app.get(), uri);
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
