#pragma once
// Handing links, files and folders to the desktop's applications through GIO, which starts the
// handler and returns without waiting for it: a browser started for a link may run for as long
// as the user keeps it open. Revealing asks the file manager to show a file selected.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace QovmarkMac::host {

// The URI of `target`: a URL as it is, a path (made absolute) as a file URI.
std::string uriOf(const std::string& target);

// Starts the default application for `target` (a URL or a path); `handler`, a command line, in
// its place when given. Fails only when nothing could be started, with GIO's text.
std::expected<void, std::string> openWithDefault(const std::string& target,
                                                 const std::optional<std::string>& handler);

// Asks the file manager on the session bus (org.freedesktop.FileManager1) to show `file`
// selected; `busAddress` empty: this process's session bus. Fails when none answers.
std::expected<void, std::string> showItemInFileManager(const std::filesystem::path& file,
                                                       const std::string& busAddress);

}  // namespace QovmarkMac::host
