#pragma once
// The login item as an XDG autostart entry, ~/.config/autostart/<bundle id>.desktop: present
// (and not hidden) means enabled. Written under a temporary name and renamed into place.
#include <expected>
#include <filesystem>
#include <string>

#include "QovmarkMac/host/login_item.h"

namespace QovmarkMac::host {

struct AutostartEntry {
    std::string bundleID;
    std::string name;
    std::filesystem::path executable;
    std::filesystem::path home;
};

// The entry's text; refused when the name or the path cannot be written in one.
std::expected<std::string, std::string> desktopEntryText(const AutostartEntry& entry);

// The program's entry in the desktop's application list,
// ~/.local/share/applications/<bundle id>.desktop, with `icon` (an absolute path): the
// program is launched from there where no tray shows it, and the window's application id,
// the bundle id, names it, so task managers show its icon. Written when missing or changed.
std::expected<void, std::string> installApplicationEntry(const AutostartEntry& entry,
                                                         const std::filesystem::path& icon);

class AutostartLoginItem final : public LoginItem {
  public:
    explicit AutostartLoginItem(AutostartEntry entry);

    LoginItemStatus status() override;
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    // No desktop asks to approve autostart entries.
    void openSettings() override {}

    std::filesystem::path file() const;

  private:
    AutostartEntry entry_;
};

}  // namespace QovmarkMac::host
