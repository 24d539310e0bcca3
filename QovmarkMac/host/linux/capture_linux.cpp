// One stream: a thread that grabs the screen when something was drawn, at most at the configured
// rate, and a second that converts and delivers the grabs, so that a slow conversion never makes
// a grab late; sound and failures as every Linux stream has them (screen_stream.h).
#include "QovmarkMac/host/linux/capture_linux.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "QovmarkMac/host/linux/pulse_capture.h"
#include "QovmarkMac/host/linux/screen_stream.h"
#include "QovmarkMac/host/linux/x11_screen.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/thread.h"

namespace QovmarkMac::host {
namespace {

class LinuxStream final : public ScreenStream {
  public:
    LinuxStream(const LinuxCaptureOptions& options, StreamConfiguration configuration,
                std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<ScreenCounts> counts)
        : ScreenStream(options.soundServer, configuration, std::move(delegate), std::move(counts)),
          display_(options.display) {}

    ~LinuxStream() override { halt(); }

  private:
    std::expected<void, HostError> openScreen() override {
        QOV_TRY(grabber, X11Grabber::open(display_));
        grabber_ = std::move(grabber);
        return {};
    }

    void runScreen() override {
        auto [shots, converting] = qov::channel<Shot>();
        converter_ = qov::start_thread_or_throw(
            "qov-convert", [this, c = std::move(converting)]() mutable { convertShots(c); });
        thread_ = qov::start_thread_or_throw(
            "qov-grab", [this, s = std::move(shots)]() mutable { run(std::move(s)); });
    }

    void haltScreen() override {
        // The grabs taken still go out; the converter ends with the grabbing thread's channel.
        if (thread_.joinable()) thread_.join();
        if (converter_.joinable()) converter_.join();
    }

    struct Shot {
        ScreenShot shot;
        HostTime at;
    };

    void run(qov::Sender<Shot> shots) {
        const auto interval =
            configuration().minimumFrameInterval > std::chrono::nanoseconds::zero()
                ? configuration().minimumFrameInterval
                : std::chrono::nanoseconds(1'000'000'000 / 30);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            if (ends(next)) return;
            if (auto updated = grabber_->update(); !updated) return fail(updated.error());
            // Frame times that passed while this one was due; lost only if the screen changed.
            const auto behind = (std::chrono::steady_clock::now() - next) / interval;
            if (grabber_->changed()) {
                if (grabber_->canGrab()) {
                    const HostTime at = hostClock().now();
                    auto shot = grabber_->grab();
                    if (!shot) return fail(shot.error());
                    (void)shots.send(Shot{std::move(*shot), at});
                    counts().framesMissed.fetch_add(behind);
                } else {
                    // Every grab still waits for its conversion: this frame time is lost too.
                    counts().framesMissed.fetch_add(behind + 1);
                }
            }
            next += interval * (behind + 1);
        }
    }

    void convertShots(qov::Receiver<Shot>& shots) {
        while (auto shot = shots.recv()) {
            auto frame = convert(shot->shot.picture, shot->shot.drawn);
            shot->shot = {};  // its memory can take the next grab
            deliverFrame(std::move(frame), shot->at);
        }
    }

    std::string display_;
    std::unique_ptr<X11Grabber> grabber_;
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
