#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qov::private_files {
namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Another process may remove the file between the two opens; a few rounds settle it.
constexpr int kAttempts = 8;

}  // namespace

std::expected<void, std::error_code> create(const std::filesystem::path& file) {
    auto made = create_new(file);
    if (!made && made.error() == std::errc::file_exists) return {};
    return made;
}

std::expected<void, std::error_code> create_new(const std::filesystem::path& file) {
    while (true) {
        // O_EXCL: a file that is already there, whatever it is, keeps its mode.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        struct stat st {};
        // The umask may have taken the owner's bits away too.
        const bool ok =
            ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
        const auto error = last_error();
        ::close(fd);
        if (!ok) return std::unexpected(error);
        return {};
    }
}

std::expected<int, std::error_code> open(const std::filesystem::path& file, int flags) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (auto made = create(file); !made) return std::unexpected(made.error());
        const int fd = ::open(file.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENOENT && errno != EINTR) return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    for (const auto& part : folder) {
        if (part.empty()) continue;  // after a trailing separator
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            if (::chmod(made.c_str(), 0700) != 0) return std::unexpected(last_error());
            continue;
        }
        if (errno != EEXIST) return std::unexpected(last_error());
        struct stat st {};
        if (::stat(made.c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

namespace {

std::expected<void, std::error_code> sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const bool ok = ::fsync(fd) == 0;
    const auto error = last_error();
    ::close(fd);
    if (!ok) return std::unexpected(error);
    return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> replace(const std::filesystem::path& temporary,
                                             const std::filesystem::path& destination) {
    if (auto synced = sync_path(temporary, O_RDONLY); !synced) return synced;
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return std::unexpected(last_error());
    const auto folder = destination.parent_path();
    return sync_path(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& file,
                                                           std::string_view bytes, mode_t mode) {
    // Hidden and unique, in the same folder, so that the rename stays on one file system. Built
    // by appending: GCC 12 takes `"." + string` for an overlapping copy when it optimises.
    std::string name = ".";
    name += file.filename().string();
    name += ".XXXXXX";
    std::string temporary = (file.parent_path() / name).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    auto written = write_all(fd, bytes);
    if (written && ::fchmod(fd, mode) != 0) written = std::unexpected(last_error());
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (written) written = replace(temporary, file);
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace qov::private_files
