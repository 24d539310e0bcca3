// Update packages: what unpacking writes, and the entries it refuses before writing anything.
#include "app/update/update_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "testing/update_package.h"

namespace fs = std::filesystem;
namespace up = qov::updates;
using qov::testing::PackageEntry;
using K = PackageEntry::Kind;

namespace {

constexpr std::string_view kProgram = "bin/qovmark";

// Uses lstat so that a link's own mode is read rather than its target's, and masks with 07777 to
// keep the permission bits together with the set-id and sticky bits.
unsigned entry_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each bundle is unpacked from both a gzipped and a plain tar. Entries under "Qovmark.app/" land
// directly under the target folder. The extra helper asks for mode 04777 and must come out as
// 0755.
TEST(UpdateArchive, UnpacksTheBundlesContentWithItsLinksAndSafeModes) {
    auto entries = qov::testing::release_bundle("0.2.0");
    entries.push_back({"Qovmark.app/bin/helper", K::File, "x", "", 04777});
    for (bool gzip : {true, false}) {
        qov::testing::TempDir into;
        auto done = up::unpack(qov::testing::tar_package(entries, gzip), into.path, kProgram, {});
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(qov::testing::read_file(into.path / "bin/qovmark"), "#!/bin/sh\necho 0.2.0\n");
        EXPECT_EQ(entry_mode(into.path / "bin/qovmark"), 0755u);
        EXPECT_EQ(entry_mode(into.path / "lib/libqov.so.1"), 0644u);
        // No set-user-id bit and no write access for others come out of a package.
        EXPECT_EQ(entry_mode(into.path / "bin/helper"), 0755u);
        // The symlink keeps its relative target, and the hard link share/version ends up as the
        // same file as lib/libqov.so.1.
        EXPECT_EQ(fs::read_symlink(into.path / "lib/libqov.so"), "libqov.so.1");
        EXPECT_TRUE(fs::equivalent(into.path / "share/version", into.path / "lib/libqov.so.1"));
        EXPECT_EQ(qov::testing::read_file(into.path / "lib/libqov.so"), "library 0.2.0");
    }
}

// Each row appends one bad entry after a valid bundle and expects the exact refusal text and an
// empty target folder. "Qovmark.app/bin" as a file gets the duplicate-path text because the bundle
// already has bin as a folder. A hard link to "Other.app/x" counts as outside the bundle.
TEST(UpdateArchive, RefusesEveryUnsafeEntryBeforeWritingAnything) {
    struct Row {
        const char* why;
        PackageEntry entry;
        std::string expected;
    };
    const std::string outside = "the package holds a link that points outside the bundle";
    const std::string device = "the package holds a device, fifo or socket";
    const Row rows[] = {
        {"absolute path",
         {"/Qovmark.app/bin/x", K::File, "x"},
         "the package holds an absolute path"},
        {"dot-dot", {"Qovmark.app/../evil", K::File, "x"}, "the package holds a path with \"..\""},
        {"dot-dot deeper",
         {"Qovmark.app/lib/../../evil", K::File, "x"},
         "the package holds a path with \"..\""},
        {"absolute link", {"Qovmark.app/lib/etc", K::Symlink, "", "/etc"}, outside},
        {"link climbing out", {"Qovmark.app/lib/up", K::Symlink, "", "../../elsewhere"}, outside},
        {"hard link out", {"Qovmark.app/lib/pw", K::Hardlink, "", "/etc/passwd"}, outside},
        {"hard link to another bundle",
         {"Qovmark.app/lib/pw", K::Hardlink, "", "Other.app/x"},
         outside},
        {"character device", {"Qovmark.app/dev/null", K::CharDevice}, device},
        {"block device", {"Qovmark.app/dev/sda", K::BlockDevice}, device},
        {"fifo", {"Qovmark.app/run/pipe", K::Fifo}, device},
        {"entry outside the .app folder",
         {"README", K::File, "x"},
         "the package's entries are not inside one .app folder"},
        {"second bundle",
         {"Other.app/bin/x", K::File, "x"},
         "the package holds more than one .app folder"},
        {"path given twice",
         {"Qovmark.app/bin/qovmark", K::File, "again", "", 0755},
         "the package names one path twice"},
        {"file through a link",
         {"Qovmark.app/lib/libqov.so/x", K::File, "x"},
         "the package holds a path inside a file or link"},
        {"file where a folder is",
         {"Qovmark.app/bin", K::File, "x"},
         "the package names one path twice"},
        {"file over the size limit",
         {"Qovmark.app/big", K::File, std::string(2000, 'b')},
         "the package holds a file over the size limit"},
    };
    up::ArchiveLimits limits;
    // With a 1000-byte limit per entry, the 2000-byte row is refused; the other rows keep their
    // sizes under it.
    limits.max_entry = 1000;
    for (const auto& row : rows) {
        auto entries = qov::testing::release_bundle("0.2.0");
        // Last, so that everything before it would have been written by a careless reader.
        entries.push_back(row.entry);
        qov::testing::TempDir into;
        auto done = up::unpack(qov::testing::tar_package(entries), into.path, kProgram, limits);
        ASSERT_FALSE(done) << row.why;
        EXPECT_EQ(done.error().display(), row.expected) << row.why;
        EXPECT_TRUE(into.names().empty()) << row.why;
    }
}

// Link targets are resolved through the package's own links before being checked.
TEST(UpdateArchive, ALinkIsFollowedThroughThePackagesOtherLinks) {
    struct Row {
        const char* why;
        std::vector<PackageEntry> links;
        bool inside;
    };
    // In the first row, "r" points to the bundle root, so bin/lib resolves through r/r to
    // Qovmark.app/lib, and bin/x reaches libqov.so.1 through bin/lib. In the second, six r's still
    // resolve to the root, so the six ".." that follow climb out of it. In the next two, s
    // resolves to the bundle root, so s/../f leaves it whichever link is named first. A loop never
    // resolves and is refused.
    const Row rows[] = {
        {"a chain that stays inside",
         {{"Qovmark.app/r", K::Symlink, "", "."},
          {"Qovmark.app/bin/lib", K::Symlink, "", "../r/r/lib"},
          {"Qovmark.app/bin/x", K::Symlink, "", "lib/libqov.so.1"}},
         true},
        {"dot-dots counted through a link to the bundle",
         {{"Qovmark.app/r", K::Symlink, "", "."},
          {"Qovmark.app/x", K::Symlink, "", "r/r/r/r/r/r/../../../../../../etc/passwd"}},
         false},
        {"a link to its parent named before it",
         {{"Qovmark.app/d/t", K::Symlink, "", "s/../f"}, {"Qovmark.app/d/s", K::Symlink, "", ".."}},
         false},
        {"a link to its parent named after it",
         {{"Qovmark.app/d/s", K::Symlink, "", ".."}, {"Qovmark.app/d/t", K::Symlink, "", "s/../f"}},
         false},
        {"a loop", {{"Qovmark.app/a", K::Symlink, "", "b"}, {"Qovmark.app/b", K::Symlink, "", "a"}},
         false},
    };
    for (const auto& row : rows) {
        auto entries = qov::testing::release_bundle("0.2.0");
        entries.insert(entries.end(), row.links.begin(), row.links.end());
        qov::testing::TempDir into;
        auto done = up::unpack(qov::testing::tar_package(entries), into.path, kProgram, {});
        EXPECT_EQ(done.has_value(), row.inside) << row.why;
        if (row.inside) {
            EXPECT_EQ(qov::testing::read_file(into.path / "bin/x"), "library 0.2.0");
            continue;
        }
        EXPECT_EQ(done.error().display(), "the package holds a link that points outside the bundle")
            << row.why;
        EXPECT_TRUE(into.names().empty()) << row.why;
    }
}

// check_archive judges the bytes without writing anything. The four 400-byte files alone add up to
// 1600 bytes, over the 1500-byte total.
TEST(UpdateArchive, RefusesPackagesOverTheTotalLimitOrWithoutTheProgram) {
    auto entries = qov::testing::release_bundle("0.2.0");
    for (int i = 0; i < 4; ++i)
        entries.push_back({"Qovmark.app/data" + std::to_string(i), K::File, std::string(400, 'd')});
    up::ArchiveLimits limits;
    limits.max_entry = 1000;
    limits.max_total = 1500;
    auto package = qov::testing::tar_package(entries);
    EXPECT_EQ(up::check_archive(package, kProgram, limits).error().display(),
              "the package is over the size limit");
    // With the total raised to 1 MiB, the package's entry count, which is more than five, becomes
    // the refusal.
    limits.max_total = 1u << 20;
    limits.max_entries = 5;
    EXPECT_EQ(up::check_archive(package, kProgram, limits).error().display(),
              "the package holds too many entries");

    auto no_program = qov::testing::release_bundle("0.2.0");
    // The program entry is present but lacks execute bits, which is refused just like a missing
    // one.
    no_program[2].mode = 0644;  // bin/qovmark, not executable
    EXPECT_EQ(
        up::check_archive(qov::testing::tar_package(no_program), kProgram, {}).error().display(),
        "the package holds no program at bin/qovmark");
}

// Reads two hex digits per byte; a final odd digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(UpdateArchive, AGzipStreamLibarchiveCannotOpenWithoutATextIsRefused) {
    // libarchive refuses this one without setting an error text.
    const auto bytes = from_hex(
        "1f8b080a88d56a9ebbea0f8d389e31302b4c0e04c9b0129935ba8b7a7fd7693c043ca68c12112bcdfb3a5b33"
        "d88c6303d87107a2211a3b56d4c6d0539d398fa176352e884659554193b0746c3dd76f154877b76991f2bf65"
        "b98fb856c947f83f7c26c7c37f1c0412cd797e0a50ee1f9965d702f6c9c25b825113d91a5ad159d6f7209976"
        "3d9e880a17071467f533005a0a0350");
    auto checked = up::check_archive(bytes, kProgram, {});
    ASSERT_FALSE(checked);
    // When libarchive gives no error text, the refusal falls back to "unknown error".
    EXPECT_EQ(checked.error().display(), "the package cannot be read: unknown error");
}

// The cut copy keeps 1536 bytes, three 512-byte tar blocks of a plain tar. Together with the junk
// and empty inputs, each must fail and leave the target folder empty.
TEST(UpdateArchive, RefusesTruncatedAndForeignData) {
    auto package = qov::testing::tar_package(qov::testing::release_bundle("0.2.0"), false);
    const std::vector<std::uint8_t> cut(package.begin(), package.begin() + 1536);
    const std::vector<std::uint8_t> junk(4096, 'j');
    for (const auto& bytes : {cut, junk, std::vector<std::uint8_t>{}}) {
        qov::testing::TempDir into;
        auto done = up::unpack(bytes, into.path, kProgram, {});
        ASSERT_FALSE(done);
        EXPECT_TRUE(into.names().empty());
    }
}

}  // namespace
