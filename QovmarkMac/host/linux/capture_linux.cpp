// One stream: a thread that grabs the screen when something was drawn, at most at the configured
// rate, a second that converts and delivers the grabs, so that a slow conversion never makes a
// grab late, and the sound server's thread delivering both audio sources. The first failure of
// any stops all delivery and is reported once.
#include "QovmarkMac/host/linux/capture_linux.h"

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "QovmarkMac/host/linux/pulse_capture.h"
#include "QovmarkMac/host/linux/screen_frames.h"
#include "QovmarkMac/host/linux/x11_screen.h"
#include "base/channel.h"

namespace QovmarkMac::host {
namespace {

// Sound held back until the first frame is handed over: 10 s of 10 ms blocks of both sources.
constexpr std::size_t kEarlySamples = 2000;

class LinuxStream final : public CaptureStream {
  public:
    LinuxStream(const LinuxCaptureOptions& options, StreamConfiguration configuration,
                std::shared_ptr<StreamDelegate> delegate,
                std::shared_ptr<LinuxCaptureHost::Counts> counts)
        : options_(options),
          configuration_(configuration),
          delegate_(std::move(delegate)),
          counts_(std::move(counts)) {}

    ~LinuxStream() override { halt(); }

    std::expected<void, HostError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                   OutputType type) override {
        if (thread_.joinable())
            return std::unexpected(HostError{HostError::Domain::captureStream, 0,
                                             "outputs are added before the capture starts"});
        outputs_[type] = std::move(output);
        return {};
    }

    std::expected<void, HostError> startCapture() override {
        if (configuration_.width <= 0 || configuration_.height <= 0)
            return std::unexpected(
                HostError{HostError::Domain::captureStream, 0, "The screen has no size"});
        auto grabber = X11Grabber::open(options_.display);
        if (!grabber) return std::unexpected(grabber.error());
        grabber_ = std::move(*grabber);
        frames_ = std::make_unique<ScreenFrames>(configuration_.width, configuration_.height);
        if (configuration_.capturesAudio || configuration_.captureMicrophone) {
            PulseCapture::Handlers handlers;
            handlers.deliver = [this](OutputType type, const SampleBuffer& s) { deliver(type, s); };
            handlers.failed = [this](const HostError& e) { fail(e); };
            auto sound = PulseCapture::start(
                PulseCapture::Options{options_.soundServer, configuration_.capturesAudio,
                                      configuration_.captureMicrophone,
                                      configuration_.excludesCurrentProcessAudio},
                std::move(handlers), hostClock());
            if (!sound) return std::unexpected(sound.error());
            sound_ = std::move(*sound);
        }
        auto [shots, converting] = qov::channel<Shot>();
        converter_ = std::thread([this, c = std::move(converting)]() mutable { convert(c); });
        thread_ = std::thread([this, s = std::move(shots)]() mutable { run(std::move(s)); });
        return {};
    }

    std::expected<void, HostError> stopCapture() override {
        halt();
        return {};
    }

  private:
    void halt() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The grabs taken still go out; the converter ends with the grabbing thread's channel.
        if (thread_.joinable()) thread_.join();
        if (converter_.joinable()) converter_.join();
        if (sound_) sound_->stop();
    }

    void deliver(OutputType type, const SampleBuffer& sample) {
        if (failed_.load()) return;
        // The writer starts at its first frame and drops sound that comes before it, but a frame
        // is handed over only after its conversion: sound of the same moments waits for it.
        std::lock_guard lock(soundMutex_);
        if (type != OutputType::screen && !frameDelivered_) {
            if (early_.size() < kEarlySamples) early_.emplace_back(type, sample);
            return;
        }
        to(type, sample);
        if (type == OutputType::screen && !frameDelivered_) {
            frameDelivered_ = true;
            for (const auto& [t, s] : early_) to(t, s);
            early_.clear();
        }
    }

    void to(OutputType type, const SampleBuffer& sample) {
        auto it = outputs_.find(type);
        if (it != outputs_.end()) it->second->streamDidOutput(sample, type);
    }

    // Like a stream the system stops, this one delivers nothing after its first error.
    void fail(const HostError& error) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || failed_.exchange(true)) return;
        }
        wake_.notify_all();
        if (delegate_) delegate_->streamDidStop(error);
    }

    struct Shot {
        ScreenShot shot;
        HostTime at;
    };

    void run(qov::Sender<Shot> shots) {
        const auto interval = configuration_.minimumFrameInterval > std::chrono::nanoseconds::zero()
                                  ? configuration_.minimumFrameInterval
                                  : std::chrono::nanoseconds(1'000'000'000 / 30);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, next, [&] { return stopping_ || failed_.load(); }))
                    return;
            }
            if (auto updated = grabber_->update(); !updated) return fail(updated.error());
            // Frame times that passed while this one was due; lost only if the screen changed.
            const auto behind = (std::chrono::steady_clock::now() - next) / interval;
            if (grabber_->changed()) {
                if (grabber_->canGrab()) {
                    const HostTime at = hostClock().now();
                    auto shot = grabber_->grab();
                    if (!shot) return fail(shot.error());
                    (void)shots.send(Shot{std::move(*shot), at});
                    counts_->framesMissed.fetch_add(behind);
                } else {
                    // Every grab still waits for its conversion: this frame time is lost too.
                    counts_->framesMissed.fetch_add(behind + 1);
                }
            }
            next += interval * (behind + 1);
        }
    }

    void convert(qov::Receiver<Shot>& shots) {
        while (auto shot = shots.recv()) {
            auto frame = frames_->convert(shot->shot.picture);
            shot->shot = {};  // its memory can take the next grab
            if (!frame) continue;
            SampleBuffer sample;
            sample.presentationTime = shot->at;
            sample.attachments.push_back(FrameInfo{kFrameStatusComplete});
            sample.video = std::move(frame);
            deliver(OutputType::screen, sample);
            counts_->framesGrabbed.fetch_add(1);
        }
    }

    LinuxCaptureOptions options_;
    StreamConfiguration configuration_;
    std::shared_ptr<StreamDelegate> delegate_;
    std::shared_ptr<LinuxCaptureHost::Counts> counts_;
    std::map<OutputType, std::shared_ptr<StreamOutput>> outputs_;
    std::unique_ptr<X11Grabber> grabber_;
    std::unique_ptr<ScreenFrames> frames_;
    std::unique_ptr<PulseCapture> sound_;
    std::mutex soundMutex_;  // keeps sound in order across the hand-over of the first frame
    bool frameDelivered_ = false;
    std::vector<std::pair<OutputType, SampleBuffer>> early_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
    std::atomic<bool> failed_{false};
    std::thread converter_;
    std::thread thread_;
};

}  // namespace

LinuxCaptureHost::LinuxCaptureHost(LinuxCaptureOptions options) : options_(std::move(options)) {}

bool LinuxCaptureHost::preflightScreenCaptureAccess() {
    return x11DefaultScreen(options_.display).has_value();
}

MicrophoneAuthorization LinuxCaptureHost::microphoneAuthorization() {
    return soundServerHasDefaultSource(options_.soundServer, options_.soundServerTimeout)
               ? MicrophoneAuthorization::authorized
               : MicrophoneAuthorization::denied;
}

std::expected<std::vector<Display>, HostError> LinuxCaptureHost::shareableDisplays() {
    auto screen = x11DefaultScreen(options_.display);
    if (!screen) return std::vector<Display>{};
    return std::vector<Display>{Display{static_cast<std::uint32_t>(screen->number),
                                        static_cast<double>(screen->width),
                                        static_cast<double>(screen->height), 1}};
}

std::uint32_t LinuxCaptureHost::mainDisplayID() {
    int screen = 0;
    int number = 0;
    char* host = nullptr;
    const int parsed = xcb_parse_display(
        options_.display.empty() ? nullptr : options_.display.c_str(), &host, &number, &screen);
    std::free(host);
    return parsed ? static_cast<std::uint32_t>(screen) : 0;
}

std::expected<std::unique_ptr<CaptureStream>, HostError> LinuxCaptureHost::makeStream(
    const Display&, const StreamConfiguration& configuration,
    std::shared_ptr<StreamDelegate> delegate) {
    return std::make_unique<LinuxStream>(options_, configuration, std::move(delegate), counts_);
}

}  // namespace QovmarkMac::host
