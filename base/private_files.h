#pragma once
// Files and folders that only their owner may read, whatever the umask: the database, its
// journal files and the event log hold meeting titles, attendees' addresses and transcripts.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qov::private_files {

// Creates the file, empty, with mode 0600 unless it exists; an existing file is not touched.
std::expected<void, std::error_code> create(const std::filesystem::path& file);

// Opens the file with `flags` (O_WRONLY | O_APPEND, ...), made as `create` makes it when it does
// not exist. The caller closes the descriptor.
std::expected<int, std::error_code> open(const std::filesystem::path& file, int flags);

// Replaces the file's content with `bytes` whole or not at all: a 0600 file beside it, synced,
// renamed over it, and the folder synced.
std::expected<void, std::error_code> replace(const std::filesystem::path& file,
                                             std::string_view bytes);

// Creates the folder and its missing parents with mode 0700; existing folders keep theirs.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder);

}  // namespace qov::private_files
