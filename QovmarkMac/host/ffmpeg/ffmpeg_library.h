#pragma once
// FFmpeg's functions, resolved from its libraries when media is first written or read: the
// program starts without mapping FFmpeg and the dozens of codec libraries it pulls in.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <expected>
#include <string>

#include "base/shared_library.h"

namespace QovmarkMac::host::ff {

#define QOV_FFMPEG_FUNCTIONS(X)        \
    X(av_audio_fifo_alloc)             \
    X(av_audio_fifo_free)              \
    X(av_audio_fifo_read)              \
    X(av_audio_fifo_size)              \
    X(av_audio_fifo_write)             \
    X(av_buffer_create)                \
    X(av_channel_layout_copy)          \
    X(av_channel_layout_default)       \
    X(av_dict_free)                    \
    X(av_dict_set)                     \
    X(av_dict_set_int)                 \
    X(av_frame_alloc)                  \
    X(av_frame_free)                   \
    X(av_frame_get_buffer)             \
    X(av_frame_make_writable)          \
    X(av_frame_ref)                    \
    X(av_frame_unref)                  \
    X(av_free)                         \
    X(av_freep)                        \
    X(av_interleaved_write_frame)      \
    X(av_log_format_line2)             \
    X(av_log_get_level)                \
    X(av_log_set_callback)             \
    X(av_malloc)                       \
    X(av_packet_alloc)                 \
    X(av_packet_free)                  \
    X(av_packet_move_ref)              \
    X(av_packet_rescale_ts)            \
    X(av_packet_unref)                 \
    X(av_read_frame)                   \
    X(av_rescale)                      \
    X(av_rescale_q)                    \
    X(av_strerror)                     \
    X(av_write_trailer)                \
    X(avcodec_alloc_context3)          \
    X(avcodec_find_decoder)            \
    X(avcodec_find_encoder)            \
    X(avcodec_find_encoder_by_name)    \
    X(avcodec_free_context)            \
    X(avcodec_open2)                   \
    X(avcodec_parameters_from_context) \
    X(avcodec_parameters_to_context)   \
    X(avcodec_receive_frame)           \
    X(avcodec_receive_packet)          \
    X(avcodec_send_frame)              \
    X(avcodec_send_packet)             \
    X(avformat_alloc_context)          \
    X(avformat_alloc_output_context2)  \
    X(avformat_close_input)            \
    X(avformat_find_stream_info)       \
    X(avformat_free_context)           \
    X(avformat_new_stream)             \
    X(avformat_open_input)             \
    X(avformat_write_header)           \
    X(avio_alloc_context)              \
    X(avio_closep)                     \
    X(avio_context_free)               \
    X(avio_flush)                      \
    X(avio_open)                       \
    X(swr_alloc_set_opts2)             \
    X(swr_convert)                     \
    X(swr_free)                        \
    X(swr_get_out_samples)             \
    X(swr_init)                        \
    X(sws_freeContext)                 \
    X(sws_getCachedContext)            \
    X(sws_scale)

// Each member has the type and the name of FFmpeg's function.
struct Library {
    QOV_FFMPEG_FUNCTIONS(QOV_FUNCTION_MEMBER)
};

// Loads the libraries on the first call, with FFmpeg's messages sent to the capture log from
// then on; every later call gets the same answer.
std::expected<const Library*, std::string> load();

// The loaded functions, for code that only runs once load() has succeeded; throws otherwise.
const Library& api();

}  // namespace QovmarkMac::host::ff
