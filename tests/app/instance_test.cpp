// The single-instance guard: the first copy listens, a later one hands over and is told so, a
// socket left by a dead copy is replaced, and the runtime folder must be the user's own.
#include "app/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace instance = qov::instance;

namespace {

// Handovers reach the first copy through its callback while the test thread polls size() inside
// waitFor, so both add and size take the lock before touching the vector.
struct Received {
    std::mutex mutex;
    std::vector<instance::Handover> handovers;
    void add(instance::Handover h) {
        std::lock_guard lock(mutex);
        handovers.push_back(std::move(h));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return handovers.size();
    }
};

TEST(InstanceGuard, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
    qov::testing::TempDir temp{"qov-instance"};
    const auto socket = temp.path / "app.instance";
    Received received;
    // The first copy must come back as a Guard, and the socket it binds must have mode 0600 so
    // that no other user can connect and hand it arguments.
    auto first =
        instance::acquire(socket, {}, [&](instance::Handover h) { received.add(std::move(h)); });
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<instance::Guard>>(*first));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An argument with a space and one with a non-ASCII character check that each argument crosses
    // the socket whole and byte for byte, along with the folder and the last string.
    const instance::Handover mine{
        {"--flag", "two words", "é"}, "/home/someone", "launcher-7_TIME42"};
    // The second copy's callback fails the test if it is ever called, because a copy that hands
    // over must only send and never receive.
    auto second = instance::acquire(socket, mine, [](instance::Handover) { FAIL(); });
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(*second));
    // The first copy's callback runs apart from the second acquire's return, so the test waits
    // until the one handover has landed before it compares it with what was sent.
    ASSERT_TRUE(qov::testing::waitFor([&] { return received.size() == 1; }));
    EXPECT_EQ(received.handovers[0], mine);

    // The guard's end frees the name for the next first copy.
    first->emplace<instance::HandedOver>();
    // Switching the variant to HandedOver destroys the Guard, and the socket file itself must be
    // gone afterwards, so the third acquire binds afresh and comes back as a Guard.
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto third = instance::acquire(socket, {}, [](instance::Handover) {});
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<instance::Guard>>(*third));
}

TEST(InstanceGuard, ASocketLeftByADeadCopyIsReplaced) {
    qov::testing::TempDir temp{"qov-instance"};
    const auto socket = temp.path / "app.instance";
    // Bound and closed without listening: what a crashed copy leaves.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // This socket file exists but nothing accepts on it, so a connection to it is refused, and
    // acquire must take the name over rather than fail on the existing file.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    auto guard = instance::acquire(socket, {}, [](instance::Handover) {});
    ASSERT_TRUE(guard) << guard.error().text;
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<instance::Guard>>(*guard));
}

TEST(InstanceGuard, AnUnreadableHandOverIsRefusedAndTheGuardKeepsListening) {
    qov::testing::TempDir temp{"qov-instance"};
    const auto socket = temp.path / "app.instance";
    Received received;
    auto first =
        instance::acquire(socket, {}, [&](instance::Handover h) { received.add(std::move(h)); });
    ASSERT_TRUE(first);

    // Connects by hand to send JSON whose args field is a number, which the guard has to reject as
    // unreadable.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string junk = "{\"args\": 5}";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    // Shutting the write side marks the end of the message; a read of 0 bytes then shows that the
    // guard closed the connection without sending its acknowledgement.
    char answer[8] = {};
    EXPECT_EQ(::read(fd, answer, sizeof answer), 0);  // closed without "ok"
    ::close(fd);

    // A well-formed handover after the junk shows that the listener survived the bad connection,
    // and the junk never reached the callback, so the count is one.
    auto second = instance::acquire(socket, {{"a"}, "/", ""}, [](instance::Handover) {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(*second));
    ASSERT_TRUE(qov::testing::waitFor([&] { return received.size() == 1; }));
}

// The tests below change XDG_RUNTIME_DIR for the whole process. SetUp saves its value and TearDown
// puts it back, or unsets it if it was unset, so later tests see the same environment.
class RuntimeFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Holds the old value whenever the variable was set, an empty one included; nullopt means it
    // was unset, and TearDown unsets it again.
    std::optional<std::string> saved_;
};

TEST_F(RuntimeFolder, TheSocketLivesInTheUsersOwnRuntimeFolder) {
    qov::testing::TempDir temp{"qov-runtime"};
    ::chmod(temp.path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", temp.path.c_str(), 1);
    // With the folder at 0700, the path is that folder joined with the given name plus
    // ".instance".
    auto path = instance::socket_path("com.qovmark.recorder");
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, temp.path / "com.qovmark.recorder.instance");

    // A folder others may enter could let them take the name first.
    ::chmod(temp.path.c_str(), 0777);
    // The same folder at 0777 is refused, and the error names the folder.
    auto refused = instance::socket_path("com.qovmark.recorder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the runtime folder " + temp.path.string() + " is not this user's own");
}

// A folder of a fixed name in /tmp could be another user's first: without the session's own
// folder the start is refused, saying what to set.
TEST_F(RuntimeFolder, WithoutARuntimeFolderTheStartIsRefused) {
    // nullptr stands for an unset variable; an empty value and a relative one must be refused the
    // same way. SCOPED_TRACE labels each failure with its value.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value)
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        auto refused = instance::socket_path("com.qovmark.recorder");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text.starts_with("XDG_RUNTIME_DIR is not set to a folder"))
            << refused.error().text;
    }
}

}  // namespace
