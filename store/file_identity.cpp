// A file's identity (device, inode and birth time), which follows it across a rename, and the
// recordings folder listed with each file's identity.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <memory>
#include <system_error>

#include "base/fd.h"
#include "base/parallel.h"
#include "store/recording_store.h"

namespace qov {
namespace recording_store {

namespace {
std::string identity_text(const struct statx& stx) {
    const auto device = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    // Written in place: every listing identifies thousands of files.
    char text[96];
    char* const end = text + sizeof text;
    // Each number is bounded to leave room for the separator after it (the buffer holds the
    // longest text anyway), so the optimiser sees no write past the end.
    char* at = std::to_chars(text, end - 1, device).ptr;
    *at++ = ':';
    at = std::to_chars(at, end - 1, stx.stx_ino).ptr;
    *at++ = ':';
    if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0) {
        // Seconds and nine digits of nanoseconds: the exact product without overflow.
        const std::uint32_t nanos = stx.stx_btime.tv_nsec;
        if (stx.stx_btime.tv_sec != 0) at = std::to_chars(at, end, stx.stx_btime.tv_sec).ptr;
        if (stx.stx_btime.tv_sec == 0 || nanos >= 1'000'000'000) {
            at = std::to_chars(at, end, nanos).ptr;
        } else {
            std::uint32_t rest = nanos;
            for (int digit = 8; digit >= 0; --digit, rest /= 10)
                at[digit] = static_cast<char>('0' + rest % 10);
            at += 9;
        }
    }
    return std::string(text, at);
}

std::expected<IdentifiedFile, recordings::IoError> identified(std::filesystem::path path,
                                                              const struct statx& stx) {
    const struct timespec mtime { stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec };
    auto modified = recordings::file_time(mtime);
    if (!modified) return std::unexpected(recordings::IoError{"modification time is out of range"});
    return IdentifiedFile{identity_text(stx), DiskFile{std::move(path), stx.stx_size, *modified}};
}

// The file's metadata with its birth time; none when it does not exist. Follows links.
std::expected<std::optional<struct statx>, recordings::IoError> look_at(
    const std::filesystem::path& path) {
    // A NUL byte would cut the path short and name another file; no file has such a name.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    return stx;
}
}  // namespace

std::expected<std::optional<std::string>, recordings::IoError> file_identity(
    const std::filesystem::path& path) {
    auto stx = look_at(path);
    if (!stx) return std::unexpected(stx.error());
    if (!*stx) return std::nullopt;
    return identity_text(**stx);
}

std::expected<std::optional<IdentifiedFile>, recordings::IoError> identified_file(
    const std::filesystem::path& path) {
    auto stx = look_at(path);
    if (!stx) return std::unexpected(stx.error());
    if (!*stx) return std::nullopt;
    return identified(path, **stx);
}

std::expected<std::vector<IdentifiedFile>, recordings::IoError> identified_files(
    const std::filesystem::path& folder) {
    std::vector<IdentifiedFile> out;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return out;
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    // Entries are looked at relative to the open folder: one short lookup each, and the folder
    // stays the one opened even if its path is replaced meanwhile.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.get()), ::closedir);
    if (!listing)
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    const int fd = dir.release();
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
            break;
        }
        if (recordings::recording_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    // Thousands of looks wait on the kernel one after another; a few threads share them out.
    std::vector<std::expected<std::optional<IdentifiedFile>, recordings::IoError>> looks(
        names.size());
    parallel_for(names.size(), [&](std::size_t i) {
        struct statx stx {};
        if (::statx(fd, names[i].c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            // Gone since the folder was listed: nothing to catalogue, and no reason to fail.
            if (errno != ENOENT)
                looks[i] =
                    std::unexpected(recordings::IoError{std::generic_category().message(errno)});
            return;
        }
        if (!S_ISREG(stx.stx_mode)) return;
        auto file = identified(folder / names[i], stx);
        if (!file) {
            looks[i] = std::unexpected(file.error());
            return;
        }
        looks[i] = std::move(*file);
    });
    out.reserve(looks.size());
    for (auto& look : looks) {
        if (!look) return std::unexpected(look.error());
        if (*look) out.push_back(std::move(**look));
    }
    return out;
}

std::expected<std::string, recordings::IoError> file_identity(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0) {
        return std::unexpected(recordings::IoError{std::generic_category().message(errno)});
    }
    return identity_text(stx);
}

}  // namespace recording_store
}  // namespace qov
