#include "testing/pipewire_source.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "QovmarkMac/host/linux/pipewire_library.h"

namespace qov::testing {
namespace {

// Loaded as the program loads it.
const QovmarkMac::host::pw::Library& pw() {
    return **QovmarkMac::host::pw::load();
}

}  // namespace

struct PipeWireSource::Impl {
    Options options;
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};
    std::atomic<std::int64_t> sent{0};
    std::mutex mutex;
    std::condition_variable ready;
    // Under the thread loop's lock.
    int width = 0, height = 0;           // of the format agreed
    std::optional<std::uint32_t> still;  // the colour of the one picture to send
    bool stillSent = false;
    std::uint32_t counter = 0;
    std::vector<std::uint32_t> canvas;  // of the painter
    std::uint64_t frame = 0;

    ~Impl() {
        if (thread) {
            pw().pw_thread_loop_lock(thread);
            if (stream) pw().pw_stream_destroy(stream);
            if (core) pw().pw_core_disconnect(core);
            pw().pw_thread_loop_unlock(thread);
            pw().pw_thread_loop_stop(thread);
        }
        if (context) pw().pw_context_destroy(context);
        if (thread) pw().pw_thread_loop_destroy(thread);
    }

    const spa_pod* format(spa_pod_builder& b, int w, int h) const {
        spa_rectangle size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        // A variable frame rate up to 60, as compositors offer.
        spa_fraction variable{0, 1}, most{60, 1}, least{1, 1};
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(options.format),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
    }

    void painted() {
        const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (canvas.size() != pixels) canvas.assign(pixels, 0);
        if (!options.paint(canvas.data(), width, height, frame++)) return;
        pw_buffer* b = pw().pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data && pixels * 4 <= d.maxsize) {
            std::memcpy(d.data, canvas.data(), pixels * 4);
            d.chunk->offset = 0;
            d.chunk->stride = width * 4;
            d.chunk->size = static_cast<std::uint32_t>(pixels * 4);
            d.chunk->flags = 0;
        }
        pw().pw_stream_queue_buffer(stream, b);
        pw().pw_stream_trigger_process(stream);
        sent.fetch_add(1);
    }

    // 0xRRGGBB in the format's byte order.
    void paint(std::uint8_t* p, std::uint32_t colour) const {
        const std::uint8_t r = colour >> 16, g = (colour >> 8) & 0xff, bl = colour & 0xff;
        const bool rgb =
            options.format == SPA_VIDEO_FORMAT_RGBx || options.format == SPA_VIDEO_FORMAT_RGBA;
        p[0] = rgb ? r : bl;
        p[1] = g;
        p[2] = rgb ? bl : r;
        p[3] = 0xff;
    }

    void tick() {
        if (!stream || width <= 0 || (still && stillSent)) return;
        if (options.paint) return painted();
        pw_buffer* b = pw().pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        const int stride = width * 4;
        if (d.data && static_cast<std::uint64_t>(stride) * height <= d.maxsize) {
            const std::uint32_t colour = still ? *still : (counter++ * 0x2f1b37u) & 0xffffffu;
            auto* row = static_cast<std::uint8_t*>(d.data);
            for (int x = 0; x < width; ++x) paint(row + 4 * x, colour);
            for (int y = 1; y < height; ++y) std::memcpy(row + y * stride, row, stride);
            d.chunk->offset = 0;
            d.chunk->stride = stride;
            d.chunk->size = static_cast<std::uint32_t>(stride * height);
            d.chunk->flags = 0;
        }
        pw().pw_stream_queue_buffer(stream, b);
        pw().pw_stream_trigger_process(stream);
        stillSent = still.has_value();
        sent.fetch_add(1);
    }
};

namespace {

using Impl = PipeWireSource::Impl;

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* impl = static_cast<Impl*>(data);
        // A reader linked: it gets the still picture too.
        if (state == PW_STREAM_STATE_STREAMING) impl->stillSent = false;
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            {
                // Set under the waiter's lock: between its look and its sleep, the wake-up
                // would be lost and the start would wait out its whole limit.
                std::lock_guard lock(impl->mutex);
                impl->node.store(pw().pw_stream_get_node_id(impl->stream));
            }
            impl->ready.notify_all();
        }
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        auto* impl = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        impl->width = static_cast<int>(info.size.width);
        impl->height = static_cast<int>(info.size.height);
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(impl->width * impl->height * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(impl->width * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
        pw().pw_stream_update_params(impl->stream, params, 1);
    };
    return e;
}();

}  // namespace

std::expected<std::unique_ptr<PipeWireSource>, std::string> PipeWireSource::start(
    const Options& options) {
    if (auto loaded = QovmarkMac::host::pw::load(); !loaded) return std::unexpected(loaded.error());
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->thread = pw().pw_thread_loop_new("test-source", nullptr);
    pw_loop* loop = pw().pw_thread_loop_get_loop(impl->thread);
    impl->context = pw().pw_context_new(loop, nullptr, 0);
    if (!impl->context || pw().pw_thread_loop_start(impl->thread) < 0)
        return std::unexpected("cannot start PipeWire's loop");
    pw().pw_thread_loop_lock(impl->thread);
    const std::string socket = options.runtimeFolder + "/pipewire-0";
    impl->core = pw().pw_context_connect(
        impl->context, pw().pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
    if (impl->core)
        impl->stream =
            pw().pw_stream_new(impl->core, "test screen",
                               pw().pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                      PW_KEY_NODE_NAME, "test-screen", nullptr));
    bool connected = false;
    if (impl->stream) {
        pw().pw_stream_add_listener(impl->stream, &impl->listener, &kEvents, impl.get());
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {impl->format(b, options.width, options.height)};
        connected = pw().pw_stream_connect(impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
                                                                        PW_STREAM_FLAG_MAP_BUFFERS),
                                           params, 1) == 0;
        impl->timer = pw_loop_add_timer(
            loop, [](void* data, std::uint64_t) { static_cast<Impl*>(data)->tick(); }, impl.get());
        const long period = 1'000'000'000L / options.framesPerSecond;
        timespec value{0, period}, interval{0, period};
        pw_loop_update_timer(loop, impl->timer, &value, &interval, false);
    }
    pw().pw_thread_loop_unlock(impl->thread);
    if (!connected) return std::unexpected("cannot connect to PipeWire at " + socket);
    std::unique_lock lock(impl->mutex);
    if (!impl->ready.wait_for(lock, std::chrono::seconds(20),
                              [&] { return impl->node.load() != SPA_ID_INVALID; }))
        return std::unexpected("the source node was not registered");
    lock.unlock();
    return std::unique_ptr<PipeWireSource>(new PipeWireSource(std::move(impl)));
}

PipeWireSource::PipeWireSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireSource::~PipeWireSource() = default;

std::uint32_t PipeWireSource::node() const {
    return impl_->node.load();
}

void PipeWireSource::fill(std::optional<std::uint32_t> colour) {
    pw().pw_thread_loop_lock(impl_->thread);
    impl_->still = colour;
    impl_->stillSent = false;
    pw().pw_thread_loop_unlock(impl_->thread);
}

void PipeWireSource::resize(int width, int height) {
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    pw().pw_thread_loop_lock(impl_->thread);
    const spa_pod* params[] = {impl_->format(b, width, height)};
    pw().pw_stream_update_params(impl_->stream, params, 1);
    pw().pw_thread_loop_unlock(impl_->thread);
}

std::int64_t PipeWireSource::sent() const {
    return impl_->sent.load();
}

}  // namespace qov::testing

namespace qov::testing {

qov::Fd connectPipeWire(const std::string& folder) {
    qov::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder + "/pipewire-0";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    return {};
}

namespace {

class NodeCast final : public QovmarkMac::host::ScreenCast {
  public:
    NodeCast(qov::Fd fd, std::uint32_t node) : fd_(std::move(fd)), node_(node) {}
    qov::Fd takeConnection() override { return std::move(fd_); }
    std::uint32_t node() const override { return node_; }
    void watch(std::function<void(const QovmarkMac::host::HostError&)>) override {}

  private:
    qov::Fd fd_;
    std::uint32_t node_;
};

}  // namespace

std::expected<std::unique_ptr<QovmarkMac::host::ScreenCast>, QovmarkMac::host::HostError>
NodeCasts::cast() {
    qov::Fd fd = connectPipeWire(folder_);
    if (!fd)
        return std::unexpected(QovmarkMac::host::HostError{
            QovmarkMac::host::HostError::Domain::captureStream, 0, "PipeWire does not answer"});
    return std::make_unique<NodeCast>(std::move(fd), node_);
}

}  // namespace qov::testing
