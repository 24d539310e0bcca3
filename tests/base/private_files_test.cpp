#include "base/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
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

TEST(PrivateFiles, ANamedTemporaryThatIsAlreadyThereStopsTheWriteAndIsLeftAlone) {
    qov::testing::TempDir dir;
    const auto file = dir.path / "token";
    const auto temporary = dir.path / "token.tmp";
    ASSERT_TRUE(qov::private_files::write_file_atomically(file, "old", 0600, temporary));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"token"});
    // Another's file, or a link planted at the name: never written through, never removed.
    fs::create_symlink(file, temporary);
    auto refused = qov::private_files::write_file_atomically(file, "new", 0600, temporary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::file_exists));
    EXPECT_TRUE(fs::is_symlink(temporary));
    EXPECT_EQ(qov::testing::read_file(file), "old");
}

extern "C" void on_alarm(int) {}

// A signal handler installed without SA_RESTART, so that blocked reads and writes are cut short.
class Interrupted {
  public:
    Interrupted() {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        ::sigaction(SIGUSR1, &action, &old_);
    }
    ~Interrupted() { ::sigaction(SIGUSR1, &old_, nullptr); }

  private:
    struct sigaction old_ {};
};

TEST(PrivateFiles, WriteAllAndReadAllCarryOnThroughSignals) {
    Interrupted handler;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    qov::Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    // Far more than the pipe holds, so the writer blocks and is interrupted many times.
    std::string sent(8 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::atomic<bool> done{false};
    const pthread_t target = ::pthread_self();
    std::thread reading = qov::start_thread_or_throw("qov-reading", [&] {
        auto got = qov::private_files::read_all(reader.get());
        done = true;
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == sent) << "read " << got->size() << " of " << sent.size() << " bytes";
    });
    std::thread signalling = qov::start_thread_or_throw("qov-signalling", [&] {
        while (!done) {
            ::pthread_kill(target, SIGUSR1);
            ::pthread_kill(reading.native_handle(), SIGUSR1);
            std::this_thread::yield();
        }
    });
    auto written = qov::private_files::write_all(writer.get(), sent);
    writer.reset();
    // The signalling thread ends first: it names the reading thread until then.
    signalling.join();
    reading.join();
    ASSERT_TRUE(written) << written.error().message();
}

TEST(PrivateFiles, WriteAllToASocketWhosePeerWentIsAnErrorNotADeath) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    qov::Fd mine(pair[0]);
    ::close(pair[1]);
    auto written = qov::private_files::write_all(mine.get(), std::string_view("hello"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::make_error_code(std::errc::broken_pipe));
}

TEST(PrivateFiles, ReadFileAnswersTheWholeFileOrWhyNot) {
    qov::testing::TempDir dir;
    const std::string bytes(100000, 'q');
    ASSERT_TRUE(qov::private_files::write_file_atomically(dir.path / "f", bytes));
    EXPECT_EQ(qov::private_files::read_file(dir.path / "f"), bytes);
    EXPECT_EQ(qov::private_files::read_file(dir.path / "none").error(),
              std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(qov::private_files::read_file(dir.path).error(),
              std::make_error_code(std::errc::is_a_directory));
}

}  // namespace
