// One stream: the cast's pictures converted and delivered on PipeWire's thread, the sound as on
// X11 (screen_stream.h); the cast ending, PipeWire going away or a sound source failing stops it.
#include "QovmarkMac/host/linux/capture_wayland.h"

#include "QovmarkMac/host/linux/pipewire_screen.h"
#include "QovmarkMac/host/linux/pulse_capture.h"
#include "base/error.h"

namespace QovmarkMac::host {
namespace {

constexpr std::chrono::nanoseconds kFrameInterval{1'000'000'000 / 30};

class WaylandStream final : public ScreenStream {
  public:
    WaylandStream(const WaylandCaptureOptions& options, StreamConfiguration configuration,
                  std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<ScreenCounts> counts,
                  std::unique_ptr<WaylandCaptureHost::Opened> opened)
        : ScreenStream(options.soundServer, configuration, std::move(delegate), std::move(counts)),
          opened_(std::move(opened)) {}

    ~WaylandStream() override {
        halt();
        // The cast ends with the portal's session, after PipeWire's reader has gone.
        if (opened_) opened_->screen.reset();
    }

  private:
    std::expected<void, HostError> openScreen() override {
        if (!opened_)
            return std::unexpected(
                HostError{HostError::Domain::captureStream, 0, "The screen cast has ended"});
        return {};
    }

    void runScreen() override {
        opened_->cast->watch([this](const HostError& e) { fail(e); });
        PipeWireScreen::Handlers handlers;
        handlers.picture = [this](const ScreenPicture& picture, HostTime at) {
            if (!stopping()) deliverPicture(picture, at);
        };
        handlers.replaced = [this] { counts().framesMissed.fetch_add(1); };
        handlers.failed = [this](const HostError& e) { fail(e); };
        opened_->screen->start(std::move(handlers));
    }

    void haltScreen() override {
        if (!opened_) return;
        opened_->screen->stop();
        opened_->cast->watch({});
    }

    std::unique_ptr<WaylandCaptureHost::Opened> opened_;
};

}  // namespace

WaylandCaptureHost::WaylandCaptureHost(WaylandCaptureOptions options)
    : options_(std::move(options)) {}

WaylandCaptureHost::~WaylandCaptureHost() = default;

bool WaylandCaptureHost::preflightScreenCaptureAccess() {
    return options_.source && options_.source->granted();
}

bool WaylandCaptureHost::requestScreenCaptureAccess() {
    return options_.source && options_.source->request();
}

MicrophoneAuthorization WaylandCaptureHost::microphoneAuthorization() {
    return soundServerHasDefaultSource(options_.soundServer, options_.soundServerTimeout)
               ? MicrophoneAuthorization::authorized
               : MicrophoneAuthorization::denied;
}

std::expected<std::unique_ptr<WaylandCaptureHost::Opened>, HostError> WaylandCaptureHost::open() {
    QOV_TRY(cast, options_.source->cast());
    QOV_TRY(screen, PipeWireScreen::open(cast->takeConnection(), cast->node(), kFrameInterval,
                                         options_.formatLimit));
    return std::make_unique<Opened>(Opened{std::move(cast), std::move(screen)});
}

std::expected<std::vector<Display>, HostError> WaylandCaptureHost::shareableDisplays() {
    const std::vector<Display> unsized{Display{0, 0, 0, 1}};
    {
        std::lock_guard lock(mutex_);
        pending_.reset();  // a start that went no further than this
    }
    if (!preflightScreenCaptureAccess()) return unsized;
    auto opened = open();
    if (!opened) {
        // A grant the portal no longer honours is gone: the start reads as not permitted.
        if (opened.error().domain == HostError::Domain::captureStream &&
            opened.error().code == kCaptureStreamUserDeclined)
            return unsized;
        return std::unexpected(opened.error());
    }
    const Display display{0, static_cast<double>((*opened)->screen->width()),
                          static_cast<double>((*opened)->screen->height()), 1};
    std::lock_guard lock(mutex_);
    pending_ = std::move(*opened);
    return std::vector<Display>{display};
}

void WaylandCaptureHost::startAbandoned() {
    std::unique_ptr<Opened> opened;
    {
        std::lock_guard lock(mutex_);
        opened = std::move(pending_);
    }
    // PipeWire's reader goes before the portal's session, as when a stream ends.
    if (opened) opened->screen.reset();
}

std::expected<std::unique_ptr<CaptureStream>, HostError> WaylandCaptureHost::makeStream(
    const Display&, const StreamConfiguration& configuration,
    std::shared_ptr<StreamDelegate> delegate) {
    std::unique_ptr<Opened> opened;
    {
        std::lock_guard lock(mutex_);
        opened = std::move(pending_);
    }
    if (!opened) {
        QOV_TRY(fresh, open());
        opened = std::move(fresh);
    }
    return std::make_unique<WaylandStream>(options_, configuration, std::move(delegate), counts_,
                                           std::move(opened));
}

}  // namespace QovmarkMac::host
