#include "QovmarkMac/capture_manager.h"

#include <mutex>

namespace QovmarkMac {
namespace {

struct Manager {
    std::shared_ptr<host::CaptureHost> host;
    std::unique_ptr<Recorder> recorder;
};

std::mutex g_managerMutex;
// Captures may still run while the process exits, so the manager is never destroyed.
Manager* g_manager = nullptr;

}  // namespace

bool useCaptureHost(std::shared_ptr<host::CaptureHost> host) {
    std::lock_guard lock(g_managerMutex);
    if (g_manager || !host) return false;
    RecorderEnvironment environment;
    environment.capture = host;
    g_manager = new Manager{std::move(host), std::make_unique<Recorder>(std::move(environment))};
    return true;
}

std::shared_ptr<host::CaptureHost> captureHost() {
    std::lock_guard lock(g_managerMutex);
    return g_manager ? g_manager->host : nullptr;
}

Recorder* sharedRecorder() {
    std::lock_guard lock(g_managerMutex);
    return g_manager ? g_manager->recorder.get() : nullptr;
}

}  // namespace QovmarkMac
