#pragma once
// Handing links, files and folders to the desktop's applications through GIO, which starts the
// handler and returns without waiting for it: a browser started for a link may run for as long
// as the user keeps it open. Revealing asks the file manager to show a file selected.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QovmarkMac/host/desktop.h"

namespace QovmarkMac::host {

// The URI of `target`: a URL as it is, a path (made absolute) as a file URI.
std::string uriOf(const std::string& target);

// Starts the default application for `target` (a URL or a path); `handler`, a command line, in
// its place when given. A web address GIO has no handler for goes to the desktop's browser
// (openInDesktopBrowser). Fails only when nothing could be started, saying why.
std::expected<void, std::string> openWithDefault(const std::string& target,
                                                 const std::optional<std::string>& handler);

// The browser the desktop names where GIO knows none: the desktop entry `xdg-settings` gives
// as the default web browser, else each command of $BROWSER in turn. Fails saying what to set.
std::expected<void, std::string> openInDesktopBrowser(const std::string& uri);

// The commands of a $BROWSER value for `uri`: separated by colons, each split as the shell
// would, "%s" standing for the address (given last when absent).
std::vector<std::vector<std::string>> browserCommands(std::string_view browserVariable,
                                                      const std::string& uri);

// Asks the file manager on the session bus (org.freedesktop.FileManager1) to show `file`
// selected; `busAddress` empty: this process's session bus. Fails when none answers.
std::expected<void, std::string> showItemInFileManager(const std::filesystem::path& file,
                                                       const std::string& busAddress);

// The two above as the bridge takes them.
class GioDesktop final : public Desktop {
  public:
    explicit GioDesktop(std::optional<std::string> handler = std::nullopt,
                        std::string fileManagerBus = {})
        : handler_(std::move(handler)), fileManagerBus_(std::move(fileManagerBus)) {}
    std::expected<void, std::string> open(const std::string& target) override {
        return openWithDefault(target, handler_);
    }
    std::expected<void, std::string> showItem(const std::filesystem::path& file) override {
        return showItemInFileManager(file, fileManagerBus_);
    }

  private:
    std::optional<std::string> handler_;
    std::string fileManagerBus_;
};

}  // namespace QovmarkMac::host
