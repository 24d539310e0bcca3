#include "base/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "testing/umask.h"

namespace fs = std::filesystem;

namespace {

using qov::testing::mode_of;

TEST(PrivateFiles, TheLogFileAndFoldersAreOnlyTheOwnersWhateverTheUmask) {
    for (const mode_t mask : {0000, 0002, 0022, 0077, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        qov::testing::TempDir dir;
        qov::testing::Umask umask(mask);

        auto sink = qov::log::open_file_sink(dir.path / "qovmark.log");
        ASSERT_TRUE(sink) << sink.error().display();
        (*sink)->write("one\n");
        EXPECT_EQ(mode_of(dir.path / "qovmark.log"), 0600u);

        ASSERT_TRUE(qov::private_files::create_folders(dir.path / "state" / "qovmark" / ""));
        EXPECT_EQ(mode_of(dir.path / "state"), 0700u);
        EXPECT_EQ(mode_of(dir.path / "state" / "qovmark"), 0700u);
        // Created again: nothing changes, nothing fails.
        ASSERT_TRUE(qov::private_files::create_folders(dir.path / "state" / "qovmark"));

        auto fd = qov::private_files::open(dir.path / "state" / "qovmark" / "data", O_RDWR);
        ASSERT_TRUE(fd) << fd.error().message();
        ::close(*fd);
        EXPECT_EQ(mode_of(dir.path / "state" / "qovmark" / "data"), 0600u);
    }
}

TEST(PrivateFiles, WhatIsThereAlreadyKeepsItsModeAndAFileInTheWayIsAnError) {
    qov::testing::TempDir dir;
    { std::ofstream(dir.path / "qovmark.log") << "earlier\n"; }
    fs::permissions(dir.path / "qovmark.log", fs::perms(0640));
    fs::create_directory(dir.path / "shared");
    fs::permissions(dir.path / "shared", fs::perms(0755));

    auto sink = qov::log::open_file_sink(dir.path / "qovmark.log");
    ASSERT_TRUE(sink);
    (*sink)->write("two\n");
    std::ifstream in(dir.path / "qovmark.log");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "earlier\ntwo\n");
    EXPECT_EQ(mode_of(dir.path / "qovmark.log"), 0640u);

    ASSERT_TRUE(qov::private_files::create_folders(dir.path / "shared" / "inner"));
    EXPECT_EQ(mode_of(dir.path / "shared"), 0755u);
    EXPECT_EQ(mode_of(dir.path / "shared" / "inner"), 0700u);

    auto blocked = qov::private_files::create_folders(dir.path / "qovmark.log" / "inner");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory));
    auto missing = qov::private_files::create(dir.path / "no" / "such");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

namespace {

TEST(PrivateFiles, WriteFileAtomicallyReplacesWholeWithTheModeAskedWhateverTheUmask) {
    for (const mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        qov::testing::TempDir dir;
        qov::testing::Umask umask(mask);
        const auto file = dir.path / "entry.desktop";
        ASSERT_TRUE(qov::private_files::write_file_atomically(file, "first"));
        EXPECT_EQ(qov::testing::read_file(file), "first");
        EXPECT_EQ(qov::testing::mode_of(file), 0600u);
        // Over an existing file of another mode: the new file, with the mode asked.
        fs::permissions(file, fs::perms(0644));
        ASSERT_TRUE(qov::private_files::write_file_atomically(file, "second", 0640));
        EXPECT_EQ(qov::testing::read_file(file), "second");
        EXPECT_EQ(qov::testing::mode_of(file), 0640u);
        // No temporary is left beside it.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"entry.desktop"});
    }
}

TEST(PrivateFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    qov::testing::TempDir dir;
    const auto file = dir.path / "settings";
    ASSERT_TRUE(qov::private_files::write_file_atomically(file, "kept"));
    // A folder in the way of the rename.
    const auto blocked = dir.path / "folder";
    fs::create_directories(blocked / "inside");
    auto failed = qov::private_files::write_file_atomically(blocked, "new");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    auto missing = qov::private_files::write_file_atomically(dir.path / "no" / "such", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(qov::testing::read_file(file), "kept");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "settings"}));
}

}  // namespace
