#pragma once
// The native module's exported functions as C++ calls: every text and buffer the module hands
// back is copied into an owned value and freed at once, whatever happens next.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/extract_audio.h"
#include "detection/snapshot.h"

namespace qov::bridge::native {

struct Started {
    std::int64_t error = 0;
    std::int64_t recording_id = 0;
    std::filesystem::path path;
    std::string cause;     // with an error: what the capture or the system said, else empty
    int system_error = 0;  // with an error: the failed file operation's error number, else 0
};
struct Stopped {
    std::int64_t error = 0;
    std::filesystem::path path;  // empty: none
    double lost_picture_seconds = 0;
    double lost_sound_seconds = 0;
    std::string cause;     // with an error: what the capture or the system said, else empty
    int system_error = 0;  // as in Started
};

std::string ping();
Started capture_start(const std::filesystem::path& folder, const std::string& title);
Stopped capture_stop(std::int64_t recording_id);
std::int64_t capture_status(std::int64_t recording_id);
// What the running capture has lost so far, in seconds; none when it is not running.
std::optional<std::pair<double, double>> capture_loss(std::int64_t recording_id);
double recording_duration(const std::filesystem::path& file);
std::string detection_snapshot(const Wanted& wanted);
void detection_release();
std::string permissions();
std::string permission_request(std::string_view kind);
bool guard_termination(bool (*may_terminate)());
bool reply_termination(bool allow);

// Extraction's audio functions answered by the exported ones. Never used on the main thread.
class ExportedAudio final : public NativeAudio {
  public:
    std::int64_t export_mixed(const std::string& recording, const std::string& playback) override;
    void cancel_export() override;
    Opened open(const std::string& recording) override;
    std::vector<std::uint8_t> next(std::int64_t reader, std::int64_t track) override;
    std::int64_t close(std::int64_t reader) override;
};

}  // namespace qov::bridge::native
