#pragma once
// The capture host of a Wayland desktop: the screen as the compositor casts it (the XDG
// ScreenCast portal hands out a PipeWire node), the sound from the PulseAudio sources as on X11.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QovmarkMac/host/capture_stream.h"
#include "QovmarkMac/host/linux/screen_stream.h"
#include "base/fd.h"

namespace QovmarkMac::host {

class PipeWireScreen;

// One cast of the screen: a connection to PipeWire and the node that carries the pictures.
// Destroying it ends the cast.
class ScreenCast {
  public:
    virtual ~ScreenCast() = default;
    // The connection, handed over once; none after.
    virtual qov::Fd takeConnection() = 0;
    virtual std::uint32_t node() const = 0;
    // `ended` is called at most once, on any thread, when the cast ends by itself (the user or
    // the desktop stopped it, the portal went away); never after watch({}) has returned.
    virtual void watch(std::function<void(const HostError&)> ended) = 0;
};

// Who grants casts of the screen: the portal, or a test's stand-in.
class ScreenCastSource {
  public:
    virtual ~ScreenCastSource() = default;
    // A grant from an earlier consent is held.
    virtual bool granted() = 0;
    // Asks the user; true when a grant is held afterwards.
    virtual bool request() = 0;
    // A cast under the grant held, never asking the user. An error with the code
    // kCaptureStreamUserDeclined: the grant was not honoured, and is no longer held.
    virtual std::expected<std::unique_ptr<ScreenCast>, HostError> cast() = 0;
};

struct WaylandCaptureOptions {
    std::shared_ptr<ScreenCastSource> source;
    std::string soundServer;  // PulseAudio server; empty: the library's default
    std::chrono::milliseconds soundServerTimeout{2000};  // for the microphone question
    std::chrono::milliseconds formatLimit{5000};         // for the node's first format
};

class WaylandCaptureHost final : public CaptureHost {
  public:
    explicit WaylandCaptureHost(WaylandCaptureOptions options);
    ~WaylandCaptureHost() override;

    // Granted while the source holds a grant.
    bool preflightScreenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;
    MicrophoneAuthorization microphoneAuthorization() override;
    // The cast screen at the size its pictures come in. The cast starts here, since only its
    // pictures tell the size; the stream made next takes it over. Without a grant, a screen of
    // no size, which the permission check then refuses.
    std::expected<std::vector<Display>, HostError> shareableDisplays() override;
    std::uint32_t mainDisplayID() override { return 0; }
    std::expected<std::unique_ptr<CaptureStream>, HostError> makeStream(
        const Display& display, const StreamConfiguration& configuration,
        std::shared_ptr<StreamDelegate> delegate) override;
    // Ends the cast the display query started.
    void startAbandoned() override;

    const ScreenCounts& counts() const { return *counts_; }

    // A cast with its pictures flowing.
    struct Opened {
        std::unique_ptr<ScreenCast> cast;
        std::unique_ptr<PipeWireScreen> screen;
    };

  private:
    std::expected<std::unique_ptr<Opened>, HostError> open();

    WaylandCaptureOptions options_;
    std::shared_ptr<ScreenCounts> counts_ = std::make_shared<ScreenCounts>();
    std::mutex mutex_;
    std::unique_ptr<Opened> pending_;  // started by shareableDisplays, not yet taken
};

}  // namespace QovmarkMac::host
