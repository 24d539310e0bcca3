#include "core/app_paths.h"

#include <gtest/gtest.h>

namespace {

using qov::Build;

TEST(Build, IdentifierOfEachFlavour) {
    EXPECT_EQ(Build(Build::Release).identifier("com.qovmark.recorder"), "com.qovmark.recorder");
    EXPECT_EQ(Build(Build::Debug).identifier("com.qovmark.recorder"), "com.qovmark.recorder.debug");
}

TEST(Build, PathsOfEachFlavourOnlyJoinNames) {
    const std::filesystem::path data = "/home/u/.local/share/com.qovmark.recorder";
    const std::filesystem::path movies = "/home/u/Videos";
    auto release = Build(Build::Release).paths(data, movies);
    EXPECT_EQ(release.database, data / "qovmark.sqlite");
    EXPECT_EQ(release.recordings_dir, movies / "qovmark");
    auto debug = Build(Build::Debug).paths(data, movies);
    EXPECT_EQ(debug.database, data / "qovmark.sqlite");
    EXPECT_EQ(debug.recordings_dir, movies / "qovmark-debug");
    EXPECT_FALSE(std::filesystem::exists(data));
}

}  // namespace
