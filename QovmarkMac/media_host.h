#pragma once
// The media back-end that recordings are written with and read back through, chosen once for the
// process: the program binds FFmpeg's at start, and so do the tests that write real files.
#include <memory>

#include "QovmarkMac/host/asset_reader.h"
#include "QovmarkMac/host/asset_writer.h"

namespace QovmarkMac {

struct MediaHost {
    std::shared_ptr<host::AssetHost> assets;
    host::AssetWriterFactory makeAssetWriter;
};

// The first call wins; false (and nothing changes) once a back-end is in place, or when either
// half is missing.
bool useMediaHost(MediaHost media);

// The chosen back-end's; before one is chosen, every call of theirs fails saying so.
host::AssetHost& assetHost();
host::AssetWriterFactory assetWriterFactory();

}  // namespace QovmarkMac
