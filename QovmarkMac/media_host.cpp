#include "QovmarkMac/media_host.h"

#include <atomic>
#include <mutex>

namespace QovmarkMac {
namespace {

host::HostError noBackEnd(host::HostError::Domain domain) {
    return host::HostError{domain, 0, "no media back-end is in use"};
}

class NoAssets final : public host::AssetHost {
  public:
    std::expected<std::unique_ptr<host::Asset>, host::HostError> openAsset(
        const std::filesystem::path&) override {
        return std::unexpected(noBackEnd(host::HostError::Domain::assetReader));
    }
    std::expected<std::unique_ptr<host::AssetReader>, host::HostError> makeReader(
        const host::Composition&) override {
        return std::unexpected(noBackEnd(host::HostError::Domain::assetReader));
    }
    std::expected<std::unique_ptr<host::ExportSession>, host::HostError> makeExportSession(
        const host::Composition&) override {
        return std::unexpected(noBackEnd(host::HostError::Domain::assetReader));
    }
};

std::mutex g_mediaMutex;
// Readers and writers may still run while the process exits, so the choice is never destroyed.
std::atomic<const MediaHost*> g_media{nullptr};

}  // namespace

bool useMediaHost(MediaHost media) {
    std::lock_guard lock(g_mediaMutex);
    if (g_media.load() || !media.assets || !media.makeAssetWriter) return false;
    g_media.store(new MediaHost(std::move(media)));
    return true;
}

host::AssetHost& assetHost() {
    if (const MediaHost* media = g_media.load()) return *media->assets;
    static NoAssets none;
    return none;
}

host::AssetWriterFactory assetWriterFactory() {
    if (const MediaHost* media = g_media.load()) return media->makeAssetWriter;
    return [](const std::filesystem::path&, std::chrono::nanoseconds)
               -> std::expected<std::unique_ptr<host::AssetWriter>, host::HostError> {
        return std::unexpected(noBackEnd(host::HostError::Domain::assetWriter));
    };
}

}  // namespace QovmarkMac
