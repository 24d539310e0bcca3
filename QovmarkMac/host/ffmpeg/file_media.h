#pragma once
// The FFmpeg media back-end: recordings written as fragmented MP4, read back as float blocks and
// exported as M4A, all through the FFmpeg libraries loaded when first needed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "QovmarkMac/host/asset_reader.h"
#include "QovmarkMac/host/asset_writer.h"
#include "QovmarkMac/media_host.h"

namespace QovmarkMac::host {

AssetHost& fileAssetHost();

// Fragmented MP4 through FFmpeg: HEVC (libx265) and AAC. Refuses a file that already exists or a
// folder that does not; nothing is created before startWriting.
std::expected<std::unique_ptr<AssetWriter>, HostError> makeFileAssetWriter(
    const std::filesystem::path& file, std::chrono::nanoseconds fragmentInterval);

// Both, as the native module takes them (useMediaHost).
MediaHost fileMedia();

}  // namespace QovmarkMac::host
