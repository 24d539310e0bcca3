#pragma once
// The update package: a tar archive (optionally gzip-compressed) holding one ".app" folder. Every
// entry is checked before anything is written; unpacking then writes the folder's content into
// an empty folder without following any link on the way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov::updates {

struct ArchiveError {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const ArchiveError&) const = default;
};

struct ArchiveLimits {
    std::uint64_t max_entry = std::uint64_t{1} << 30;  // bytes of one file
    std::uint64_t max_total = std::uint64_t{2} << 30;  // bytes of all files together
    std::size_t max_entries = 100000;
};

struct ArchiveEntry {
    enum class Kind { Directory, File, Symlink, Hardlink };
    std::string path;  // inside the bundle, "" for the bundle folder itself
    Kind kind = Kind::File;
    std::uint64_t size = 0;
    unsigned mode = 0;
    std::string target;  // of a link: a symbolic link's text, a hard link's path in the bundle
};

// Reads the whole package and checks every entry: no absolute paths, no "..", no link out of the
// bundle, no device, fifo or socket, no path given twice, sizes within the limits, and the
// program at `program` (a path inside the bundle) a regular file.
std::expected<std::vector<ArchiveEntry>, ArchiveError> check_archive(
    std::span<const std::uint8_t> package, std::string_view program, const ArchiveLimits& limits);

// Checks the package, then writes the bundle's content into the empty folder `into`.
std::expected<void, ArchiveError> unpack(std::span<const std::uint8_t> package,
                                         const std::filesystem::path& into,
                                         std::string_view program, const ArchiveLimits& limits);

}  // namespace qov::updates
