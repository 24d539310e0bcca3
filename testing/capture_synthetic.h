#pragma once
// A scripted capture source for tests and benchmarks: moving frames, tones at known times,
// scripted errors and delays, or no usable frame at all. Samples are timed on the host clock and
// delivered in real time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/host/capture_stream.h"

namespace qov::testing {

// Scripted stand-ins built of the host interfaces' own types.
using namespace ::QovmarkMac::host;

struct SyntheticTone {
    OutputType type = OutputType::audio;  // audio or microphone
    std::chrono::nanoseconds at{0};       // from the start of the capture
    std::chrono::nanoseconds duration{0};
    double frequency = 440;
    float amplitude = 0.5f;
};

struct SyntheticScript {
    bool screenCaptureAccess = true;
    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    std::vector<Display> displays{Display{1, 320, 240, 1}};
    std::uint32_t mainDisplayID = 1;
    std::optional<HostError> shareableContentError;
    std::optional<HostError> addOutputError;
    std::optional<HostError> startError;
    std::optional<HostError> stopError;

    int framesPerSecond = 30;
    std::chrono::nanoseconds firstFrameDelay{0};
    bool completeFrames = true;                          // false: every frame is marked incomplete
    std::optional<std::chrono::nanoseconds> stillAfter;  // no new frames from then on
    std::optional<std::pair<std::chrono::nanoseconds, HostError>> stopWithError;
    std::chrono::nanoseconds audioChunk = std::chrono::milliseconds(10);
    std::vector<SyntheticTone> tones;
};

// A YUV 4:2:0 picture with a bar that moves with `index`.
std::shared_ptr<const VideoFrame> makeMovingFrame(int width, int height, std::int64_t index);

// A short file written straight through the file asset writer: 15 moving 64x48 frames, then
// `audioLength` of an audio track for each channel count given, each sample
// `sampleAt(channel, frame)` (0.1 when none is given). Empty when the file is not complete.
using SampleAt = std::function<float(int channel, int frame)>;
std::filesystem::path writeShortFile(
    const std::filesystem::path& file, const std::vector<int>& audioChannels,
    const SampleAt& sampleAt = {},
    std::chrono::milliseconds audioLength = std::chrono::milliseconds(500));

// A recording written straight through the file asset writer as the recorder writes one (a video
// track, then a stereo and a mono track of quiet sound), not in real time, whose whole grey
// frames tell which they are: frame n has the luma `numberedLuma(n)`. `beforeFinish`, when given,
// runs once every sample is handed over and before the file is finished, as a crash would come.
// Empty when the file is not complete.
struct NumberedFile {
    int width = 64;
    int height = 48;
    int framesPerSecond = 30;
    std::chrono::milliseconds length{7000};
    // Frame n is taken (n % 3) times this late, as captured frames come off the exact grid.
    std::chrono::milliseconds frameJitter{0};
};
int numberedLuma(std::int64_t frame);
std::filesystem::path writeNumberedFile(const std::filesystem::path& file,
                                        const NumberedFile& shape = {},
                                        const std::function<void()>& beforeFinish = {});

// Turns a finished recording back into the movie in fragments that the recorder writes before
// it finishes one (the form of older recordings, and of a crash's leftover less its last
// fragment), in place. False when the file is not a finished recording.
bool asWrittenInFragments(const std::filesystem::path& file);

class SyntheticCaptureHost final : public CaptureHost {
  public:
    explicit SyntheticCaptureHost(SyntheticScript script);

    bool preflightScreenCaptureAccess() override { return script_.screenCaptureAccess; }
    MicrophoneAuthorization microphoneAuthorization() override { return script_.microphone; }
    std::expected<std::vector<Display>, HostError> shareableDisplays() override;
    std::uint32_t mainDisplayID() override { return script_.mainDisplayID; }
    std::expected<std::unique_ptr<CaptureStream>, HostError> makeStream(
        const Display& display, const StreamConfiguration& configuration,
        std::shared_ptr<StreamDelegate> delegate) override;

    // What the last stream was made with and when it started (host clock).
    struct Record {
        int streamsMade = 0;
        int streamsStopped = 0;
        StreamConfiguration configuration;
        std::optional<HostTime> startedAt;
        // Where the last sample delivered ends: a loaded machine can hold the source back, so a
        // stop can come well after it.
        std::optional<HostTime> deliveredUntil;
        // How much of the last stream has been delivered, from its start.
        HostTime delivered() const {
            return startedAt && deliveredUntil && *deliveredUntil > *startedAt
                       ? *deliveredUntil - *startedAt
                       : HostTime::zero();
        }
    };
    Record record() const;
    // The running stream stops with this error at its next sample, as if the source had failed.
    void stopStreamWithError(HostError error);

  private:
    friend class SyntheticStream;
    SyntheticScript script_;
    mutable std::mutex mutex_;
    Record record_;
    std::optional<HostError> pendingStop_;
};

}  // namespace qov::testing
