#pragma once
// What a recording holds, read back with FFmpeg: tests that include this link FFmpeg themselves.
extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qov::testing {

struct Tracks {
    int streams = 0;
    int audioStreams = 0;
    int videoFrames = 0;
    // The pictures' presentation times in seconds, in order.
    std::vector<double> videoTimes;
    int width = 0;
    int height = 0;
    AVCodecID videoCodec = AV_CODEC_ID_NONE;
};

inline Tracks tracksOf(const std::filesystem::path& file) {
    Tracks t;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return t;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        t.streams = static_cast<int>(ctx->nb_streams);
        int video = -1;
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const auto* par = ctx->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO) ++t.audioStreams;
            if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            video = static_cast<int>(i);
            t.width = par->width;
            t.height = par->height;
            t.videoCodec = par->codec_id;
        }
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(ctx, packet) >= 0) {
            if (packet->stream_index == video) {
                ++t.videoFrames;
                if (packet->pts != AV_NOPTS_VALUE)
                    t.videoTimes.push_back(static_cast<double>(packet->pts) *
                                           av_q2d(ctx->streams[video]->time_base));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        std::sort(t.videoTimes.begin(), t.videoTimes.end());
    }
    avformat_close_input(&ctx);
    return t;
}

}  // namespace qov::testing
