/*
 * Checks the media host that is bound once for the whole process. Before any binding, both the
 * asset host and the writer factory fail with "no media back-end is in use", in the assetReader
 * and assetWriter domains. useMediaHost refuses a pair missing either half, accepts the first
 * complete pair, and refuses every pair after it. Later calls keep reaching the first pair, which
 * the counted opens and the first refusal text show.
 */
#include "QovmarkMac/media_host.h"

#include <gtest/gtest.h>

namespace {

using QovmarkMac::host::HostError;

// Every openAsset is counted and fails with a scripted error, so the test can tell which bound
// host answered.
struct CountingAssets final : QovmarkMac::host::AssetHost {
    int opened = 0;
    std::expected<std::unique_ptr<QovmarkMac::host::Asset>, HostError> openAsset(
        const std::filesystem::path&) override {
        ++opened;
        return std::unexpected(HostError{HostError::Domain::assetReader, 1, "scripted"});
    }
    std::expected<std::unique_ptr<QovmarkMac::host::AssetReader>, HostError> makeReader(
        const QovmarkMac::host::Composition&) override {
        return std::unexpected(HostError{});
    }
    std::expected<std::unique_ptr<QovmarkMac::host::ExportSession>, HostError> makeExportSession(
        const QovmarkMac::host::Composition&) override {
        return std::unexpected(HostError{});
    }
};

// A writer factory that always fails with `text`, which names the binding the error came from.
QovmarkMac::host::AssetWriterFactory refusingWriter(std::string text) {
    return [text](const std::filesystem::path&, std::chrono::nanoseconds)
               -> std::expected<std::unique_ptr<QovmarkMac::host::AssetWriter>, HostError> {
        return std::unexpected(HostError{HostError::Domain::assetWriter, 2, text});
    };
}

// One process, one choice: the cases run in this order in one test.
TEST(MediaHost, UnboundFailsThenTheFirstCompleteChoiceHolds) {
    auto read = QovmarkMac::assetHost().openAsset("/any.mp4");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().domain, HostError::Domain::assetReader);
    EXPECT_EQ(read.error().text, "no media back-end is in use");
    auto written = QovmarkMac::assetWriterFactory()("/any.mp4", std::chrono::seconds(2));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().domain, HostError::Domain::assetWriter);
    EXPECT_EQ(written.error().text, "no media back-end is in use");

    auto first = std::make_shared<CountingAssets>();
    // An empty factory and a null asset host each make the pair incomplete.
    EXPECT_FALSE(QovmarkMac::useMediaHost({first, {}}));
    EXPECT_FALSE(QovmarkMac::useMediaHost({nullptr, refusingWriter("first")}));
    EXPECT_TRUE(QovmarkMac::useMediaHost({first, refusingWriter("first")}));
    EXPECT_FALSE(
        QovmarkMac::useMediaHost({std::make_shared<CountingAssets>(), refusingWriter("second")}));

    (void)QovmarkMac::assetHost().openAsset("/any.mp4");
    // One open counted on the first host shows the second, refused pair never took its place.
    EXPECT_EQ(first->opened, 1);
    auto refused = QovmarkMac::assetWriterFactory()("/any.mp4", std::chrono::seconds(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "first");
}

}  // namespace
