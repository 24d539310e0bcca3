#include "QovmarkMac/host/ffmpeg/file_media.h"

namespace QovmarkMac::host {

MediaHost fileMedia() {
    // The reader lives as long as the process: the pointer only borrows it.
    return MediaHost{std::shared_ptr<AssetHost>(&fileAssetHost(), [](AssetHost*) {}),
                     makeFileAssetWriter};
}

}  // namespace QovmarkMac::host
