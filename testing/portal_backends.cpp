#include "testing/portal_backends.h"

#include <system_error>

namespace qov::testing {

namespace fs = std::filesystem;

std::expected<std::string, std::string> portalBackendsOnly(const fs::path& folder,
                                                           const std::vector<std::string>& names) {
    const fs::path installed = "/usr/share/xdg-desktop-portal/portals";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
    // The portal may run as the desktop's unprivileged user.
    fs::permissions(folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    for (const auto& name : names) {
        const fs::path to = folder / (name + ".portal");
        if (!fs::copy_file(installed / (name + ".portal"), to, fs::copy_options::overwrite_existing,
                           ec))
            return std::unexpected("the portal backend " + name +
                                   " is not installed: " + ec.message());
        fs::permissions(to,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
    }
    return "XDG_DESKTOP_PORTAL_DIR=" + folder.string();
}

}  // namespace qov::testing
