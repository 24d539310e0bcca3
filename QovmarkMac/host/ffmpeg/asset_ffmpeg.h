#pragma once
// Small owners and helpers for the FFmpeg objects of the asset writer, reader and export.
#include <cstdarg>
#include <memory>
#include <string>

#include "QovmarkMac/host/ffmpeg/ffmpeg_library.h"

namespace QovmarkMac::host::ff {

// FFmpeg's log callback: its messages go to the capture log.
void logToCaptureLog(void* object, int level, const char* format, va_list args);

inline std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    api().av_strerror(code, buf, sizeof buf);
    return buf;
}

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { api().avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { api().av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { api().av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { api().swr_free(&s); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { api().sws_freeContext(s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { api().av_audio_fifo_free(f); }
};
struct InputFormatClose {
    void operator()(AVFormatContext* f) const { api().avformat_close_input(&f); }
};
// Lets a writing context of our own go (AVFMT_FLAG_CUSTOM_IO), after handing on what it holds;
// the descriptor under it is its owner's. Answers the context's error, 0 when there was none.
inline int freeCustomOutput(AVIOContext*& io) {
    api().avio_flush(io);
    const int rc = io->error;
    api().av_freep(&io->buffer);
    api().avio_context_free(&io);
    return rc;
}

// An output context whose file, when open, is closed with it.
struct OutputFormatFree {
    void operator()(AVFormatContext* f) const {
        if (f->pb && (f->flags & AVFMT_FLAG_CUSTOM_IO))
            freeCustomOutput(f->pb);
        else if (f->pb && !(f->oformat->flags & AVFMT_NOFILE))
            api().avio_closep(&f->pb);
        api().avformat_free_context(f);
    }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Swr = std::unique_ptr<SwrContext, SwrFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;
using Fifo = std::unique_ptr<AVAudioFifo, FifoFree>;
using InputFormat = std::unique_ptr<AVFormatContext, InputFormatClose>;
using OutputFormat = std::unique_ptr<AVFormatContext, OutputFormatFree>;

}  // namespace QovmarkMac::host::ff
