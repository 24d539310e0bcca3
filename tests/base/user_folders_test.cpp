// The home folder is $HOME when that is an absolute path, else the password database's entry.
// (The runtime folder's cases run through the single-instance socket's tests.)
#include "base/user_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

class HomeFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("HOME")) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    std::optional<std::string> saved_;
};

TEST_F(HomeFolder, TakenFromHomeWhenAbsoluteElseFromThePasswordDatabase) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path listed = entry->pw_dir;
    struct Case {
        std::optional<std::string> home;
        std::filesystem::path expected;
    } cases[] = {
        {"/home/ada", "/home/ada"},
        {"relative/home", listed},
        {"", listed},
        {std::nullopt, listed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        auto home = qov::home_folder();
        ASSERT_TRUE(home) << home.error().text;
        EXPECT_EQ(*home, c.expected);
    }
}

}  // namespace
