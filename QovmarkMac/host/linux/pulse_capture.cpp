// PulseAudio capture on the library's threaded main loop: samples are delivered from the loop's
// thread as they are read; every wait at start has a deadline so a hung server cannot block it.
#include "QovmarkMac/host/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/pulse_format.h"
#include "QovmarkMac/host/linux/sound_mixer.h"
#include "base/error.h"

namespace QovmarkMac::host {
namespace {

constexpr int kSampleRate = static_cast<int>(kPulseRate);
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kBlock = std::chrono::milliseconds(10);
// The mix is handed out this often, up to this long ago.
constexpr auto kMixPeriod = std::chrono::microseconds(20'000);
constexpr auto kMixDelay = std::chrono::milliseconds(100);
// The longest the mix waits for a playing stream's late blocks before it gives that time silence,
// counted in the time this thread ran: a process stopped for longer waits for what the server
// kept meanwhile.
constexpr auto kMixHold = std::chrono::seconds(2);
// The longest a start waits for the sound of the players that play.
constexpr auto kFirstSoundWait = std::chrono::seconds(2);
// A stream this far behind is read in a hurry, and its timing is not to be trusted meanwhile.
constexpr auto kCatchingUp = std::chrono::milliseconds(500);
// A loss this long is logged when it is seen.
constexpr auto kLossWorthSaying = std::chrono::milliseconds(100);

HostError soundError(std::int64_t code, std::string text) {
    return HostError{HostError::Domain::captureStream, code, std::move(text)};
}

class Locked {
  public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// One connection to the server on a main loop of its own.
class Session {
  public:
    ~Session() { close(); }

    // Connects; the loop runs afterwards and is locked by the caller for each further step.
    std::expected<void, HostError> open(const std::string& server,
                                        std::chrono::steady_clock::time_point deadline) {
        deadline_ = deadline;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return std::unexpected(soundError(0, "cannot make a sound server loop"));
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Qovmark");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        context_ =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Qovmark", props);
        pa_proplist_free(props);
        if (!context_) return std::unexpected(soundError(0, "cannot make a sound server context"));
        pa_context_set_state_callback(context_, &Session::onContextState, this);
        // Never start a server of our own: no server is an answer.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(failure("No sound server"));
        if (pa_threaded_mainloop_start(loop_) < 0)
            return std::unexpected(soundError(0, "cannot start the sound server loop"));
        started_ = true;
        Locked lock(loop_);
        bool ready = waitUntil([&] {
            auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!ready)
            return std::unexpected(soundError(ETIMEDOUT, "The sound server did not answer"));
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return std::unexpected(failure("No sound server"));
        return {};
    }

    // Moves the deadline that bounds every wait (first the start's).
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

    // Waits (the loop locked) until `done` holds or the deadline passes (by default the start's).
    template <class Done>
    bool waitUntil(Done done) {
        return waitUntil(done, deadline_);
    }
    template <class Done>
    bool waitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
        deadline = std::min(deadline, deadline_);
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        pa_time_event* timer = pa_context_rttime_new(
            context_,
            pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(0, left.count())),
            &Session::onDeadline, this);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    // Runs an operation to its end (the loop locked); false when it did not finish in time.
    bool complete(pa_operation* op) {
        if (!op) return false;
        pa_operation_set_state_callback(op, &Session::onOperation, this);
        bool done = waitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    HostError failure(const std::string& what) const {
        int code = context_ ? pa_context_errno(context_) : 0;
        return soundError(code, what + ": " + pa_strerror(code));
    }

    // Stops the loop's thread; callbacks end with it.
    void close() {
        if (!loop_) return;
        if (started_) pa_threaded_mainloop_stop(loop_);
        started_ = false;
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::function<void()> onContextChange;  // called on the loop's thread, locked

  private:
    static void onContextState(pa_context*, void* self) {
        auto* s = static_cast<Session*>(self);
        if (s->onContextChange) s->onContextChange();
        pa_threaded_mainloop_signal(s->loop_, 0);
    }
    static void onOperation(pa_operation*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop_, 0);
    }
    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

struct Defaults {
    std::string sink;
    std::string source;
    std::string monitor;  // of the default sink
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    bool sourceExists = false;
};

// Reads the default sink's monitor and whether the default source exists (the loop locked).
bool readDefaults(Session& session, Defaults& out) {
    auto onServer = [](pa_context*, const pa_server_info* info, void* d) {
        auto* o = static_cast<Defaults*>(d);
        if (info && info->default_sink_name) o->sink = info->default_sink_name;
        if (info && info->default_source_name) o->source = info->default_source_name;
    };
    if (!session.complete(pa_context_get_server_info(session.context(), onServer, &out)))
        return false;
    if (!out.sink.empty()) {
        auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* d) {
            if (eol == 0 && info && info->monitor_source_name) {
                static_cast<Defaults*>(d)->monitor = info->monitor_source_name;
                static_cast<Defaults*>(d)->sinkIndex = info->index;
            }
        };
        if (!session.complete(pa_context_get_sink_info_by_name(session.context(), out.sink.c_str(),
                                                               onSink, &out)))
            return false;
    }
    if (!out.source.empty()) {
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* d) {
            if (eol == 0 && info) static_cast<Defaults*>(d)->sourceExists = true;
        };
        if (!session.complete(pa_context_get_source_info_by_name(
                session.context(), out.source.c_str(), onSource, &out)))
            return false;
    }
    return true;
}

}  // namespace

HostTime SampleTimeline::at(std::int64_t frames) const {
    return *anchor_ + HostTime(frames * 1'000'000'000 / sampleRate_);
}

SampleTimeline::Placed SampleTimeline::place(HostTime measured, std::int64_t frames,
                                             bool catchingUp) {
    Placed placed{measured, std::nullopt};
    const bool off = anchor_ && !catchingUp &&
                     (measured - at(placed_) > tolerance_ || at(placed_) - measured > tolerance_);
    if (!anchor_ || off) {
        if (anchor_ && measured - at(placed_) >= minimumGap_)
            placed.lost = LostSound{at(placed_), measured - at(placed_)};
        anchor_ = measured;
        placed_ = 0;
    }
    placed.at = at(placed_);
    placed_ += frames;
    return placed;
}

std::optional<LostSound> SampleTimeline::skip(std::int64_t frames) {
    if (!anchor_ || frames <= 0) return std::nullopt;
    const LostSound lost{at(placed_), at(placed_ + frames) - at(placed_)};
    placed_ += frames;
    return lost;
}

bool soundServerHasDefaultSource(const std::string& server, std::chrono::milliseconds timeout) {
    Session session;
    if (!session.open(server, std::chrono::steady_clock::now() + timeout)) return false;
    Defaults defaults;
    Locked lock(session.loop());
    return readDefaults(session, defaults) && defaults.sourceExists;
}

// The microphone is one recording of the default source. The system audio is a recording of each
// playback stream on the default sink (its monitor limited to that stream), mixed, so that the
// streams of this process and of the processes it started can be left out.
struct PulseCapture::Impl {
    struct Recording {
        Impl* owner = nullptr;
        bool microphone = false;
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
        SampleTimeline timeline{kSampleRate};
        bool ended = false;    // a playback stream's recording ends with the stream
        bool corked = false;   // a paused player's stream sends nothing to wait for
        MixHold::Source hold;  // where its last block added to the mix ends, and the mix's wait
        std::vector<LostSound> lost;     // the microphone's, until its next block carries them
        std::optional<HostTime> readTo;  // where its last block read ends
    };

    Session session;
    Handlers handlers;
    const HostClock* clock = nullptr;
    bool excludeOwnPlayback = true;
    std::chrono::milliseconds stopWait{0};
    // Under the loop's lock.
    std::unique_ptr<Recording> mic;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::string monitor;
    std::map<std::uint32_t, std::unique_ptr<Recording>> playback;
    std::optional<SoundMixer> mixer;
    std::vector<LostSound> mixLost;  // until the next block of the mix carries them
    MixHold hold{kMixDelay, kMixHold, 2 * kMixPeriod};
    pa_time_event* mixTimer = nullptr;
    bool running = false;
    bool stopped = false;
    bool reported = false;
    std::optional<HostTime> stopAt;  // while a stop reads what the server still holds

    bool delivering() const { return running && !stopped && !reported && handlers.deliver; }

    void fail(const HostError& error) {
        if (!running || stopped || reported) return;
        reported = true;
        if (handlers.failed) handlers.failed(error);
    }

    // Sound of `r` that the server could not deliver, or that came too late for the mix.
    void lose(Recording& r, const LostSound& lost, const char* why) {
        if (lost.length <= std::chrono::nanoseconds::zero()) return;
        (r.microphone ? r.lost : mixLost).push_back(lost);
        if (lost.length < kLossWorthSaying) return;
        char text[160];
        std::snprintf(text, sizeof text, "%s lost %.2f s of sound: %s",
                      r.microphone ? "The microphone" : "The system audio",
                      std::chrono::duration<double>(lost.length).count(), why);
        captureLog.info(text);
    }

    // Hands a block of the mix out with the losses seen since the last one.
    void deliverMix(std::optional<SampleBuffer> block) {
        if (!block || !delivering()) return;
        block->lost = std::exchange(mixLost, {});
        handlers.deliver(OutputType::audio, *block);
    }

    pa_stream* record(Recording& r, const std::string& device) {
        // What the server keeps for a reader held up is limited in bytes: 16-bit samples keep
        // 21 s of stereo where float would keep 10 s.
        const PulseFormat format = s16Format(r.microphone ? 1 : 2);
        pa_channel_map map;
        pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(
            session.context(), r.microphone ? "Microphone" : "System audio", &format, &map);
        if (!stream) return nullptr;
        r.stream = stream;
        pa_stream_set_state_callback(stream, &Impl::onStreamState, &r);
        pa_stream_set_read_callback(stream, &Impl::onRead, &r);
        if (!r.microphone) pa_stream_set_monitor_stream(stream, r.sinkInput);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            std::chrono::duration_cast<std::chrono::microseconds>(kBlock).count(), &format));
        auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) return nullptr;
        return stream;
    }

    std::expected<void, HostError> recordMicrophone(const std::string& source) {
        mic = std::make_unique<Recording>();
        mic->owner = this;
        mic->microphone = true;
        if (!record(*mic, source))
            return std::unexpected(session.failure("Cannot record " + source));
        bool settled = session.waitUntil([&] {
            auto s = pa_stream_get_state(mic->stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!settled)
            return std::unexpected(
                soundError(ETIMEDOUT, "The sound server did not start " + source));
        if (pa_stream_get_state(mic->stream) != PA_STREAM_READY)
            return std::unexpected(session.failure("Cannot record " + source));
        return {};
    }

    // A playback stream appeared or changed: record it while it plays on the default sink.
    void consider(const pa_sink_input_info& info) {
        auto it = playback.find(info.index);
        if (info.sink != sink) {
            if (it != playback.end()) it->second->ended = true;
            return;
        }
        if (it != playback.end()) {
            it->second->corked = info.corked != 0;
            return;
        }
        if (excludeOwnPlayback &&
            ownProcess(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)))
            return;
        auto r = std::make_unique<Recording>();
        r->owner = this;
        r->sinkInput = info.index;
        r->corked = info.corked != 0;
        // A stream gone before its recording starts simply ends that recording.
        if (!record(*r, monitor)) r->ended = true;
        playback.emplace(info.index, std::move(r));
    }

    static bool ownProcess(const char* pid) {
        if (!pid) return false;
        char* end = nullptr;
        long p = std::strtol(pid, &end, 10);
        if (end == pid || *end != '\0' || p <= 0) return false;
        const long self = static_cast<long>(getpid());
        // Up the parent chain: players started by this process are its own.
        for (int depth = 0; depth < 64 && p > 1; ++depth) {
            if (p == self) return true;
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return false;
            auto close = line.rfind(')');
            if (close == std::string::npos) return false;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            long parent = 0;
            if (!(rest >> state >> parent)) return false;
            p = parent;
        }
        return false;
    }

    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        if (eol == 0 && info) static_cast<Impl*>(self)->consider(*info);
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* s) {
        auto* self = static_cast<Impl*>(s);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (auto it = self->playback.find(index); it != self->playback.end())
                it->second->ended = true;
            return;
        }
        if (auto* op = pa_context_get_sink_input_info(context, index, &Impl::onInput, self))
            pa_operation_unref(op);
    }

    // Hands out the mix up to a little while ago: blocks of every stream for that time are in.
    // After this thread was held up (a busy machine, a stopped process), this timer comes before
    // the blocks that waited meanwhile: the mix then stops where a playing stream's blocks stop,
    // rather than give that time silence and drop the blocks when they come. A stream that sends
    // nothing while the mix waits 2 s of this thread's running is given up until it sends again.
    static void onMixTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* s) {
        auto* self = static_cast<Impl*>(s);
        for (auto it = self->playback.begin(); it != self->playback.end();) {
            if (!it->second->ended) {
                ++it;
                continue;
            }
            close(*it->second);
            it = self->playback.erase(it);
        }
        if (self->mixer) {
            std::vector<MixHold::Source*> sources;
            for (const auto& [index, r] : self->playback) {
                r->hold.playing = !r->corked;
                sources.push_back(&r->hold);
            }
            if (auto until = self->hold.until(self->clock->now(), sources))
                self->deliverMix(self->mixer->take(*until));
        }
        pa_context_rttime_restart(self->session.context(), event,
                                  pa_rtclock_now() + static_cast<pa_usec_t>(kMixPeriod.count()));
    }

    static void close(Recording& r) {
        if (!r.stream) return;
        pa_stream_set_read_callback(r.stream, nullptr, nullptr);
        pa_stream_set_state_callback(r.stream, nullptr, nullptr);
        pa_stream_disconnect(r.stream);
        pa_stream_unref(r.stream);
        r.stream = nullptr;
    }

    static void onStreamState(pa_stream* stream, void* s) {
        auto* r = static_cast<Recording*>(s);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (r->microphone) {
                r->owner->fail(r->owner->session.failure("Sound recording stopped"));
            } else {
                r->ended = true;
            }
        }
        pa_threaded_mainloop_signal(r->owner->session.loop(), 0);
    }

    static void onRead(pa_stream* stream, std::size_t, void* s) {
        auto* r = static_cast<Recording*>(s);
        Impl& self = *r->owner;
        const int channels = r->microphone ? 1 : 2;
        const std::size_t frameBytes = sizeof(std::int16_t) * static_cast<std::size_t>(channels);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                if (r->microphone) self.fail(self.session.failure("Cannot read recorded sound"));
                return;
            }
            if (bytes == 0) return;
            const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
            if (!data) {  // a hole: what was lost is silence at its place
                if (auto lost = r->timeline.skip(frames))
                    self.lose(*r, *lost, "the sound server left a hole");
                pa_stream_drop(stream);
                continue;
            }
            // The oldest unread frame was recorded one stream latency ago.
            const HostTime now = self.clock->now();
            HostTime measured = now - HostTime(frames * 1'000'000'000 / kSampleRate);
            pa_usec_t latency = 0;
            int negative = 0;
            bool catchingUp = false;
            if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
                const auto l = std::chrono::duration_cast<HostTime>(
                    std::chrono::microseconds(static_cast<std::int64_t>(latency)));
                measured = negative ? now + l : now - l;
                // Blocks that waited for this thread: the server's timing lags what is read.
                catchingUp = !negative && l > kCatchingUp;
            }
            const auto placed = r->timeline.place(measured, frames, catchingUp);
            const HostTime at = placed.at;
            if (placed.lost) self.lose(*r, *placed.lost, "the sound server did not deliver it");
            std::vector<float> samples(static_cast<std::size_t>(frames * channels));
            const auto* in = static_cast<const std::int16_t*>(data);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = in[i] / 32768.0f;
            const float* first = samples.data();
            if (!r->microphone) {
                if (self.mixer) {
                    if (const auto late = self.mixer->add(at, first, frames); late > 0)
                        self.lose(*r, LostSound{at, HostTime(late * 1'000'000'000 / kSampleRate)},
                                  "it came after the mix had passed");
                }
                if (!r->hold.reached) pa_threaded_mainloop_signal(self.session.loop(), 0);
                r->hold.reached = at + HostTime(frames * 1'000'000'000 / kSampleRate);
            } else if (self.delivering()) {
                self.deliverMicrophone(*r, at, std::move(samples));
            }
            r->readTo = at + HostTime(frames * 1'000'000'000 / kSampleRate);
            if (self.stopAt) pa_threaded_mainloop_signal(self.session.loop(), 0);
            pa_stream_drop(stream);
        }
    }

    // A block of the microphone's, with the losses counted since the last one.
    void deliverMicrophone(Recording& r, HostTime at, std::vector<float> samples) {
        auto audio = std::make_shared<AudioData>();
        audio->sampleRate = kSampleRate;
        audio->channels = 1;
        audio->samples = std::move(samples);
        SampleBuffer sample;
        sample.presentationTime = at;
        sample.audio = std::move(audio);
        sample.lost = std::exchange(r.lost, {});
        handlers.deliver(OutputType::microphone, sample);
    }

    // Whether a source's sound up to the stop's moment is still to be read, a block's length aside
    // (the server sends whole blocks). A source that went away, or never sent anything, has
    // nothing more to give.
    bool shortOfTheStop(const Recording& r) const {
        const HostTime until = *stopAt - 2 * std::chrono::duration_cast<HostTime>(kBlock);
        return r.stream && pa_stream_get_state(r.stream) == PA_STREAM_READY && !r.corked &&
               !r.ended && r.readTo && *r.readTo < until &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(session.context()));
    }
    bool readUpToTheStop() const {
        if (mic && shortOfTheStop(*mic)) return false;
        return std::ranges::none_of(
            playback, [&](const auto& entry) { return shortOfTheStop(*entry.second); });
    }

    // What the server had not delivered when the stop's wait ran out is lost; the tracks still
    // run to the stop, silent for that stretch. The mix's end, when it is to be the stop.
    std::optional<HostTime> loseWhatTheStopCut() {
        std::optional<HostTime> mixEnd;
        for (auto& [index, r] : playback) {
            if (!shortOfTheStop(*r)) continue;
            lose(*r, LostSound{*r->readTo, *stopAt - *r->readTo},
                 "the stop came before the sound server delivered it");
            mixEnd = stopAt;
        }
        if (mic && shortOfTheStop(*mic) && delivering()) {
            const HostTime from = *mic->readTo;
            lose(*mic, LostSound{from, *stopAt - from},
                 "the stop came before the sound server delivered it");
            deliverMicrophone(*mic, from,
                              std::vector<float>(static_cast<std::size_t>(
                                  (*stopAt - from).count() * kSampleRate / 1'000'000'000)));
        }
        return mixEnd;
    }

    std::expected<void, HostError> recordPlayback() {
        mixer.emplace(clock->now(), 2, kSampleRate);
        pa_context_set_subscribe_callback(session.context(), &Impl::onEvent, this);
        if (!session.complete(pa_context_subscribe(
                session.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) ||
            !session.complete(
                pa_context_get_sink_input_info_list(session.context(), &Impl::onInput, this)))
            return std::unexpected(session.failure("The sound server did not list its players"));
        mixTimer = pa_context_rttime_new(
            session.context(), pa_rtclock_now() + static_cast<pa_usec_t>(kMixPeriod.count()),
            &Impl::onMixTimer, this);
        if (!mixTimer) return std::unexpected(session.failure("Cannot time the sound mix"));
        // A player's recording starts with what it plays after it was connected: the recording
        // starts once each playing player's sound comes, so that it has sound from its first
        // instant. A player that sends nothing is not waited for long.
        session.waitUntil(
            [&] {
                return std::ranges::all_of(playback, [](const auto& entry) {
                    const Recording& r = *entry.second;
                    return r.corked || r.ended || r.hold.reached.has_value();
                });
            },
            std::chrono::steady_clock::now() + kFirstSoundWait);
        return {};
    }
};

PulseCapture::PulseCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseCapture::~PulseCapture() {
    stop();
}

std::expected<std::unique_ptr<PulseCapture>, HostError> PulseCapture::start(
    const Options& options, Handlers handlers, const HostClock& clock) {
    auto impl = std::make_unique<Impl>();
    impl->handlers = std::move(handlers);
    impl->clock = &clock;
    impl->excludeOwnPlayback = options.excludeOwnPlayback;
    impl->stopWait = options.stopWait;
    QOV_CHECK(impl->session.open(options.server, std::chrono::steady_clock::now() + kStartTimeout));
    Impl* raw = impl.get();
    auto capture = std::unique_ptr<PulseCapture>(new PulseCapture(std::move(impl)));
    Locked lock(raw->session.loop());
    raw->session.onContextChange = [raw] {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(raw->session.context())))
            raw->fail(raw->session.failure("The sound server went away"));
    };
    Defaults defaults;
    if (!readDefaults(raw->session, defaults))
        return std::unexpected(raw->session.failure("The sound server did not describe itself"));
    if (options.systemAudio && defaults.monitor.empty())
        return std::unexpected(soundError(0, "The sound server has no default output"));
    if (options.microphone && !defaults.sourceExists)
        return std::unexpected(soundError(0, "The sound server has no default input"));
    if (options.microphone) QOV_CHECK(raw->recordMicrophone(defaults.source));
    if (options.systemAudio) {
        raw->sink = defaults.sinkIndex;
        raw->monitor = defaults.monitor;
        QOV_CHECK(raw->recordPlayback());
    }
    raw->running = true;
    return capture;
}

void PulseCapture::stop() {
    if (!impl_ || !impl_->session.loop()) return;
    {
        Locked lock(impl_->session.loop());
        Impl& self = *impl_;
        // A reader held up by a busy machine is behind: what the server holds up to this moment
        // is the recording's too, and is read before the streams close.
        std::optional<HostTime> mixEnd;
        if (self.running && !self.reported) {
            self.stopAt = self.clock->now();
            self.session.setDeadline(std::chrono::steady_clock::now() + self.stopWait);
            if (!self.session.waitUntil([&] { return self.readUpToTheStop(); }))
                mixEnd = self.loseWhatTheStopCut();
        }
        // What was mixed so far still goes out, up to the last block that came in.
        if (self.mixer) {
            self.deliverMix(self.mixer->take(mixEnd));
            self.mixer.reset();
        }
        self.stopped = true;
        if (self.mixTimer)
            pa_threaded_mainloop_get_api(self.session.loop())->time_free(self.mixTimer);
        self.mixTimer = nullptr;
        pa_context_set_subscribe_callback(self.session.context(), nullptr, nullptr);
        if (self.mic) Impl::close(*self.mic);
        for (auto& [index, r] : self.playback) Impl::close(*r);
        self.playback.clear();
    }
    impl_->session.close();
}

}  // namespace QovmarkMac::host
