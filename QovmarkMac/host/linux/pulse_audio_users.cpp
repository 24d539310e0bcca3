/*
 * Reads the sound server's recording streams (source outputs) and playback streams (sink inputs)
 * through the PulseAudio client API, and presents them as a numbered list of per-process audio
 * objects. processListSize does the reading: it connects or reuses the connection, lists both
 * kinds of stream on a private main loop, and groups them into objects_. processList,
 * runningInput, runningOutput, pid and bundleID then answer for ids 1 to n of that grouping until
 * the next processListSize. The context and loop are kept between readings and torn down after any
 * failure, so the next reading connects afresh.
 */
#include "QovmarkMac/host/linux/pulse_audio_users.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>

#include "base/error.h"

namespace QovmarkMac::host {
namespace {

// One reading waits at most this long for the sound server, connecting included.
constexpr std::chrono::milliseconds kTimeout{500};
// An object of an earlier reading, as the audio layer answers for a bad object ('!obj').
constexpr std::int32_t kBadObject = 560947818;

// Shared by both list callbacks; pending starts at 2, one for each list, and drops when a list
// ends or its operation could not be started.
struct ListState {
    std::vector<PulseStream>* streams;
    int pending = 2;
    bool failed = false;
};

// None when the property is missing, not wholly numeric, or not positive: "1234" gives 1234, "12a"
// and "0" give none.
std::optional<std::int32_t> processID(const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) return std::nullopt;
    std::int32_t pid = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc() || at != end || pid <= 0) return std::nullopt;
    return pid;
}

template <class Info>
void collect(const Info* info, int eol, ListState& state, bool recording) {
    // eol is 0 for an entry, positive at the list's normal end and negative on error; every
    // nonzero value ends this list.
    if (eol < 0) state.failed = true;
    if (eol != 0) {
        --state.pending;
        return;
    }
    state.streams->push_back(
        {recording, info->corked != 0, processID(info->proplist), info->client});
}

}  // namespace

std::vector<AudioProcessObject> groupByProcess(const std::vector<PulseStream>& streams) {
    std::vector<AudioProcessObject> objects;
    for (const auto& s : streams) {
        AudioProcessObject* o = nullptr;
        for (auto& existing : objects) {
            // Streams with a PID are merged by PID; those without are merged by client index, and
            // only with other PID-less objects.
            const bool same =
                s.pid ? existing.pid == s.pid : !existing.pid && existing.client == s.client;
            if (same) {
                o = &existing;
                break;
            }
        }
        // A corked stream still makes its object, so a process whose streams are all paused is
        // listed with input and output both false.
        if (!o) o = &objects.emplace_back(AudioProcessObject{s.pid, s.client, false, false});
        if (s.corked) continue;
        (s.recording ? o->input : o->output) = true;
    }
    return objects;
}

PulseAudioUsers::PulseAudioUsers(ProcApps& apps) : apps_(apps) {}

PulseAudioUsers::~PulseAudioUsers() {
    disconnect();
}

// The context is released before the loop it was created on.
void PulseAudioUsers::disconnect() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

// Runs the loop one iteration at a time, polling no longer than the time left; false on deadline
// or a loop error, true once done() holds.
bool PulseAudioUsers::runUntil(const std::function<bool()>& done, Deadline deadline) {
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (pa_mainloop_prepare(loop_, static_cast<int>(us)) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
}

std::int32_t PulseAudioUsers::connect(Deadline deadline) {
    // A ready connection is reused; any other state is rebuilt from scratch.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return PA_OK;
    disconnect();
    loop_ = pa_mainloop_new();
    if (!loop_) return PA_ERR_INTERNAL;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "qovmark detection");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), nullptr, props);
    pa_proplist_free(props);
    if (!context_) {
        disconnect();
        return PA_ERR_INTERNAL;
    }
    // Detection never starts a sound server of its own.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const std::int32_t code = pa_context_errno(context_);
        disconnect();
        return code;
    }
    // Settled means ready, or failed or terminated.
    auto settled = [this] {
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    };
    const bool answered = runUntil(settled, deadline);
    if (answered && pa_context_get_state(context_) == PA_CONTEXT_READY) return PA_OK;
    const std::int32_t code = answered ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
    disconnect();
    // A connection that ended without an error code is still reported as refused, so callers never
    // get PA_OK for a failure.
    return code == PA_OK ? PA_ERR_CONNECTIONREFUSED : code;
}

AudioRead<std::vector<PulseStream>> PulseAudioUsers::readStreams() {
    // One 500 ms deadline covers connecting and both listings together.
    const Deadline deadline = std::chrono::steady_clock::now() + kTimeout;
    if (const std::int32_t code = connect(deadline); code != PA_OK) return std::unexpected(code);
    std::vector<PulseStream> streams;
    ListState state{&streams};
    pa_operation* ops[2] = {pa_context_get_source_output_info_list(
                                context_,
                                [](pa_context*, const pa_source_output_info* i, int eol, void* s) {
                                    collect(i, eol, *static_cast<ListState*>(s), true);
                                },
                                &state),
                            pa_context_get_sink_input_info_list(
                                context_,
                                [](pa_context*, const pa_sink_input_info* i, int eol, void* s) {
                                    collect(i, eol, *static_cast<ListState*>(s), false);
                                },
                                &state)};
    for (auto* op : ops) {
        // An operation that could not be started counts as its list ending, and as a failure.
        if (!op) --state.pending, state.failed = true;
    }
    const bool answered = runUntil([&] { return state.pending <= 0; }, deadline);
    std::int32_t code = PA_OK;
    if (!answered) {
        code = PA_ERR_TIMEOUT;
    } else if (state.failed) {
        code = pa_context_errno(context_);
        if (code == PA_OK) code = PA_ERR_UNKNOWN;
    }
    for (auto* op : ops) {
        if (!op) continue;
        // The callbacks hold `state`, which goes away with this call.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (code != PA_OK) {
        // Dropping the connection after any failure makes the next reading start fresh.
        disconnect();
        return std::unexpected(code);
    }
    return streams;
}

AudioRead<std::uint32_t> PulseAudioUsers::processListSize() {
    // Cleared first, so a failed reading leaves no objects and every id then answers as a bad
    // object.
    objects_.clear();
    QOV_TRY(streams, readStreams());
    objects_ = groupByProcess(streams);
    // The size is in bytes: four per 32-bit id.
    return static_cast<std::uint32_t>(objects_.size() * 4);
}

AudioRead<std::vector<std::uint32_t>> PulseAudioUsers::processList(std::size_t capacity) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < objects_.size() && i < capacity; ++i)
        ids.push_back(static_cast<std::uint32_t>(i + 1));
    return ids;
}

const AudioProcessObject* PulseAudioUsers::object(std::uint32_t id) const {
    if (id == 0 || id > objects_.size()) return nullptr;
    return &objects_[id - 1];
}

AudioRead<std::uint32_t> PulseAudioUsers::runningInput(std::uint32_t id) {
    const auto* o = object(id);
    if (!o) return std::unexpected(kBadObject);
    return o->input ? 1u : 0u;
}

AudioRead<std::uint32_t> PulseAudioUsers::runningOutput(std::uint32_t id) {
    const auto* o = object(id);
    if (!o) return std::unexpected(kBadObject);
    return o->output ? 1u : 0u;
}

AudioRead<std::int32_t> PulseAudioUsers::pid(std::uint32_t id) {
    const auto* o = object(id);
    if (!o) return std::unexpected(kBadObject);
    // An object grouped by client index has no PID to report.
    if (!o->pid) return std::unexpected(static_cast<std::int32_t>(PA_ERR_NOENTITY));
    return *o->pid;
}

AudioRead<std::optional<std::string>> PulseAudioUsers::bundleID(std::uint32_t id) {
    const auto* o = object(id);
    if (!o) return std::unexpected(kBadObject);
    // No PID is an answer with no bundle ID, not an error.
    if (!o->pid) return std::optional<std::string>{};
    return apps_.bundleIDOf(*o->pid);
}

}  // namespace QovmarkMac::host
