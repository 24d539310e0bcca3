#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    while (true) {
        // O_EXCL: a file that is already there, whatever it is, keeps its mode.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EEXIST) return {};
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

std::expected<void, std::error_code> replace(const std::filesystem::path& file,
                                             std::string_view bytes) {
    std::string temporary =
        (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600 whatever the umask
    if (fd < 0) return std::unexpected(last_error());
    std::error_code error;
    while (!error && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        else
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = last_error();
    if (error) {
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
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

}  // namespace qov::private_files
