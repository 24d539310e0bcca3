#include "testing/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace qov::testing {
namespace {

la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    bytes->insert(bytes->end(), data, data + length);
    return static_cast<la_ssize_t>(length);
}

unsigned type_of(PackageEntry::Kind kind) {
    using K = PackageEntry::Kind;
    switch (kind) {
        case K::File:
            return AE_IFREG;
        case K::Directory:
            return AE_IFDIR;
        case K::Symlink:
            return AE_IFLNK;
        case K::Hardlink:
            return AE_IFREG;
        case K::CharDevice:
            return AE_IFCHR;
        case K::BlockDevice:
            return AE_IFBLK;
        case K::Fifo:
            return AE_IFIFO;
        case K::Socket:
            return AE_IFSOCK;
    }
    return AE_IFREG;
}

// libarchive leaves its error text unset for some failures.
[[noreturn]] void throw_error(archive* a) {
    const char* why = archive_error_string(a);
    throw std::runtime_error(why != nullptr ? why : "libarchive failed");
}

}  // namespace

std::vector<std::uint8_t> tar_package(const std::vector<PackageEntry>& entries, bool gzip) {
    std::vector<std::uint8_t> out;
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive* a = writer.get();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
        throw_error(a);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_filetype(entry.get(), type_of(e.kind));
        archive_entry_set_perm(entry.get(), e.mode);
        if (e.kind == PackageEntry::Kind::Symlink)
            archive_entry_set_symlink(entry.get(), e.target.c_str());
        if (e.kind == PackageEntry::Kind::Hardlink)
            archive_entry_set_hardlink(entry.get(), e.target.c_str());
        if (e.kind == PackageEntry::Kind::CharDevice || e.kind == PackageEntry::Kind::BlockDevice)
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
        const bool data = e.kind == PackageEntry::Kind::File;
        archive_entry_set_size(entry.get(), data ? static_cast<la_int64_t>(e.content.size()) : 0);
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
            throw_error(a);
        if (data && !e.content.empty() &&
            archive_write_data(a, e.content.data(), e.content.size()) < 0)
            throw_error(a);
    }
    if (archive_write_close(a) != ARCHIVE_OK) throw_error(a);
    return out;
}

std::vector<PackageEntry> release_bundle(const std::string& version) {
    using K = PackageEntry::Kind;
    return {
        {"Qovmark.app/", K::Directory, "", "", 0755},
        {"Qovmark.app/bin/", K::Directory, "", "", 0755},
        {"Qovmark.app/bin/qovmark", K::File, "#!/bin/sh\necho " + version + "\n", "", 0755},
        {"Qovmark.app/lib/", K::Directory, "", "", 0755},
        {"Qovmark.app/lib/libqov.so.1", K::File, "library " + version, "", 0644},
        {"Qovmark.app/lib/libqov.so", K::Symlink, "", "libqov.so.1", 0777},
        {"Qovmark.app/share/version", K::Hardlink, "", "Qovmark.app/lib/libqov.so.1", 0644},
    };
}

}  // namespace qov::testing
