/*
 * Builds the text of a desktop entry from an AutostartEntry and refuses a relative executable path
 * or any control character in the path or name. installApplicationEntry derives the
 * application-list entry from that same text by cutting off the autostart key and appending icon,
 * category and window keys, and writes it only when the file's contents differ. AutostartLoginItem
 * reads, writes or removes the autostart file: a missing file or one whose lines hide or switch it
 * off counts as not registered.
 */
#include "QovmarkMac/host/linux/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/error.h"
#include "base/private_files.h"

namespace QovmarkMac::host {
namespace {

namespace fs = std::filesystem;

// Any byte below 0x20 or DEL counts; a newline in a name or path would start a new line, and so a
// new key, in the line-based entry.
bool hasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// One quoted argument of the Exec key, then escaped as a string value; "%" is doubled.
std::string execArgument(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        // A percent sign begins an Exec field code, so a literal one is written as %%.
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string ioError(const char* what, const std::error_code& ec) {
    return std::string("the login item could not be ") + what + ": " + ec.message();
}

}  // namespace

std::expected<std::string, std::string> desktopEntryText(const AutostartEntry& entry) {
    const std::string exe = entry.executable.string();
    // A relative path is refused because the launcher resolves it against no known folder.
    if (!entry.executable.is_absolute() || hasControl(exe) || hasControl(entry.name))
        return std::unexpected(std::string("the login item cannot name this program"));
    return "[Desktop Entry]\nType=Application\nName=" + entry.name + "\nExec=" + execArgument(exe) +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> installApplicationEntry(const AutostartEntry& entry,
                                                         const fs::path& icon) {
    QOV_TRY(text, desktopEntryText(entry));
    if (!icon.is_absolute() || hasControl(icon.string()))
        return std::unexpected(std::string("the application entry cannot name this icon"));
    // The login item's text, less its autostart key, with what an application list shows. A
    // launcher hands an activation token (a startup id on X11) only to a program whose entry
    // says it takes one: without it GNOME leaves a running program's window behind the others
    // and says "is ready" instead.
    text.resize(text.find("X-GNOME-Autostart-enabled"));
    text += "Icon=" + icon.string() + "\nCategories=AudioVideo;Recorder;\nStartupNotify=true\n" +
            "StartupWMClass=" + entry.bundleID + "\n";
    const fs::path target =
        entry.home / ".local" / "share" / "applications" / (entry.bundleID + ".desktop");
    std::ifstream in(target, std::ios::binary);
    // A missing or unreadable file reads as empty, which never equals the entry text, so it is
    // written.
    const std::string current((std::istreambuf_iterator<char>(in)), {});
    if (current == text) return {};
    if (auto made = qov::private_files::create_folders(target.parent_path()); !made)
        return std::unexpected("the application entry could not be written: " +
                               made.error().message());
    if (auto written = qov::private_files::write_file_atomically(target, text); !written)
        return std::unexpected("the application entry could not be written: " +
                               written.error().message());
    return {};
}

AutostartLoginItem::AutostartLoginItem(AutostartEntry entry) : entry_(std::move(entry)) {}

fs::path AutostartLoginItem::file() const {
    return entry_.home / ".config" / "autostart" / (entry_.bundleID + ".desktop");
}

LoginItemStatus AutostartLoginItem::status() {
    std::ifstream in(file());
    if (!in) return LoginItemStatus::notRegistered;
    // The desktop's start-up settings switch an entry off by hiding it.
    for (std::string line; std::getline(in, line);)
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return LoginItemStatus::notRegistered;
    return LoginItemStatus::enabled;
}

std::expected<void, std::string> AutostartLoginItem::enable() {
    QOV_TRY(text, desktopEntryText(entry_));
    const fs::path target = file();
    std::error_code ec;
    // The full text is rewritten each time, so a hidden or switched-off entry comes back enabled.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ioError("written", ec));
    if (auto written = qov::private_files::write_file_atomically(target, text); !written)
        return std::unexpected(ioError("written", written.error()));
    return {};
}

std::expected<void, std::string> AutostartLoginItem::disable() {
    std::error_code ec;
    // Removing a file that is already absent sets no error, so disable succeeds when the item is
    // not registered.
    fs::remove(file(), ec);
    if (ec) return std::unexpected(ioError("removed", ec));
    return {};
}

}  // namespace QovmarkMac::host
