/*
 * Checks a tar package, plain or gzip-compressed, entry by entry, then writes the content of its
 * single .app folder below a folder that is already open. check_archive reads the whole package
 * once through each_entry. It turns each header into an ArchiveEntry with entry_of, tracks which
 * paths are folders, files or links, and reads and discards each file's data to check sizes. Only
 * at the end does it test all symbolic links together and look for the program. unpack then reads
 * the same bytes a second time and writes the n-th header as the n-th checked entry, so both
 * passes must see the headers in the same order. Every write goes through descriptors opened
 * relative to the target folder with O_NOFOLLOW.
 */
#include "app/update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/private_files.h"

namespace qov::updates {
namespace {

using Kind = ArchiveEntry::Kind;

std::unexpected<ArchiveError> fail(std::string text) {
    return std::unexpected(ArchiveError{std::move(text)});
}

// Turns an errno value into the system's text for it. It is used directly and also as the error
// mapper for open_folder, whose errors are plain ints.
ArchiveError write_error(int error) {
    return ArchiveError{"the update could not be written: " +
                        std::system_category().message(error)};
}

std::unexpected<ArchiveError> system_fail(int error) {
    return std::unexpected(write_error(error));
}

// libarchive leaves its error text unset for some failures.
std::unexpected<ArchiveError> read_fail(archive* a) {
    const char* why = archive_error_string(a);
    return fail(std::string("the package cannot be read: ") +
                (why != nullptr ? why : "unknown error"));
}

// Frees the reader on every way out of each_entry, early returns included.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The path's parts without empty and "." parts; none for an absolute path or a ".." part.
std::optional<std::vector<std::string>> parts_of(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto end = path.find('/');
        auto part = path.substr(0, end);
        // A ".." is refused wherever it appears, even where it would stay inside: "a/../b" gives
        // none, "a//./b/" gives ["a","b"], and "./" gives an empty list.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return parts;
}

// Joins the parts from index `from` onward with '/'. join(parts, 1) drops the leading .app folder
// name and so turns a package path into a bundle path; an empty range gives "".
std::string join(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// As many links as the system follows in one path before it gives up.
constexpr int kMaxHops = 40;

// Where a symbolic link's text leads when read from the folder `from` (parts inside the bundle),
// following the package's other links on the way as the system would, or none when it leaves
// the bundle or loops. Read by its text alone, "r/../.." could stay inside while r links to ".".
std::optional<std::vector<std::string>> resolve(
    std::string_view target, std::vector<std::string> from,
    const std::map<std::string, std::string, std::less<>>& links, int& hops) {
    // An empty or absolute target is refused outright. After that, each part moves `from`, which
    // always holds the folder reached so far.
    if (target.empty() || target.starts_with('/')) return std::nullopt;
    while (!target.empty()) {
        auto end = target.find('/');
        auto part = target.substr(0, end);
        if (part == "..") {
            // A ".." at the bundle folder would leave it. Example: link lib/x with text "../../y"
            // starts at ["lib"]; the first ".." gives [], and the second finds the list empty and
            // refuses.
            if (from.empty()) return std::nullopt;
            from.pop_back();
        } else if (!part.empty() && part != ".") {
            from.emplace_back(part);
            // When the path so far names another link in the package, that link's own text is
            // followed from the folder holding it, and the walk goes on from where it leads.
            // `hops` is shared by reference across the recursion, so a cycle such as a to b and b
            // to a runs past kMaxHops and is refused.
            if (auto link = links.find(join(from)); link != links.end()) {
                if (++hops > kMaxHops) return std::nullopt;
                from.pop_back();
                auto led = resolve(link->second, std::move(from), links, hops);
                if (!led) return std::nullopt;
                from = std::move(*led);
            }
        }
        if (end == std::string_view::npos) break;
        target.remove_prefix(end + 1);
    }
    return from;
}

using Visit = std::function<std::expected<void, ArchiveError>(archive*, archive_entry*)>;

// Opens the package from memory as a tar, gzip-filtered or plain, and calls `visit` on each header
// in order. The reader is left positioned so that visit can read that entry's data; reaching the
// end gives success.
std::expected<void, ArchiveError> each_entry(std::span<const std::uint8_t> package,
                                             const Visit& visit) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (!reader) return fail("the package cannot be read: no memory");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK)
        return read_fail(a);
    while (true) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return read_fail(a);
        QOV_CHECK(visit(a, entry));
    }
}

// Passes each data block of the current entry to `write(offset, bytes)`.
template <class F>
std::expected<std::uint64_t, ArchiveError> each_block(archive* a, F&& write) {
    std::uint64_t count = 0;
    while (true) {
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) return count;
        if (r != ARCHIVE_OK) return read_fail(a);
        // Offsets come from the archive, so blocks may skip over holes; the writer must place each
        // block at its own offset rather than append it.
        QOV_CHECK(write(static_cast<std::uint64_t>(offset),
                        std::span(static_cast<const std::uint8_t*>(buffer), size)));
        count += size;
    }
}

// Opens the folder `parts[0..count)` below `root`, making missing folders when `make` is set;
// never follows a link.
std::expected<Fd, int> open_folder(int root, const std::vector<std::string>& parts,
                                   std::size_t count, bool make) {
    // Works on a duplicate, so the caller's `root` stays open and the returned Fd owns its own
    // descriptor; with `count` 0 the result is just that duplicate.
    Fd current(::dup(root));
    if (!current) return std::unexpected(errno);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing folder is made. EEXIST from mkdirat is accepted and the reopen decides
        // the outcome, so a link or file in the way fails the open with its errno.
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return std::unexpected(errno);
        current = Fd(next);
    }
    return current;
}

std::expected<void, ArchiveError> write_entry(archive* a, int root, const ArchiveEntry& entry) {
    // The dereference relies on check_archive having already refused paths with ".." or a leading
    // '/'. `depth` counts the parent folders: for "a/b/c" it opens a, then a/b, making them if
    // absent, since a deeper entry may come before its folder's own entry.
    auto parts = *parts_of(entry.path);
    const std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
    QOV_TRY_AS(parent, open_folder(root, parts, depth, true), write_error);
    const int dir = parent.get();

    switch (entry.kind) {
        case Kind::Directory: {
            // EEXIST is accepted, so a folder already made as the parent of an earlier entry still
            // gets its mode here. An empty path is the bundle folder itself, which is `root`.
            if (!parts.empty() && ::mkdirat(dir, parts.back().c_str(), 0755) != 0 &&
                errno != EEXIST)
                return system_fail(errno);
            // Mode example: 0555 becomes 0755, and 04777 also becomes 0755, because bits outside
            // 0755 are dropped.
            QOV_TRY_AS(folder,
                       parts.empty() ? open_folder(root, parts, 0, false)
                                     : open_folder(dir, {parts.back()}, 1, false),
                       write_error);
            // The owner keeps the right to change it, so later entries and updates can write.
            if (::fchmod(folder.get(), (entry.mode & 0755) | 0700) != 0) return system_fail(errno);
            return {};
        }
        case Kind::Symlink:
            // The link text is written as the package gives it; links_stay_inside has already
            // checked where it leads. `parts` is not empty here because entry_of refuses an empty
            // path for anything but a folder.
            if (::symlinkat(entry.target.c_str(), dir, parts.back().c_str()) != 0)
                return system_fail(errno);
            return {};
        case Kind::Hardlink: {
            // The target is the bundle path of a regular file listed earlier, as entry_of
            // requires, so it has at least one part and this pass has already written it.
            auto target = *parts_of(entry.target);
            QOV_TRY_AS(from, open_folder(root, target, target.size() - 1, false), write_error);
            if (::linkat(from.get(), target.back().c_str(), dir, parts.back().c_str(), 0) != 0)
                return system_fail(errno);
            return {};
        }
        case Kind::File: {
            // O_EXCL makes a second write to the same path fail instead of overwriting. The file
            // stays owner-only until all its data is in.
            Fd file(::openat(dir, parts.back().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file) return system_fail(errno);
            QOV_CHECK(each_block(
                a,
                [&](std::uint64_t offset,
                    std::span<const std::uint8_t> bytes) -> std::expected<void, ArchiveError> {
                    auto written =
                        private_files::write_all_at(file.get(), bytes, static_cast<off_t>(offset));
                    if (!written) return system_fail(written.error().value());
                    return {};
                }));
            // The truncate sets the length to the header's size, which also covers a trailing hole
            // that no block wrote. Mode example: 0644 stays 0644, 0444 becomes 0644, and 0755
            // stays 0755.
            if (::ftruncate(file.get(), static_cast<off_t>(entry.size)) != 0 ||
                ::fchmod(file.get(), (entry.mode & 0755) | 0600) != 0)
                return system_fail(errno);
            return {};
        }
    }
    return {};
}

// One entry as the package names it: its path inside the .app folder, its kind and, for a link,
// its target; a hard link may name only a file listed before it.
std::expected<ArchiveEntry, ArchiveError> entry_of(archive_entry* e,
                                                   const std::vector<std::string>& parts,
                                                   const std::string& top,
                                                   const std::set<std::string>& files) {
    ArchiveEntry entry;
    // The first part, the .app folder, is dropped, so a header naming just that folder gives the
    // empty path.
    entry.path = join(parts, 1);
    entry.mode = static_cast<unsigned>(archive_entry_perm(e));
    // A hard link's target must be a regular file of the same .app folder that was seen earlier.
    // Example: "X.app/bin/tool" passes as "bin/tool" once that file has come before; "X.app" alone
    // (one part) or a file listed later is refused.
    if (const char* link = archive_entry_hardlink(e)) {
        entry.kind = Kind::Hardlink;
        auto target = parts_of(link);
        if (!target || target->size() < 2 || target->front() != top ||
            !files.contains(join(*target, 1)))
            return fail("the package holds a link that points outside the bundle");
        entry.target = join(*target, 1);
    } else {
        switch (archive_entry_filetype(e)) {
            case AE_IFDIR:
                entry.kind = Kind::Directory;
                break;
            case AE_IFREG:
                entry.kind = Kind::File;
                break;
            case AE_IFLNK: {
                entry.kind = Kind::Symlink;
                const char* target = archive_entry_symlink(e);
                if (target == nullptr)
                    return fail("the package holds a link that points outside the bundle");
                entry.target = target;
                break;
            }
            default:
                return fail("the package holds a device, fifo or socket");
        }
    }
    // Only a folder may have the empty path, which is the .app folder itself.
    if (entry.path.empty() && entry.kind != Kind::Directory)
        return fail("the package's entries are not inside one .app folder");
    return entry;
}

// Each symbolic link resolves inside the bundle, through the links it meets on the way.
std::expected<void, ArchiveError> links_stay_inside(const std::vector<ArchiveEntry>& entries) {
    // All links are collected before any is followed, because resolve must see every link to
    // handle paths that pass through later ones. Each link starts from the folder that holds it.
    std::map<std::string, std::string, std::less<>> links;
    for (const auto& entry : entries)
        if (entry.kind == Kind::Symlink) links.emplace(entry.path, entry.target);
    for (const auto& [path, target] : links) {
        auto from = *parts_of(path);
        from.pop_back();
        int hops = 0;
        if (!resolve(target, std::move(from), links, hops))
            return fail("the package holds a link that points outside the bundle");
    }
    return {};
}

}  // namespace

std::expected<std::vector<ArchiveEntry>, ArchiveError> check_archive(
    std::span<const std::uint8_t> package, std::string_view program, const ArchiveLimits& limits) {
    std::vector<ArchiveEntry> entries;
    std::string top;
    std::set<std::string> folders;      // named or implied by a deeper path
    std::set<std::string> named;        // every path an entry names
    std::set<std::string> not_folders;  // files and links, which nothing may lie inside
    std::set<std::string> files;        // regular files, which hard links may name
    std::uint64_t total = 0;

    auto checked =
        each_entry(package, [&](archive* a, archive_entry* e) -> std::expected<void, ArchiveError> {
            // The count is checked before each new entry, so exactly max_entries entries pass and
            // one more is refused.
            if (entries.size() >= limits.max_entries)
                return fail("the package holds too many entries");
            const char* name = archive_entry_pathname(e);
            if (name == nullptr) return fail("the package holds an entry without a readable name");
            if (std::string_view(name).starts_with('/'))
                return fail("the package holds an absolute path");
            auto parts = parts_of(name);
            if (!parts) return fail("the package holds a path with \"..\"");
            if (parts->empty()) return fail("the package holds an entry without a name");
            // The first part must end in ".app" and be longer than that suffix. The first entry
            // sets `top`, and every later entry must share it.
            if (!parts->front().ends_with(".app") || parts->front() == ".app")
                return fail("the package's entries are not inside one .app folder");
            if (top.empty()) top = parts->front();
            if (parts->front() != top) return fail("the package holds more than one .app folder");

            QOV_TRY(entry, entry_of(e, *parts, top, files));

            // Nothing may be written through a file or a link, nor named twice.
            for (std::size_t i = 1; i + 1 < parts->size(); ++i) {
                // For "X.app/a/b/c", i runs over 1 and 2 and records "a" and "a/b" as folders. A
                // file "a" listed before is caught here; one listed after is caught by the check
                // below.
                auto folder = join(std::vector(parts->begin(), parts->begin() + i + 1), 1);
                if (not_folders.contains(folder))
                    return fail("the package holds a path inside a file or link");
                folders.insert(folder);
            }
            // A non-folder may not take a path that a deeper entry already used as a folder, while
            // a folder entry may follow the deeper paths that implied it.
            if (named.contains(entry.path) ||
                (entry.kind != Kind::Directory && folders.contains(entry.path)))
                return fail("the package names one path twice");
            named.insert(entry.path);
            if (entry.kind == Kind::Directory) {
                folders.insert(entry.path);
            } else {
                not_folders.insert(entry.path);
            }

            if (entry.kind == Kind::File) {
                // The size comes from the header and is checked before reading. The data is then
                // read and discarded, so a damaged body is refused before unpack writes anything.
                if (archive_entry_size(e) < 0 ||
                    static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_entry)
                    return fail("the package holds a file over the size limit");
                QOV_CHECK(each_block(a, [](std::uint64_t, std::span<const std::uint8_t>) {
                    return std::expected<void, ArchiveError>{};
                }));
                entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
                // The check fires as soon as the running total passes the limit. With the
                // defaults, two files of 1 GiB each are exactly at the 2 GiB limit and pass.
                total += entry.size;
                if (total > limits.max_total) return fail("the package is over the size limit");
                files.insert(entry.path);
            }
            entries.push_back(std::move(entry));
            return {};
        });
    if (!checked) return std::unexpected(checked.error());
    if (top.empty()) return fail("the package is empty");
    // Only once every link is known: a later one can change where an earlier one leads.
    QOV_CHECK(links_stay_inside(entries));
    // The program must be a regular file with the owner's execute bit (0100) set; a link to it
    // does not count.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const ArchiveEntry& e) {
        return e.path == program && e.kind == Kind::File && (e.mode & 0100) != 0;
    });
    if (found == entries.end())
        return fail("the package holds no program at " + std::string(program));
    return entries;
}

std::expected<void, ArchiveError> unpack(std::span<const std::uint8_t> package,
                                         const std::filesystem::path& into,
                                         std::string_view program, const ArchiveLimits& limits) {
    QOV_TRY(entries, check_archive(package, program, limits));
    // `into` must be a folder and not a link. The package is then read a second time, and each
    // header is written as the checked entry at the same index; this holds because check_archive
    // records exactly one entry per header of these same bytes.
    Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return system_fail(errno);
    std::size_t next = 0;
    return each_entry(package, [&](archive* a, archive_entry*) {
        return write_entry(a, root.get(), entries[next++]);
    });
}

}  // namespace qov::updates
