#pragma once
// The display capture facility as the capture manager uses it: privacy preflight, the shareable
// displays, and a stream that hands screen, system-audio and microphone samples to its outputs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

struct Display {
    std::uint32_t displayID = 0;
    double width = 0;   // points
    double height = 0;  // points
    double pointPixelScale = 1;
};

// What a stream captures; the source's defaults apply to everything not named here.
struct StreamConfiguration {
    int width = 0;
    int height = 0;
    std::chrono::nanoseconds minimumFrameInterval{0};
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    bool captureMicrophone = false;
};

// Receives samples; called on a thread of the capture source.
class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    virtual void streamDidOutput(const SampleBuffer& sample, OutputType type) = 0;
};

// Told when the stream stops by itself with an error; called on a thread of the capture source.
class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    virtual void streamDidStop(const HostError& error) = 0;
};

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // The output must outlive the stream's delivery, that is until stopCapture has returned.
    virtual std::expected<void, HostError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                           OutputType type) = 0;
    // Blocks until the source has answered.
    virtual std::expected<void, HostError> startCapture() = 0;
    // Blocks until no more samples or stop notices are delivered.
    virtual std::expected<void, HostError> stopCapture() = 0;
};

class CaptureHost {
  public:
    virtual ~CaptureHost() = default;
    virtual bool preflightScreenCaptureAccess() = 0;
    // Asks the user where the desktop has a prompt for it; whether access is granted afterwards.
    virtual bool requestScreenCaptureAccess() { return preflightScreenCaptureAccess(); }
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    virtual std::expected<std::vector<Display>, HostError> shareableDisplays() = 0;
    virtual std::uint32_t mainDisplayID() = 0;
    virtual std::expected<std::unique_ptr<CaptureStream>, HostError> makeStream(
        const Display& display, const StreamConfiguration& configuration,
        std::shared_ptr<StreamDelegate> delegate) = 0;
    // The start that queried the displays ended before making its stream: a host that opened
    // something for that stream lets it go.
    virtual void startAbandoned() {}
};

}  // namespace QovmarkMac::host
