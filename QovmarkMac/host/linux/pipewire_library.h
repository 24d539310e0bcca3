#pragma once
// libpipewire's functions, resolved when a Wayland screen is first recorded: the program starts
// without mapping PipeWire, and runs on a desktop that lacks it until such a recording.
#include <pipewire/pipewire.h>

#include <expected>
#include <string>

#include "base/shared_library.h"

namespace QovmarkMac::host::pw {

#define QOV_PIPEWIRE_FUNCTIONS(X) \
    X(pw_init)                    \
    X(pw_context_connect)         \
    X(pw_context_connect_fd)      \
    X(pw_context_destroy)         \
    X(pw_context_new)             \
    X(pw_core_disconnect)         \
    X(pw_properties_new)          \
    X(pw_stream_add_listener)     \
    X(pw_stream_connect)          \
    X(pw_stream_dequeue_buffer)   \
    X(pw_stream_destroy)          \
    X(pw_stream_disconnect)       \
    X(pw_stream_get_node_id)      \
    X(pw_stream_new)              \
    X(pw_stream_queue_buffer)     \
    X(pw_stream_trigger_process)  \
    X(pw_stream_update_params)    \
    X(pw_thread_loop_destroy)     \
    X(pw_thread_loop_get_loop)    \
    X(pw_thread_loop_lock)        \
    X(pw_thread_loop_new)         \
    X(pw_thread_loop_start)       \
    X(pw_thread_loop_stop)        \
    X(pw_thread_loop_unlock)

// Each member has the type and the name of libpipewire's function. The tests' video source uses
// the same table (pw_stream_trigger_process is its alone), so that no test maps PipeWire early.
struct Library {
    QOV_PIPEWIRE_FUNCTIONS(QOV_FUNCTION_MEMBER)
};

// Loads and initialises the library on the first call; every later call gets the same answer.
std::expected<const Library*, std::string> load();

}  // namespace QovmarkMac::host::pw
