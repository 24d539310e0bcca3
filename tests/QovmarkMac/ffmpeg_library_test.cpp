// This executable does not link FFmpeg, as the program does not: the library comes in only when
// media is first written.
#include "QovmarkMac/host/ffmpeg/ffmpeg_library.h"

#include <gtest/gtest.h>

#include "QovmarkMac/host/asset_reader.h"
#include "testing/capture_synthetic.h"
#include "testing/mapped_library.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"

namespace {

namespace ff = QovmarkMac::host::ff;
using qov::testing::mapped;

TEST(FFmpegLibrary, IsLoadedWhenMediaIsFirstWrittenWithEveryFunction) {
    for (const char* library : {"libavformat.so", "libavcodec.so", "libswscale.so"})
        EXPECT_FALSE(mapped(library)) << library << " was mapped before any media was written";

    qov::testing::TempDir dir("qov-ffmpeg-library");
    const auto file = qov::testing::writeShortFile(dir.path / "a.mp4", {2, 1});
    ASSERT_FALSE(file.empty());
    for (const char* library : {"libavformat.so", "libavcodec.so", "libswscale.so"})
        EXPECT_TRUE(mapped(library)) << library;

    auto library = ff::load();
    ASSERT_TRUE(library.has_value()) << library.error();
#define QOV_EXPECT_RESOLVED(name) EXPECT_NE((*library)->name, nullptr) << #name;
    QOV_FFMPEG_FUNCTIONS(QOV_EXPECT_RESOLVED)
#undef QOV_EXPECT_RESOLVED
    EXPECT_EQ(&ff::api(), *library);

    // Reading uses the same functions.
    auto asset = QovmarkMac::host::fileAssetHost().openAsset(file);
    ASSERT_TRUE(asset.has_value()) << asset.error().text;
    auto tracks = (*asset)->loadAudioTracks();
    ASSERT_TRUE(tracks.has_value()) << tracks.error().text;
    EXPECT_EQ(tracks->size(), 2u);
}

}  // namespace
