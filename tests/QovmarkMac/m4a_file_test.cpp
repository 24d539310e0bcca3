/*
 * Encodes a two-channel tone (440 Hz left, 1000 Hz right) to AAC with FFmpeg, then writes the same
 * packets once through M4aFile and once through FFmpeg's ipod muxer. The files are held to three
 * checks: boxes that tile exactly down to the sample table, identical decoded samples, and
 * durations within 2 ms of each other and of the true length. Further tests cover a file finished
 * with no packets, which must still open as one AAC stream, and a path that cannot be created,
 * which must fail with a readable message.
 */
#include "QovmarkMac/host/ffmpeg/m4a_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <set>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
namespace ff = QovmarkMac::host::ff;
using QovmarkMac::host::M4aFile;
using QovmarkMac::host::M4aTrack;

namespace {

constexpr int kRate = 48000;

// Encodes `samples` of a two-tone stereo signal to AAC and hands every packet to `sink`.
template <typename Sink>
ff::CodecContext encode(std::int64_t samples, Sink sink) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ff::CodecContext enc(avcodec_alloc_context3(codec));
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = kRate;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->bit_rate = 128'000;
    enc->time_base = AVRational{1, kRate};
    // With the global header flag, the encoder puts its AudioSpecificConfig in extradata, which
    // writeWithM4aFile copies into the track.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    EXPECT_EQ(avcodec_open2(enc.get(), codec, nullptr), 0);
    ff::Packet packet(av_packet_alloc());
    auto drain = [&] {
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
            sink(*enc, *packet);
            av_packet_unref(packet.get());
        }
    };
    // Each pass sends one encoder frame, and the last one is cut to what remains. For example,
    // with AAC's 1024-sample frames, 30,000 samples make 29 full frames and one frame of 304.
    for (std::int64_t pos = 0; pos < samples; pos += enc->frame_size) {
        ff::Frame frame(av_frame_alloc());
        frame->nb_samples =
            static_cast<int>(std::min<std::int64_t>(enc->frame_size, samples - pos));
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = kRate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        for (int i = 0; i < frame->nb_samples; ++i) {
            double t = static_cast<double>(pos + i) / kRate;
            reinterpret_cast<float*>(frame->data[0])[i] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
            reinterpret_cast<float*>(frame->data[1])[i] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
        }
        // The time base is 1/kRate, so a timestamp in samples is simply the position.
        frame->pts = pos;
        EXPECT_EQ(avcodec_send_frame(enc.get(), frame.get()), 0);
        drain();
    }
    // A null frame flushes the encoder. The final drain then collects the packets still held back.
    avcodec_send_frame(enc.get(), nullptr);
    drain();
    return enc;
}

struct Decoded {
    std::vector<float> left, right;
    // A value of -1 marks a file that could not be opened or probed. decode returns early and
    // leaves it so.
    double seconds = -1;
};

Decoded decode(const fs::path& file) {
    Decoded out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return out;
    ff::InputFormat input(raw);
    // Exactly one stream is required; anything else returns an empty result.
    if (avformat_find_stream_info(raw, nullptr) < 0 || raw->nb_streams != 1) return out;
    out.seconds = static_cast<double>(raw->duration) / AV_TIME_BASE;
    const AVCodecParameters* par = raw->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    ff::CodecContext dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), par);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return out;
    ff::Packet packet(av_packet_alloc());
    ff::Frame frame(av_frame_alloc());
    auto take = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            // The edit's priming cut reaches the decoder as skipped samples.
            auto* l = reinterpret_cast<const float*>(frame->data[0]);
            auto* r = reinterpret_cast<const float*>(frame->data[1]);
            out.left.insert(out.left.end(), l, l + frame->nb_samples);
            out.right.insert(out.right.end(), r, r + frame->nb_samples);
        }
    };
    while (av_read_frame(raw, packet.get()) >= 0) {
        avcodec_send_packet(dec.get(), packet.get());
        av_packet_unref(packet.get());
        take();
    }
    avcodec_send_packet(dec.get(), nullptr);
    take();
    return out;
}

// Whether the boxes from `from` to `to` tile that stretch exactly, looking into the containers
// down to the sample table; readers forgive a box that overruns its parent, players may not.
bool boxesTile(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to) {
    static const std::set<std::string> containers = {"moov", "trak", "edts", "mdia",
                                                     "minf", "dinf", "stbl"};
    while (from < to) {
        // Leftover bytes too few for a box header make the stretch fail.
        if (to - from < 8) return false;
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | data[from + static_cast<std::size_t>(i)];
        std::string type(data.begin() + static_cast<std::ptrdiff_t>(from + 4),
                         data.begin() + static_cast<std::ptrdiff_t>(from + 8));
        std::size_t header = 8;
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | data[from + static_cast<std::size_t>(i)];
            header = 16;
        }
        if (size < header || size > to - from) return false;
        if (containers.contains(type) && !boxesTile(data, from + header, from + size)) return false;
        from += size;
    }
    return true;
}

bool wellFormed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    return boxesTile(data, 0, data.size());
}

// The same packets through FFmpeg's own M4A muxer, as the reference.
void writeWithFfmpeg(const fs::path& file, std::int64_t samples) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "ipod", file.c_str()), 0);
    ff::OutputFormat out(raw);
    AVStream* stream = nullptr;
    // The stream, file and header are made on the first packet, from the encoder whose parameters
    // come with that packet.
    encode(samples, [&](const AVCodecContext& enc, AVPacket& packet) {
        if (!stream) {
            stream = avformat_new_stream(out.get(), nullptr);
            stream->time_base = enc.time_base;
            avcodec_parameters_from_context(stream->codecpar, &enc);
            ASSERT_GE(avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
            ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);
        }
        packet.stream_index = 0;
        ASSERT_GE(av_write_frame(out.get(), &packet), 0);
    });
    ASSERT_GE(av_write_trailer(out.get()), 0);
}

std::expected<void, std::string> writeWithM4aFile(const fs::path& file, std::int64_t samples) {
    std::optional<M4aFile> m4a;
    std::expected<void, std::string> result;
    // The file is created on the first packet, from the encoder's extradata and its initial
    // padding as the priming. After any failure, later packets are ignored and the first error is
    // what gets returned. finish runs only if every add succeeded.
    encode(samples, [&](const AVCodecContext& enc, AVPacket& packet) {
        if (!result) return;
        if (!m4a) {
            M4aTrack track;
            track.audioSpecificConfig.assign(enc.extradata, enc.extradata + enc.extradata_size);
            track.priming = enc.initial_padding;
            auto made = M4aFile::create(file, std::move(track));
            if (!made) {
                result = std::unexpected(made.error());
                return;
            }
            m4a.emplace(std::move(*made));
        }
        result = m4a->add({packet.data, static_cast<std::size_t>(packet.size)}, packet.duration);
    });
    if (!result) return result;
    return m4a->finish();
}

TEST(M4aFile, PlaysBackExactlyAsFfmpegsOwnFile) {
    // Lengths with a single chunk, several chunks with a short last one, and whole chunks.
    for (std::int64_t samples :
         {std::int64_t{30'000}, std::int64_t{7 * kRate + 123}, std::int64_t{512 * 1024 - 1024}}) {
        SCOPED_TRACE(samples);
        qov::testing::TempDir dir("qov-m4a");
        ASSERT_TRUE(writeWithM4aFile(dir.path / "ours.m4a", samples));
        writeWithFfmpeg(dir.path / "ffmpeg.m4a", samples);
        EXPECT_TRUE(wellFormed(dir.path / "ours.m4a"));
        ASSERT_TRUE(wellFormed(dir.path / "ffmpeg.m4a"));
        Decoded ours = decode(dir.path / "ours.m4a");
        Decoded theirs = decode(dir.path / "ffmpeg.m4a");
        ASSERT_FALSE(theirs.left.empty());
        // Floats are compared exactly. Both files hold the same packets and priming, so the
        // decoded samples should match bit for bit.
        EXPECT_EQ(ours.left.size(), theirs.left.size());
        EXPECT_TRUE(ours.left == theirs.left);
        EXPECT_TRUE(ours.right == theirs.right);
        // The duration must equal the source length, which shows the priming is not counted in it.
        EXPECT_NEAR(ours.seconds, static_cast<double>(samples) / kRate, 0.002);
        EXPECT_NEAR(ours.seconds, theirs.seconds, 0.002);
    }
}

TEST(M4aFile, NoPacketsStillMakesAReadableEmptyFile) {
    qov::testing::TempDir dir("qov-m4a");
    M4aTrack track;
    track.audioSpecificConfig = {0x11, 0x90};  // AAC-LC, 48 kHz, stereo
    auto m4a = M4aFile::create(dir.path / "empty.m4a", track);
    ASSERT_TRUE(m4a);
    ASSERT_TRUE(m4a->finish());
    EXPECT_TRUE(wellFormed(dir.path / "empty.m4a"));
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, (dir.path / "empty.m4a").c_str(), nullptr, nullptr), 0);
    ff::InputFormat input(raw);
    ASSERT_EQ(raw->nb_streams, 1u);
    EXPECT_EQ(raw->streams[0]->codecpar->codec_id, AV_CODEC_ID_AAC);
}

TEST(M4aFile, AFolderThatCannotBeWrittenIsAnError) {
    auto m4a = M4aFile::create("/nonexistent-folder/x.m4a", M4aTrack{});
    ASSERT_FALSE(m4a);
    EXPECT_NE(m4a.error().find("cannot create the file"), std::string::npos);
}

}  // namespace
