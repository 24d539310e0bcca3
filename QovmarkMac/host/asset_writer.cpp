// The readiness wait of a file writer that has no way to signal room: asked again every
// millisecond.
#include "QovmarkMac/host/asset_writer.h"

#include <thread>

namespace QovmarkMac::host {

bool AssetWriter::waitUntilReady(Input input,
                                 std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        if (isReadyForMoreMediaData(input)) return true;
        if (status() != AssetWriterStatus::writing || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace QovmarkMac::host
