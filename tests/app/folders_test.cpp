// The application's folders: where they are, and the modes they are created with.
#include "app/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class UserDirs : public ::testing::Test {
  protected:
    void write(const std::string& text) {
        fs::create_directories(home_ / ".config");
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << text;
    }
    qov::testing::TempDir temp_{"qov-folders"};
    fs::path home_ = temp_.path;
};

TEST_F(UserDirs, MoviesFolderFromTheVideosEntry) {
    struct Case {
        std::string file;
        fs::path expected;  // relative to home unless absolute
    };
    const std::vector<Case> cases = {
        {"", "Videos"},
        {"# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "Filme"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n",
         "My \"Clips\""},
        {"XDG_VIDEOS_DIR=\"/srv/media/video\"\n", "/srv/media/video"},
        // Switched off, unquoted, relative or empty: the default.
        {"XDG_VIDEOS_DIR=\"$HOME\"\n", "Videos"},
        {"XDG_VIDEOS_DIR=$HOME/Unquoted\n", "Videos"},
        {"XDG_VIDEOS_DIR=\"relative/path\"\n", "Videos"},
        {"XDG_VIDEOS_DIR=\"\"\n", "Videos"},
        // The last assignment wins, as the shell that reads the file would have it.
        {"XDG_VIDEOS_DIR=\"$HOME/First\"\nXDG_VIDEOS_DIR=\"$HOME/Second\"\n", "Second"},
    };
    for (const auto& c : cases) {
        write(c.file);
        const fs::path expected = c.expected.is_absolute() ? c.expected : home_ / c.expected;
        EXPECT_EQ(qov::folders::movies_folder(home_), expected) << c.file;
    }
}

TEST(Folders, EachFlavourHasItsOwnDataAndRecordings) {
    const fs::path home = "/home/u";
    const auto release_data = qov::folders::data_folder(home, "com.qovmark.recorder");
    const auto debug_data = qov::folders::data_folder(home, "com.qovmark.recorder.debug");
    EXPECT_EQ(release_data, "/home/u/.local/share/com.qovmark.recorder");

    const auto release = qov::folders::paths(qov::Build::Release, release_data, "/home/u/Videos");
    EXPECT_EQ(release.database, release_data / "qovmark.sqlite");
    EXPECT_EQ(release.recordings_dir, "/home/u/Videos/qovmark");
    EXPECT_EQ(release.audio_dir, release_data / "audio");

    const auto debug = qov::folders::paths(qov::Build::Debug, debug_data, "/home/u/Videos");
    EXPECT_EQ(debug.database, debug_data / "qovmark.sqlite");
    EXPECT_EQ(debug.recordings_dir, "/home/u/Videos/qovmark-debug");
    EXPECT_EQ(debug.audio_dir, debug_data / "audio");
    EXPECT_FALSE(fs::exists(release_data));
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Recordings are their owner's alone: folders made here are 0700 whatever the umask, and a folder
// the user already has keeps its mode.
TEST(Folders, CreatedWithEveryParentForTheOwnerAloneWhateverTheMask) {
    qov::testing::TempDir temp{"qov-folders"};
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const mode_t previous = ::umask(mask);
        const fs::path top = temp.path / ("mask" + std::to_string(mask));
        const fs::path folder = top / "share" / "com.qovmark.recorder";
        auto made = qov::folders::create(folder);
        ::umask(previous);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(top / "share"), 0700u);
        // Made once more, the folder is already there: no error, nothing changed.
        fs::permissions(folder, fs::perms(0755));
        ASSERT_TRUE(qov::folders::create(folder));
        EXPECT_EQ(mode_of(folder), 0755u);
    }
}

TEST(Folders, AFileInTheWayIsAnError) {
    qov::testing::TempDir temp{"qov-folders"};
    std::ofstream(temp.path / "data") << "not a folder";
    EXPECT_FALSE(qov::folders::create(temp.path / "data"));
    EXPECT_FALSE(qov::folders::create(temp.path / "data" / "below"));
}

}  // namespace
