#pragma once
// The application bundle: the ".app" folder that holds the running program and everything it
// loads. Self-update finds it from the program's path, asks whether this process may replace
// it, and swaps an unpacked release in with one atomic exchange.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/update_archive.h"
#include "base/error.h"

namespace qov::bundle {

// The running program's path.
std::expected<std::filesystem::path, Message> executable();

// The nearest ancestor of the program's path, the path itself first, whose extension is
// exactly "app".
std::expected<std::filesystem::path, Message> find(const std::filesystem::path& executable);

// Success when this process may replace the bundle, else the reason, in the system's words
// where it gave them.
std::expected<void, Message> writable(const std::filesystem::path& bundle);

// Unpacks the package beside the bundle and exchanges the two folders in one step, then removes
// the old one. On any failure the bundle stays as it was and the unpacked copy is removed.
// `program` is the program's path inside the bundle, which the package must hold.
std::expected<void, Message> replace(const std::filesystem::path& bundle,
                                     std::span<const std::uint8_t> package,
                                     std::string_view program,
                                     const updates::ArchiveLimits& limits);

// Removes the staging folders that an update cut short by a crash left beside the bundle.
void remove_leftovers(const std::filesystem::path& bundle);

// Replaces this process with the program at `program` started with `args` (its own name first).
// Given the path found at start, which after a swap names the new release's program, this is
// the relaunch into an update. Returns only when the start failed.
Message relaunch(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qov::bundle
