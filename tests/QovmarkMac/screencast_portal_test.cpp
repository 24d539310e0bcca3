// The screen-recording grant as the permission report reads it, whatever lies in its place:
// reading it never blocks, never follows a link, and something that is no token is no grant.
#include "QovmarkMac/host/linux/screencast_portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "QovmarkMac/capture_log.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using qov::testing::read_file;

TEST(ScreenCastGrant, OnlyASmallRegularFileOfTextIsAGrant) {
    qov::testing::TempDir dir{"qov-grant"};
    const fs::path grant = dir.path / "screen-cast-grant";
    const fs::path outside = dir.path / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"a token", [&] { std::ofstream(grant) << "4bd2b7e0-21f4-4a4e-8f0c-1b7a6c0e9d11"; }, true},
        {"not UTF-8", [&] { std::ofstream(grant) << "token\xff\xfe"; }, false},
        {"a control character", [&] { std::ofstream(grant) << "to\nken"; }, false},
        {"empty", [&] { std::ofstream{grant}; }, false},
        {"8 MiB", [&] { std::ofstream(grant) << std::string(8 << 20, 'a'); }, false},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(outside.c_str(), 0600), 0);
             fs::create_symlink(outside, grant);
         },
         false},
        {"a link to a token outside",
         [&] {
             std::ofstream(outside) << "4bd2b7e0-21f4-4a4e-8f0c-1b7a6c0e9d11";
             fs::create_symlink(outside, grant);
         },
         false},
        {"a folder", [&] { fs::create_directory(grant); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(grant);
        fs::remove_all(outside);
        c.plant();
        const auto outside_type = fs::symlink_status(outside).type();
        const std::string outside_bytes =
            outside_type == fs::file_type::regular ? read_file(outside) : "";
        QovmarkMac::LogRecorder log;
        QovmarkMac::host::ScreenCastPortalOptions options;
        options.grantFile = grant;
        QovmarkMac::host::ScreenCastPortal portal(options);

        EXPECT_EQ(portal.granted(), c.granted);
        EXPECT_EQ(portal.granted(), c.granted);  // asked again: the same, and said once
        const auto lines = log.lines();
        const auto dropped = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("The screen-recording grant was dropped") != std::string::npos;
        });
        EXPECT_EQ(dropped, c.granted ? 0 : 1);
        // An invalid grant is gone, so the next start asks again; what a link led to is not
        // touched.
        EXPECT_EQ(fs::exists(fs::symlink_status(grant)), c.granted);
        EXPECT_EQ(fs::symlink_status(outside).type(), outside_type);
        if (outside_type == fs::file_type::regular) {
            EXPECT_EQ(read_file(outside), outside_bytes);
        }
    }
}

}  // namespace
