#pragma once
// Sound capture over PulseAudio (which PipeWire's pulse server answers too): the microphone from
// the default source, and the system audio as the default sink's monitor hears each player on it,
// mixed, leaving out this process's own players; 48 kHz float samples timed on the host clock.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/host/capture_types.h"

namespace QovmarkMac::host {

// True when the server at `server` (empty: the library's default) answers within `timeout` and
// names a default source that exists.
bool soundServerHasDefaultSource(const std::string& server, std::chrono::milliseconds timeout);

class PulseCapture {
  public:
    struct Handlers {
        // Called on the sound server's thread, never after stop() has returned.
        std::function<void(OutputType, const SampleBuffer&)> deliver;
        // The server or a stream went away; called at most once, on the server's thread.
        std::function<void(const HostError&)> failed;
    };

    struct Options {
        std::string server;  // empty: the library's default
        bool systemAudio = true;
        bool microphone = true;
        // Leaves out what this process and the processes it started play.
        bool excludeOwnPlayback = true;
        // The longest a stop waits for the sound up to it that the server still holds for a
        // reader that fell behind (a starved machine reads it at half its pace or less; the file
        // writer waits as long for its own queue); what has not come by then is lost.
        std::chrono::milliseconds stopWait = std::chrono::seconds(20);
    };

    // Connects and starts what is asked for; answers once it records (or has failed).
    static std::expected<std::unique_ptr<PulseCapture>, HostError> start(const Options& options,
                                                                         Handlers handlers,
                                                                         const HostClock& clock);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Returns when nothing more will be delivered.
    void stop();

    struct Impl;

  private:
    explicit PulseCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Keeps a source's samples on one steady timeline: each block follows the previous one unless the
// measured time drifts further than `tolerance`, which starts a new timeline there. A block that
// comes at least `minimumGap` later than the timeline expects it says that the sound between was
// lost: the sound server overran, or delivered nothing for that time (a shorter jump is the
// measure's own jitter).
class SampleTimeline {
  public:
    explicit SampleTimeline(int sampleRate,
                            std::chrono::nanoseconds tolerance = std::chrono::milliseconds(20),
                            std::chrono::nanoseconds minimumGap = std::chrono::milliseconds(50))
        : sampleRate_(sampleRate), tolerance_(tolerance), minimumGap_(minimumGap) {}
    struct Placed {
        HostTime at;                    // the block's presentation time
        std::optional<LostSound> lost;  // the stretch before it that never came
    };
    // Places a block of `frames` whose first frame was measured at `measured`. While the reader
    // catches up with blocks that waited for it (`catchingUp`), the measure is not to be trusted:
    // the block follows the previous one.
    Placed place(HostTime measured, std::int64_t frames, bool catchingUp = false);
    // `frames` were lost (a hole the server reported): the next block comes that much later.
    // None before the first block, which has no place yet.
    std::optional<LostSound> skip(std::int64_t frames);

  private:
    HostTime at(std::int64_t frames) const;
    int sampleRate_;
    std::chrono::nanoseconds tolerance_;
    std::chrono::nanoseconds minimumGap_;
    std::optional<HostTime> anchor_;
    std::int64_t placed_ = 0;
};

}  // namespace QovmarkMac::host
