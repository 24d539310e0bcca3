#pragma once
// Files and folders that only their owner may read, whatever the umask: the database, its
// journal files and the event log hold meeting titles, attendees' addresses and transcripts.
// Also the one way to read and write a descriptor whole, across interruptions by signals.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qov::private_files {

// Creates the file, empty, with mode 0600 unless it exists; an existing file is not touched.
std::expected<void, std::error_code> create(const std::filesystem::path& file);
// The same, but a file already there is the error EEXIST.
std::expected<void, std::error_code> create_new(const std::filesystem::path& file);
// The same, answering the new file open for reading and writing; the caller closes it. A link
// at the path is never followed: it is there, so the file is not made.
std::expected<int, std::error_code> open_new(const std::filesystem::path& file);

// Opens the file with `flags` (O_WRONLY | O_APPEND, ...), made as `create` makes it when it does
// not exist. The caller closes the descriptor.
std::expected<int, std::error_code> open(const std::filesystem::path& file, int flags);

// Creates the folder and its missing parents with mode 0700; existing folders keep theirs.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder);

// The one way a finished file takes its place: `temporary` (in the destination's folder) is synced,
// renamed over `destination`, and the folder synced, so that after a crash the destination is
// the old file or the whole new one.
std::expected<void, std::error_code> replace(const std::filesystem::path& temporary,
                                             const std::filesystem::path& destination);

// Makes what was written to `file` outlive a crash; a symbolic link is not followed.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& file);

// Makes a rename or removal in `folder` outlive a crash.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Writes `bytes` to a new temporary file beside `file` with `mode` (whatever the umask), then
// puts it in place with `replace`; on failure nothing is left but the file as it was. The
// temporary has a new hidden name unless `temporary` names it (in `file`'s folder): a named one
// must not exist yet, so that a caller keeping a fixed name clears a crash's leftover first.
std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600,
    const std::filesystem::path& temporary = {});

// Writes all of `bytes`, going on after an interruption. A socket is written without SIGPIPE: a
// peer that went away is the error EPIPE.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
// The same at `offset`, leaving the descriptor's position where it was.
std::expected<void, std::error_code> write_all_at(int fd, std::span<const std::uint8_t> bytes,
                                                  off_t offset);

// Reads to the end, going on after an interruption.
std::expected<std::string, std::error_code> read_all(int fd);
// A small file of the program's own, read without following a link and without waiting: a
// link is the error ELOOP, anything but a regular file EINVAL, one of more than `max_bytes`
// EFBIG.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& file,
                                                            std::size_t max_bytes);
// The whole file; a missing one is the error ENOENT.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

}  // namespace qov::private_files
