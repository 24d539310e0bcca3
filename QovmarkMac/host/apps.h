#pragma once
// Running applications and the process table, as the detection probes read them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QovmarkMac::host {

struct RunningApp {
    std::int32_t pid = 0;
    bool terminated = false;
};

class RunningApps {
  public:
    virtual ~RunningApps() = default;
    // The running applications with this bundle identifier, in the system's order.
    virtual std::vector<RunningApp> withBundleID(std::string_view bundle_id) = 0;
    // The bundle identifier of the running application with this process id; none when no
    // application has that id or it reports no identifier.
    virtual std::optional<std::string> bundleIDOf(std::int32_t pid) = 0;
};

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // Every process id; empty when the table cannot be listed.
    virtual std::vector<std::int32_t> allPIDs() = 0;
    // The parent process id; none when the process information cannot be read in full.
    virtual std::optional<std::int32_t> parentOf(std::int32_t pid) = 0;
    virtual std::optional<std::string> nameOf(std::int32_t pid) = 0;
    virtual std::optional<std::string> executablePathOf(std::int32_t pid) = 0;
};

}  // namespace QovmarkMac::host
