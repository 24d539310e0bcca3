/*
 * Makes files and folders readable only by their owner whatever the umask, and reads and writes
 * descriptors whole. open_new makes the file with O_EXCL and forces mode 0600, create_new closes
 * what it made, create accepts a file already there, and open repeats create-then-open until the
 * file holds still. write_file_atomically fills a temporary and hands it to replace, which syncs
 * it, renames it over the destination and syncs the folder through sync_path. The read and write
 * loops retry after EINTR, and a write of zero bytes is the error EIO rather than a loop without
 * end.
 */
#include "base/private_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fd.h"

namespace qov::private_files {
namespace {

// Reads errno at once, so a caller must call it before anything else that may change errno, as
// open_new does by taking it before close.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Another process may remove the file between the two opens; a few rounds settle it.
constexpr int kAttempts = 8;

}  // namespace

std::expected<void, std::error_code> create(const std::filesystem::path& file) {
    auto made = create_new(file);
    // An existing path is success whatever it is, a file, a folder or a link, and its mode is left
    // alone.
    if (!made && made.error() == std::errc::file_exists) return {};
    return made;
}

std::expected<void, std::error_code> create_new(const std::filesystem::path& file) {
    // Only whether the file could be made matters here, so the descriptor is closed straight away.
    auto fd = open_new(file);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

std::expected<int, std::error_code> open_new(const std::filesystem::path& file) {
    // The loop only repeats an open interrupted by a signal; every other outcome returns in the
    // first round.
    while (true) {
        // O_EXCL: a file that is already there, whatever it is, keeps its mode.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // The mode given to open is cut by the umask, so it is checked and set again: with umask
        // 0277 the file comes out 0400 and fchmod raises it to 0600, while a file already at 0600
        // skips the call.
        struct stat st {};
        // The umask may have taken the owner's bits away too.
        const bool ok =
            ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
        // Taken before close, which could overwrite errno; when ok is true the value is never
        // used.
        const auto error = last_error();
        if (!ok) {
            ::close(fd);
            return std::unexpected(error);
        }
        return fd;
    }
}

// Each round makes sure the file exists with mode 0600, then opens it without O_CREAT or O_EXCL,
// so the caller's flags can never create it under the umask. If another process removes it in
// between, open fails with ENOENT and the round repeats; after kAttempts (8) rounds the answer is
// ENOENT.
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
    // Builds the path one part at a time: for "/a/b", made is "/", then "/a", then "/a/b", and "/"
    // simply fails with EEXIST and passes the folder check.
    for (const auto& part : folder) {
        if (part.empty()) continue;  // after a trailing separator
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            // mkdir's mode is cut by the umask as well, so a folder made here is set to 0700
            // explicitly.
            if (::chmod(made.c_str(), 0700) != 0) return std::unexpected(last_error());
            continue;
        }
        if (errno != EEXIST) return std::unexpected(last_error());
        // stat follows links, so a link that points to a folder passes as a folder and its mode is
        // not checked.
        struct stat st {};
        if (::stat(made.c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

namespace {

// Opens the path read-only, which fsync accepts for files and folders alike, and syncs it; a
// failed open and a failed fsync both answer errno.
std::expected<void, std::error_code> sync_path(const std::filesystem::path& path, int flags) {
    const Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, std::error_code> replace(const std::filesystem::path& temporary,
                                             const std::filesystem::path& destination) {
    // The data must be on disk before the rename makes it visible, otherwise a crash could leave
    // the new name on an empty or partial file.
    if (auto synced = sync_path(temporary, O_RDONLY); !synced) return synced;
    if (::rename(temporary.c_str(), destination.c_str()) != 0) return std::unexpected(last_error());
    // A bare file name has an empty parent, which sync_folder treats as the working folder.
    return sync_folder(destination.parent_path());
}

std::expected<void, std::error_code> sync_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes a link the error ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // FIFO.
    return sync_path(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
    return sync_path(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& file,
                                                           std::string_view bytes, mode_t mode,
                                                           const std::filesystem::path& temporary) {
    std::string written_to = temporary.string();
    Fd fd;
    // The temporary is in the destination's folder in either case, so the rename done by replace
    // never crosses file systems.
    if (temporary.empty()) {
        // Hidden and unique, in the same folder, so that the rename stays on one file system.
        // Built by appending: GCC 12 takes `"." + string` for an overlapping copy when it
        // optimises.
        std::string name = ".";
        name += file.filename().string();
        // mkostemp swaps the six X characters in place for a unique suffix and creates the file,
        // which is why the writable buffer of written_to is passed.
        name += ".XXXXXX";
        written_to = (file.parent_path() / name).string();
        fd = Fd(::mkostemp(written_to.data(), O_CLOEXEC));
    } else {
        // O_EXCL and O_NOFOLLOW make a leftover file or a link at the given name an error instead
        // of something written through.
        fd = Fd(
            ::open(written_to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    // Not made, so not ours to remove.
    if (!fd) return std::unexpected(last_error());
    auto written = write_all(fd.get(), bytes);
    // The mode is set after writing, so it is exactly `mode` whatever the umask: 0644 requested
    // under umask 077 stays 0644.
    if (written && ::fchmod(fd.get(), mode) != 0) written = std::unexpected(last_error());
    // The error from close is kept only when nothing failed earlier, so the first failure is what
    // the caller sees.
    if (::close(fd.release()) != 0 && written) written = std::unexpected(last_error());
    if (written) written = replace(written_to, file);
    // Any failure after the temporary was made removes it, so a failed write leaves no hidden file
    // beside the destination.
    if (!written) ::unlink(written_to.c_str());
    return written;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    // send() keeps a closed peer from raising SIGPIPE; anything but a socket takes write().
    bool socket = true;
    while (!bytes.empty()) {
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
        if (socket && n < 0 && errno == ENOTSOCK) socket = false;
        // In the round that found ENOTSOCK, write runs at once, so no bytes are skipped.
        if (!socket) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        // A short write moves the view forward: 10000 bytes taken 4096 at a time leave 5904 for
        // the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_all(fd,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// pwrite leaves the descriptor's position alone; offset advances by each count written, so a short
// write continues right where it stopped.
std::expected<void, std::error_code> write_all_at(int fd, std::span<const std::uint8_t> bytes,
                                                  off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
    std::string text;
    // Appends 4096-byte chunks until read answers 0; any error drops the text read so far.
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& file,
                                                            std::size_t max_bytes) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    struct stat st {};
    // fstat looks at the opened descriptor, not the path, so the checks apply to exactly the file
    // that will be read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large);
    // It may grow while it is read.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::unexpected(too_large);
    // A file that shrank after fstat comes back shorter, with no padding.
    text.resize(got);
    return text;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file) {
    // Unlike read_small_file, this follows links, may wait, and has no size limit.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return read_all(fd.get());
}

}  // namespace qov::private_files
