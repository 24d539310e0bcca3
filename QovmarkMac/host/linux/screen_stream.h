#pragma once
// What the Linux capture streams share whatever their screen source (an X11 grab, a PipeWire
// node): the outputs, the PulseAudio sources, the conversion of screen pictures into frames of
// one fixed size, sound held back until the first frame is out, and a first failure that stops
// all delivery and is reported once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QovmarkMac/host/capture_stream.h"
#include "QovmarkMac/host/linux/screen_frames.h"

namespace QovmarkMac::host {

class PulseCapture;

// Totals over a host's streams.
struct ScreenCounts {
    std::atomic<std::int64_t> framesGrabbed{0};
    // Frame times skipped because grabbing was late while the screen changed (X11), or pictures
    // the source sent that a newer one replaced before their frame time came (PipeWire).
    std::atomic<std::int64_t> framesMissed{0};
};

class ScreenStream : public CaptureStream {
  public:
    ScreenStream(std::string soundServer, StreamConfiguration configuration,
                 std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<ScreenCounts> counts);
    // A derived stream's destructor calls halt(): its screen must stop before its members go.
    ~ScreenStream() override;

    std::expected<void, HostError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                   OutputType type) override;
    std::expected<void, HostError> startCapture() override;
    std::expected<void, HostError> stopCapture() override;

  protected:
    // Opens the screen source; nothing is delivered yet.
    virtual std::expected<void, HostError> openScreen() = 0;
    // Starts delivering pictures, once the sound runs.
    virtual void runScreen() = 0;
    // Returns when no more pictures come; pictures already taken may still go out before.
    virtual void haltScreen() = 0;

    void halt();
    // A picture as a frame of the stream's size; null when it is empty. One thread at a time.
    std::shared_ptr<const VideoFrame> convert(const ScreenPicture& picture,
                                              std::optional<ScreenArea> changed = std::nullopt);
    // Hands a converted frame over, timed at `at`.
    void deliverFrame(std::shared_ptr<const VideoFrame> frame, HostTime at);
    void deliverPicture(const ScreenPicture& picture, HostTime at) {
        deliverFrame(convert(picture), at);
    }
    // Like a stream the system stops, this one delivers nothing after its first error.
    void fail(const HostError& error);
    // Waits until `deadline`; true when the stream is stopping or has failed.
    bool ends(std::chrono::steady_clock::time_point deadline);
    bool stopping();

    const StreamConfiguration& configuration() const { return configuration_; }
    ScreenCounts& counts() { return *counts_; }

  private:
    void deliver(OutputType type, const SampleBuffer& sample);
    void to(OutputType type, const SampleBuffer& sample);

    std::string soundServer_;
    StreamConfiguration configuration_;
    std::shared_ptr<StreamDelegate> delegate_;
    std::shared_ptr<ScreenCounts> counts_;
    std::map<OutputType, std::shared_ptr<StreamOutput>> outputs_;
    bool started_ = false;
    std::unique_ptr<ScreenFrames> frames_;
    std::unique_ptr<PulseCapture> sound_;
    std::mutex soundMutex_;  // keeps sound in order across the hand-over of the first frame
    bool frameDelivered_ = false;
    std::vector<std::pair<OutputType, SampleBuffer>> early_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
    std::atomic<bool> failed_{false};
};

}  // namespace QovmarkMac::host
