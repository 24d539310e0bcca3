/*
 * Tests TokenFile, which keeps one refresh token as a file inside a given folder. load returns an
 * expected whose value is an optional token, store writes under a temporary name that must be gone
 * once it succeeds, and forget removes both names. Each test gets a fresh folder from the fixture,
 * plants or blocks files there by path, then checks both the returned result and what is left on
 * disk. Errors are compared through display(), which must begin with "token file: " and, where the
 * system reports one, end with its message. The last test gives a folder-backed store to
 * AuthHandle::load and checks that the account starts from that file and signs out of it.
 */
#include "google/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "google/auth.h"
#include "google/signin.h"
#include "google/token_store.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qov::google::kTokenFileName;
using qov::google::kTokenTempName;
using qov::google::TokenFile;

class TokenFileTest : public ::testing::Test {
  protected:
    // The two paths TokenFile uses inside the folder; tests write to or block these names to steer
    // store, load and forget.
    fs::path file() const { return folder_ / kTokenFileName; }
    fs::path temp() const { return folder_ / kTokenTempName; }

    // Reads in binary and whole, so stored bytes are compared exactly, with no line ending added
    // or translated.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Writes the bytes unchanged, to plant a leftover temporary copy or content that load must
    // refuse.
    static void write(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // folder_ is initialised from temp_.path, which works only because temp_ is declared first and
    // members initialise in declaration order.
    qov::testing::TempDir temp_{"qov-token"};
    fs::path folder_ = temp_.path;
};

TEST_F(TokenFileTest, NothingStoredLoadsAsNone) {
    // The result is nested: the outer value means no error, and the inner optional is empty
    // because no token is stored.
    auto token = TokenFile(folder_).load();
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(token->has_value());
}

TEST_F(TokenFileTest, StoresExactlyTheTokenWithOwnerOnlyAccess) {
    const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the file's mode
    const TokenFile store(folder_);
    auto stored = store.store("1//0gToken-With_Odd.chars");
    ::umask(old_mask);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();

    EXPECT_EQ(read(file()), "1//0gToken-With_Odd.chars");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Only the permission bits are compared, with the file-type bits masked off by 0777; 0600 is
    // read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A successful store must leave no temporary copy behind.
    EXPECT_FALSE(fs::exists(temp()));

    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, "1//0gToken-With_Odd.chars");
}

TEST_F(TokenFileTest, NewTokenReplacesTheOldAndALeftoverTempFile) {
    const TokenFile store(folder_);
    ASSERT_TRUE(store.store("first").has_value());
    // This stands for a crash between writing the temporary copy and moving it into place; the
    // next store must overwrite it.
    write(temp(), "half-written from a crash");
    ASSERT_TRUE(store.store("second").has_value());
    EXPECT_EQ(**store.load(), "second");
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(TokenFileTest, FailedStoreKeepsTheOldTokenAndNeverShowsTheNewOne) {
    const TokenFile store(folder_);
    ASSERT_TRUE(store.store("old-token").has_value());
    // A temporary name that cannot be removed stops the store before anything is written.
    fs::create_directory(temp());
    // The directory is made non-empty so that a plain removal fails, where an empty one could be
    // removed.
    fs::create_directory(temp() / "inside");
    auto result = store.store("NEW-SECRET");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("token file: ")) << result.error().display();
    // The error text must never carry the token that was being stored.
    EXPECT_EQ(result.error().display().find("NEW-SECRET"), std::string::npos);
    // The old file stays in place and still loads intact.
    EXPECT_EQ(**store.load(), "old-token");
}

TEST_F(TokenFileTest, StoreIntoAMissingFolderFails) {
    auto result = TokenFile(folder_ / "missing").store("t");
    ASSERT_FALSE(result.has_value());
    // The exact text is the prefix followed by the system's message for a missing directory.
    EXPECT_EQ(result.error().display(), "token file: No such file or directory");
}

TEST_F(TokenFileTest, LoadRefusesTextThatIsNotUtf8) {
    // The trailing bytes make the content invalid UTF-8, which load must report as an error rather
    // than return as a token.
    write(file(), "tok\xff\xfe");
    auto result = TokenFile(folder_).load();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("token file: "));
}

TEST_F(TokenFileTest, LoadReportsAnUnreadableFile) {
    // A directory at the token's path makes reading fail, and the system's message for that is
    // checked below.
    fs::create_directory(file());
    auto result = TokenFile(folder_).load();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "token file: Is a directory");
}

TEST_F(TokenFileTest, ForgetRemovesTheTokenAndAnyLeftoverCopy) {
    const TokenFile store(folder_);
    EXPECT_TRUE(store.forget().has_value());  // nothing stored is fine
    ASSERT_TRUE(store.store("t").has_value());
    write(temp(), "copy left by a crash");
    ASSERT_TRUE(store.forget().has_value());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(temp()));
    // Once forgotten, load still succeeds and holds no token.
    EXPECT_FALSE(store.load()->has_value());
}

TEST_F(TokenFileTest, ForgetReportsATokenThatCannotBeRemoved) {
    fs::create_directory(file());
    // A non-empty directory at the token's path cannot be removed, so forget must report an error.
    fs::create_directory(file() / "inside");
    auto result = TokenFile(folder_).forget();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("token file: "));
}

// The account given a folder in place of the keychain: it starts from the token there, forgets
// it at sign-out, and an unreadable file starts it signed out with the file's own error.
TEST_F(TokenFileTest, AnAccountGivenAFolderKeepsItsTokenThere) {
    qov::AuthConfig config;
    config.client = qov::google::OAuthClient{"client-id", "client-secret"};
    // Nothing here refreshes: the token endpoint is a port nobody listens on.
    const qov::google::Endpoints nowhere{"http://127.0.0.1:9/auth", "http://127.0.0.1:9/token",
                                         "http://127.0.0.1:9/events"};
    // Each call builds a fresh AuthHandle from the same config, an HTTP client pointed at the
    // unused endpoints, and a file store on the fixture folder.
    const auto load = [&] {
        return qov::AuthHandle::load(config, qov::google::http_client(nowhere),
                                     qov::file_store(folder_));
    };

    // With no token file, the account starts signed out.
    EXPECT_EQ(load().account(), qov::Account::SignedOut);
    write(file(), "1//kept");
    auto handle = load();
    // The token in the file alone is enough to start signed in; no request is made.
    EXPECT_EQ(handle.account(), qov::Account::SignedIn);
    handle.sign_out();
    EXPECT_EQ(handle.account(), qov::Account::SignedOut);
    // Signing out deletes the token file.
    EXPECT_FALSE(fs::exists(file()));

    fs::create_directory(file());
    auto unreadable = load();
    EXPECT_EQ(unreadable.account(), qov::Account::SignedOut);
    // Load still returns a handle, signed out, and keeps the store's error for the caller to show.
    ASSERT_TRUE(unreadable.unreadable_token().has_value());
    EXPECT_EQ(unreadable.unreadable_token()->display(), "token file: Is a directory");
}

}  // namespace
