// Everything here runs on the reader's PipeWire thread, or under that thread's lock.
#include "QovmarkMac/host/linux/pipewire_screen.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/host/linux/pipewire_library.h"

namespace QovmarkMac::host {
namespace {

HostError streamError(std::string text) {
    return HostError{HostError::Domain::captureStream, 0, std::move(text)};
}

}  // namespace

struct PipeWireScreen::Impl {
    const pw::Library* pw = nullptr;
    std::chrono::nanoseconds interval{0};
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_source* timer = nullptr;

    // Read by open() and start() on their own thread.
    std::mutex mutex;
    std::condition_variable agreed;
    bool negotiated = false;
    int startWidth = 0;
    int startHeight = 0;
    std::optional<HostError> error;

    // The loop thread's own, or under its lock.
    bool closing = false;
    bool streaming = false;
    bool started = false;
    Handlers handlers;
    int width = 0;
    int height = 0;
    ScreenPixels pixels = ScreenPixels::bgrx;
    pw_buffer* held = nullptr;
    // Frame times are slots of one interval from the first picture out, one picture each, as
    // the X11 host grabs: pictures that come unevenly at the node's own rate are not lost.
    std::optional<HostTime> origin;
    std::int64_t lastSlot = -1;

    ~Impl() {
        if (thread) {
            pw->pw_thread_loop_lock(thread);
            closing = true;
            handlers = {};
            if (stream) {
                pw->pw_stream_disconnect(stream);
                pw->pw_stream_destroy(stream);
            }
            if (core) pw->pw_core_disconnect(core);
            pw->pw_thread_loop_unlock(thread);
            pw->pw_thread_loop_stop(thread);
        }
        if (context) pw->pw_context_destroy(context);
        if (thread) pw->pw_thread_loop_destroy(thread);
    }

    void fail(HostError e) {
        if (closing) return;
        {
            std::lock_guard lock(mutex);
            if (error) return;
            error = e;
        }
        agreed.notify_all();
        if (started && handlers.failed) handlers.failed(e);
    }

    void give(pw_buffer* b, HostTime at) {
        const spa_data& d = b->buffer->datas[0];
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
        const std::uint64_t needed = static_cast<std::uint64_t>(stride) * height;
        const bool whole = d.data && width > 0 && height > 0 && stride >= width * 4 &&
                           d.chunk->offset <= d.maxsize && needed <= d.maxsize - d.chunk->offset;
        if (!whole || !started || !handlers.picture) return;
        handlers.picture(ScreenPicture{static_cast<const std::uint8_t*>(d.data) + d.chunk->offset,
                                       width, height, stride, pixels},
                         at);
    }

    void release(pw_buffer*& b) {
        if (b) pw->pw_stream_queue_buffer(stream, b);
        b = nullptr;
    }

    void process() {
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw->pw_stream_dequeue_buffer(stream)) {
            release(newest);
            newest = b;
        }
        if (!newest) return;
        const spa_data& d = newest->buffer->datas[0];
        // A buffer without a picture (a cursor move, a frame the compositor dropped) says nothing.
        if (newest->buffer->n_datas < 1 || d.chunk->size == 0 ||
            (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return release(newest);
        const HostTime now = hostClock().now();
        if (held) {
            release(held);
            if (started && handlers.replaced) handlers.replaced();
        }
        if (started && (!origin || slot(now) > lastSlot)) {
            out(newest, now);
            return release(newest);
        }
        // Before the start, the newest picture waits for it: a still screen sends no other.
        held = newest;
        if (started) arm(*origin + interval * (lastSlot + 1) - now);
    }

    std::int64_t slot(HostTime at) const { return (at - *origin) / interval; }

    void out(pw_buffer* b, HostTime now) {
        if (!origin) origin = now;
        lastSlot = slot(now);
        give(b, now);
    }

    void arm(std::chrono::nanoseconds wait) {
        timespec value{static_cast<time_t>(wait.count() / 1'000'000'000),
                       static_cast<long>(std::max<std::int64_t>(wait.count() % 1'000'000'000, 1))};
        pw_loop_update_timer(pw->pw_thread_loop_get_loop(thread), timer, &value, nullptr, false);
    }

    // A held picture goes out at its frame time, and is timed then: it is what the screen shows.
    void due() {
        if (!held || !started) return;
        out(held, hostClock().now());
        release(held);
    }

    void formatChanged(const spa_pod* param) {
        if (!param) return;
        spa_video_info_raw info{};
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
            spa_format_video_raw_parse(param, &info) < 0)
            return fail(streamError("The screen stream's format cannot be read"));
        switch (info.format) {
            case SPA_VIDEO_FORMAT_BGRx:
            case SPA_VIDEO_FORMAT_BGRA:
                pixels = ScreenPixels::bgrx;
                break;
            case SPA_VIDEO_FORMAT_RGBx:
            case SPA_VIDEO_FORMAT_RGBA:
                pixels = ScreenPixels::rgbx;
                break;
            default:
                return fail(streamError("The screen stream's pixel format is not supported"));
        }
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);
        // Pictures in memory this process can map, never GPU buffers; few of them, as each
        // holds a whole screen.
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(width * height * 4), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(width * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
        pw->pw_stream_update_params(stream, params, 1);
        {
            std::lock_guard lock(mutex);
            if (!negotiated) {
                negotiated = true;
                startWidth = width;
                startHeight = height;
            }
        }
        agreed.notify_all();
    }

    void stateChanged(pw_stream_state state, const char* message) {
        if (state == PW_STREAM_STATE_STREAMING) streaming = true;
        if (state == PW_STREAM_STATE_ERROR)
            fail(streamError(std::string("The screen stream failed: ") +
                             (message ? message : "no reason given")));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            fail(streamError("The screen stream was disconnected"));
    }
};

namespace {

using Impl = PipeWireScreen::Impl;

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        static_cast<Impl*>(data)->fail(streamError(
            res == -EPIPE ? std::string("PipeWire went away")
                          : std::string("PipeWire failed: ") + (message ? message : "")));
    };
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<Impl*>(data)->stateChanged(state, error);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format) static_cast<Impl*>(data)->formatChanged(param);
    };
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->held == buffer) impl->held = nullptr;
    };
    e.process = [](void* data) { static_cast<Impl*>(data)->process(); };
    return e;
}();

}  // namespace

std::expected<std::unique_ptr<PipeWireScreen>, HostError> PipeWireScreen::open(
    qov::Fd fd, std::uint32_t node, std::chrono::nanoseconds interval,
    std::chrono::milliseconds limit) {
    auto library = pw::load();
    if (!library) return std::unexpected(streamError(library.error()));
    auto impl = std::make_unique<Impl>();
    const pw::Library& pw = **library;
    impl->pw = &pw;
    impl->interval = interval;
    impl->thread = pw.pw_thread_loop_new("qov-screen", nullptr);
    if (!impl->thread) return std::unexpected(streamError("Cannot start PipeWire's thread"));
    pw_loop* loop = pw.pw_thread_loop_get_loop(impl->thread);
    impl->context = pw.pw_context_new(loop, nullptr, 0);
    if (!impl->context) return std::unexpected(streamError("Cannot make a PipeWire context"));
    if (pw.pw_thread_loop_start(impl->thread) < 0)
        return std::unexpected(streamError("Cannot start PipeWire's thread"));

    pw.pw_thread_loop_lock(impl->thread);
    // PipeWire owns the connection from here, and closes it even when it cannot connect.
    impl->core = pw.pw_context_connect_fd(impl->context, fd.release(), nullptr, 0);
    if (impl->core) {
        pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
        impl->timer = pw_loop_add_timer(
            loop, [](void* data, std::uint64_t) { static_cast<Impl*>(data)->due(); }, impl.get());
        impl->stream =
            pw.pw_stream_new(impl->core, "Qovmark screen",
                             pw.pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (impl->stream) {
        pw.pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size{1920, 1080}, smallest{1, 1}, largest{16384, 16384};
        // The node's frame rate is taken as it comes: pictures beyond ours are left out here.
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest)))};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw.pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
            impl->fail(streamError("Cannot connect to the screen stream"));
    }
    const bool connected = impl->core && impl->stream;
    pw.pw_thread_loop_unlock(impl->thread);
    if (!connected) return std::unexpected(streamError("PipeWire does not answer"));

    std::unique_lock lock(impl->mutex);
    if (!impl->agreed.wait_for(lock, limit, [&] { return impl->negotiated || impl->error; }))
        return std::unexpected(streamError("The screen stream agreed no format in time"));
    if (impl->error && !impl->negotiated) return std::unexpected(*impl->error);
    lock.unlock();
    return std::unique_ptr<PipeWireScreen>(new PipeWireScreen(std::move(impl)));
}

PipeWireScreen::PipeWireScreen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireScreen::~PipeWireScreen() = default;

int PipeWireScreen::width() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->startWidth;
}

int PipeWireScreen::height() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->startHeight;
}

void PipeWireScreen::start(Handlers handlers) {
    impl_->pw->pw_thread_loop_lock(impl_->thread);
    impl_->handlers = std::move(handlers);
    impl_->started = true;
    std::optional<HostError> early;
    {
        std::lock_guard lock(impl_->mutex);
        early = impl_->error;
    }
    if (early && impl_->handlers.failed) impl_->handlers.failed(*early);
    if (impl_->held) impl_->arm(std::chrono::nanoseconds(1));
    impl_->pw->pw_thread_loop_unlock(impl_->thread);
}

void PipeWireScreen::stop() {
    impl_->pw->pw_thread_loop_lock(impl_->thread);
    impl_->handlers = {};
    impl_->started = false;
    impl_->pw->pw_thread_loop_unlock(impl_->thread);
}

}  // namespace QovmarkMac::host
