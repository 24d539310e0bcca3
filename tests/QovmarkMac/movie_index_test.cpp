// A finished recording is an ordinary movie with its whole index, which players seek in over
// byte ranges; one cut short by a crash is the movie in fragments, and still opens.
#include "QovmarkMac/host/ffmpeg/movie_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "QovmarkMac/host/ffmpeg/demuxer.h"
#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <map>

#include "base/fd.h"
#include "base/private_files.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The top-level boxes of a file, by type.
std::vector<std::string> topLevel(const fs::path& file) {
    const std::string bytes = qov::testing::read_file(file);
    std::vector<std::string> types;
    std::uint64_t at = 0;
    auto number = [&](std::uint64_t from, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[from + i]);
        return v;
    };
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = number(at, 4);
        if (size == 1) size = number(at + 8, 8);
        types.push_back(bytes.substr(at + 4, 4));
        if (size < 8) break;
        at += size;
    }
    return types;
}

struct Opened {
    AVFormatContext* format = nullptr;
    ~Opened() { avformat_close_input(&format); }
};

// The frame shown at `seconds` (the last one starting at or before it) after a seek there:
// its time and its mean luma.
struct Shown {
    double at = -1;
    double luma = -1;
};

Shown seekAndDecode(AVFormatContext* format, double seconds) {
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return {};
    AVStream* stream = format->streams[index];
    const auto target = static_cast<std::int64_t>(seconds / av_q2d(stream->time_base));
    if (av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0) return {};
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    Shown shown;
    if (avcodec_open2(decoder, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        bool done = false;
        auto take = [&] {
            while (!done && avcodec_receive_frame(decoder, frame) == 0) {
                if (frame->best_effort_timestamp > target) {
                    done = true;
                    break;
                }
                double sum = 0;
                for (int y = 0; y < frame->height; ++y)
                    for (int x = 0; x < frame->width; ++x)
                        sum += frame->data[0][y * frame->linesize[0] + x];
                shown = {frame->best_effort_timestamp * av_q2d(stream->time_base),
                         sum / (frame->width * frame->height)};
            }
        };
        while (!done && av_read_frame(format, packet) == 0) {
            if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            take();
        }
        if (!done) {
            avcodec_send_packet(decoder, nullptr);
            take();
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&decoder);
    return shown;
}

TEST(MovieIndex, AFinishedRecordingIsAnOrdinaryMovieThatSeeksToTheFrameAsked) {
    qov::testing::TempDir dir("qov-movie-index");
    const qov::testing::NumberedFile shape{64, 48, 30, 7000ms};
    const auto file = qov::testing::writeNumberedFile(dir.path / "a.mp4", shape);
    ASSERT_FALSE(file.empty());
    // The data, then the whole index: no fragments left for a player to find.
    EXPECT_EQ(topLevel(file), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    Opened in;
    ASSERT_EQ(avformat_open_input(&in.format, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.format, nullptr), 0);
    ASSERT_EQ(in.format->nb_streams, 3u);
    // The header's length is the recorded one, to the millisecond.
    EXPECT_NEAR(static_cast<double>(in.format->duration) / AV_TIME_BASE, 7.0, 0.001);
    // Every sample is indexed: 210 pictures, and a second's sound is 46.875 AAC packets.
    EXPECT_EQ(in.format->streams[0]->nb_frames, 210);
    for (unsigned s : {1u, 2u}) EXPECT_NEAR(in.format->streams[s]->nb_frames, 7 * 46.875, 3);

    // Into the middle, between two frames and far from a key frame (one every 2 s): the frame
    // shown is the one whose time it is, with its own picture.
    for (double at : {3.51, 5.99, 0.02}) {
        SCOPED_TRACE(at);
        const Shown shown = seekAndDecode(in.format, at);
        const auto frame = static_cast<std::int64_t>(std::floor(at * 30));
        EXPECT_NEAR(shown.at, frame / 30.0, 0.001);
        EXPECT_NEAR(shown.luma, qov::testing::numberedLuma(frame), 1.0);
    }
}

TEST(MovieIndex, ARecordingCutShortStillOpensAndIsLeftAsItIs) {
    qov::testing::TempDir dir("qov-movie-index");
    const fs::path cut = dir.path / "cut.mp4";
    // What a crash leaves: the file as it is on disk before it is finished.
    const auto file = qov::testing::writeNumberedFile(
        dir.path / "a.mp4", {64, 48, 30, 7000ms}, [&] { fs::copy_file(dir.path / "a.mp4", cut); });
    ASSERT_FALSE(file.empty());
    const std::string before = qov::testing::read_file(cut);
    ASSERT_NE(before.find("moof"), std::string::npos);

    // Not finished behind the recorder's back: the fragments stay as they are.
    {
        const qov::Fd fd(::open(cut.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_FALSE(QovmarkMac::host::ff::indexFragmentedMovie(fd.get()).empty());
    }
    EXPECT_TRUE(qov::testing::read_file(cut) == before);

    Opened in;
    ASSERT_EQ(avformat_open_input(&in.format, cut.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.format, nullptr), 0);
    const Shown shown = seekAndDecode(in.format, 0.02);
    EXPECT_NEAR(shown.luma, qov::testing::numberedLuma(0), 1.0);
}

// Readers that keep their memory flat read a long recording a few fragments at a time: a finished
// one keeps its fragments inside its data, and reads through them as it did before.
TEST(MovieIndex, AFinishedRecordingIsStillReadThroughItsFragments) {
    namespace ff = QovmarkMac::host::ff;
    ASSERT_TRUE(ff::load());
    qov::testing::TempDir dir("qov-movie-index");
    const auto file = qov::testing::writeNumberedFile(dir.path / "a.mp4");
    ASSERT_FALSE(file.empty());
    auto packets = [](AVFormatContext* format) {
        std::vector<int> count(format->nb_streams);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) == 0) {
            ++count[static_cast<std::size_t>(packet->stream_index)];
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return count;
    };
    Opened whole;
    ASSERT_EQ(avformat_open_input(&whole.format, file.c_str(), nullptr, nullptr), 0);

    auto fd = ff::openRecording(file);
    ASSERT_TRUE(fd);
    const auto fragments = ff::findFragments(fd->get());
    ASSERT_TRUE(fragments);
    EXPECT_GT(fragments->starts.size(), 4u);  // 7 s in fragments of about 2 s
    ff::WindowInput read;
    ASSERT_EQ(
        read.open(fd->get(),
                  {{0, fragments->head}, {fragments->starts.front(), fragments->starts.back()}},
                  &*fragments),
        0);
    EXPECT_EQ(packets(read.input.get()), packets(whole.format));
}

// A crash between the two writes that finish a movie leaves it in fragments with the whole
// index after them, which a player skips.
TEST(MovieIndex, AMovieLeftBetweenTheTwoWritesPlaysInFragments) {
    qov::testing::TempDir dir("qov-movie-index");
    const auto finished = qov::testing::writeNumberedFile(dir.path / "a.mp4");
    ASSERT_FALSE(finished.empty());
    const fs::path between = dir.path / "between.mp4";
    fs::copy_file(finished, between);
    ASSERT_TRUE(qov::testing::asWrittenInFragments(between));
    const std::string movie = qov::testing::read_file(finished);
    const std::string fragments = qov::testing::read_file(between);
    ASSERT_TRUE(qov::private_files::write_file_atomically(
        between, fragments + movie.substr(movie.rfind("moov") - 4)));

    Opened in;
    ASSERT_EQ(avformat_open_input(&in.format, between.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.format, nullptr), 0);
    EXPECT_NEAR(static_cast<double>(in.format->duration) / AV_TIME_BASE, 7.0, 0.001);
    const Shown shown = seekAndDecode(in.format, 3.51);
    EXPECT_NEAR(shown.luma, qov::testing::numberedLuma(105), 1.0);
}

// Files the indexing refuses, each left byte for byte as it was.
TEST(MovieIndex, RefusesWhatIsNotAWholeFragmentedMovie) {
    qov::testing::TempDir dir("qov-movie-index");
    const auto finished = qov::testing::writeNumberedFile(dir.path / "a.mp4");
    ASSERT_FALSE(finished.empty());
    const std::string movie = qov::testing::read_file(finished);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not a movie", std::string(4096, 'x')},
        {"already finished", movie},
        {"its type alone", movie.substr(0, 28)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path / "case.mp4";
        ASSERT_TRUE(qov::private_files::write_file_atomically(file, c.bytes));
        {
            const qov::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(fd);
            EXPECT_FALSE(QovmarkMac::host::ff::indexFragmentedMovie(fd.get()).empty());
        }
        EXPECT_TRUE(qov::testing::read_file(file) == c.bytes);
        fs::remove(file);
    }
}

namespace ff = QovmarkMac::host::ff;

std::string indexInPlace(const fs::path& file) {
    const qov::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return "cannot open";
    return ff::indexFragmentedMovie(fd.get());
}

// A movie of one track (ID 1, 90 kHz) whose fragment defaults give each sample `defaultSize`
// bytes, with one fragment: `moofBody` after the fragment's own header, then `data` bytes.
std::string craftedMovie(std::uint32_t defaultSize, const ff::Boxes& moofBody, std::size_t data) {
    ff::Boxes b;
    b.open("ftyp");
    b.text("isom");
    b.u32(0);
    b.close();
    b.open("moov");
    b.openFull("mvhd", 0, 0);
    b.u32(0), b.u32(0), b.u32(1000), b.u32(0);
    b.zeros(80);
    b.close();
    b.open("trak");
    b.openFull("tkhd", 0, 3);
    b.u32(0), b.u32(0), b.u32(1), b.u32(0), b.u32(0);
    b.zeros(60);
    b.close();
    b.open("mdia");
    b.openFull("mdhd", 0, 0);
    b.u32(0), b.u32(0), b.u32(90000), b.u32(0), b.u32(0);
    b.close();
    b.close();
    b.close();
    b.open("mvex");
    b.openFull("trex", 0, 0);
    b.u32(1), b.u32(1), b.u32(3000), b.u32(defaultSize), b.u32(0);
    b.close();
    b.close();
    b.close();
    b.open("moof");
    b.openFull("mfhd", 0, 0);
    b.u32(1);
    b.close();
    b.bytes.insert(b.bytes.end(), moofBody.bytes.begin(), moofBody.bytes.end());
    b.close();
    b.open("mdat");
    b.zeros(data);
    b.close();
    b.open("mfra");
    b.close();
    return {b.bytes.begin(), b.bytes.end()};
}

// A movie whose one fragment holds `runs` runs of `count` samples of `size` bytes, none with
// fields of its own, over 4 KiB of data: each run after the one before, or all at the data's
// first byte.
std::string manyRuns(std::uint32_t size, int runs, std::uint32_t count, bool sameBytes) {
    ff::Boxes t;
    t.open("traf");
    t.openFull("tfhd", 0, 0x20000);
    t.u32(1);
    t.close();
    for (int i = 0; i < runs; ++i) {
        t.openFull("trun", 0, 0x1);
        t.u32(count);
        t.u32(0);  // the data's offset from the fragment, set below
        t.close();
    }
    t.close();
    std::string movie = craftedMovie(size, t, 4096);
    const std::size_t moof = movie.find("moof") - 4;
    const std::size_t data = movie.find("mdat", moof) + 4;
    std::uint64_t offset = data - moof;
    for (std::size_t at = movie.find("trun", moof); at < data; at = movie.find("trun", at + 4)) {
        for (int i = 0; i < 4; ++i)
            movie[at + 12 + static_cast<std::size_t>(i)] =
                static_cast<char>(offset >> (24 - 8 * i));
        if (!sameBytes) offset += std::uint64_t{count} * size;
    }
    return movie;
}

// Headers that claim more samples than their file can hold: refused at once, whatever the
// count they claim, and the file left as it was.
TEST(MovieIndex, RefusesSamplesTheFileCannotHold) {
    qov::testing::TempDir dir("qov-movie-index");
    // As in a crafted header of 21 KiB: 1,300 runs, each of four billion samples.
    constexpr int kRuns = 1300;
    constexpr std::uint32_t kCount = 4'000'000'000u;
    const struct {
        const char* what;
        std::string bytes;
        const char* refusal;
    } cases[] = {
        {"empty samples", manyRuns(0, kRuns, kCount, true), "an empty sample"},
        {"more one-byte samples than bytes", manyRuns(1, kRuns, kCount, false),
         "samples outside their fragment's data"},
        {"runs over the same bytes", manyRuns(1, kRuns, 2, true),
         "samples outside their fragment's data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path / "crafted.mp4";
        ASSERT_TRUE(qov::private_files::write_file_atomically(file, c.bytes));
        EXPECT_EQ(indexInPlace(file), c.refusal);
        EXPECT_TRUE(qov::testing::read_file(file) == c.bytes);
        fs::remove(file);
    }
    // The same fragment with samples that fit is indexed: the refusals above are the bounds.
    const fs::path fits = dir.path / "fits.mp4";
    ASSERT_TRUE(qov::private_files::write_file_atomically(fits, manyRuns(1, 4, 1000, false)));
    EXPECT_EQ(indexInPlace(fits), "");
}

// Each fragment's decode times moved `gap` seconds later than the one before's, in every track:
// a recording whose pictures and sound stood still between its fragments. The video's decode
// time of each fragment as written, in seconds; empty when the file is not as expected.
std::vector<double> spreadFragments(const fs::path& file, double gap) {
    std::string bytes = qov::testing::read_file(file);
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    auto top = ff::childBoxes(data, 0, data.size());
    if (!top) return {};
    std::map<std::uint64_t, std::uint32_t> scales;  // by track ID
    std::vector<double> videoStarts;
    int fragment = 0;
    for (const auto& box : *top) {
        auto inner = ff::childBoxes(data, box.body, box.end);
        if (box.type == "moov") {
            for (const auto& trak : *inner) {
                if (trak.type != "trak") continue;
                std::uint64_t id = 0;
                const auto parts = ff::childBoxes(data, trak.body, trak.end);
                for (const auto& p : *parts) {
                    if (p.type == "tkhd") id = ff::bigEndian(&data[p.body + 12], 4);
                    if (p.type != "mdia") continue;
                    const auto media = ff::childBoxes(data, p.body, p.end);
                    for (const auto& m : *media)
                        if (m.type == "mdhd") scales[id] = ff::bigEndian(&data[m.body + 12], 4);
                }
            }
        }
        if (box.type != "moof") continue;
        for (const auto& traf : *inner) {
            if (traf.type != "traf") continue;
            const auto parts = *ff::childBoxes(data, traf.body, traf.end);
            std::uint64_t id = 0;
            for (const auto& p : parts)
                if (p.type == "tfhd") id = ff::bigEndian(&data[p.body + 4], 4);
            for (const auto& p : parts) {
                if (p.type != "tfdt") continue;
                if (data[p.body] != 1) return {};  // 64-bit decode times
                const std::uint64_t was = ff::bigEndian(&data[p.body + 4], 8);
                if (id == 1) videoStarts.push_back(static_cast<double>(was) / scales.at(id));
                const std::uint64_t now =
                    was + static_cast<std::uint64_t>(std::llround(fragment * gap * scales.at(id)));
                for (int i = 0; i < 8; ++i)
                    bytes[p.body + 4 + static_cast<std::size_t>(i)] =
                        static_cast<char>(now >> (56 - 8 * i));
            }
        }
        ++fragment;
    }
    if (!qov::private_files::write_file_atomically(file, bytes)) return {};
    return videoStarts;
}

// Fourteen hours at 90 kHz are more than a media header's 32 bits hold: the index takes the wide
// header, the length is the whole, and a seek near the end shows its frame.
TEST(MovieIndex, AFourteenHourTimelineIsIndexedAndSeeks) {
    qov::testing::TempDir dir("qov-movie-index");
    const auto file = qov::testing::writeNumberedFile(dir.path / "a.mp4");
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(qov::testing::asWrittenInFragments(file));
    constexpr double kLength = 14 * 3600.0;
    const std::string before = qov::testing::read_file(file);
    const auto fragments = std::count_if(before.begin(), before.end() - 4, [&](const char& c) {
        return std::string_view(&c, 4) == "moof";
    });
    // Each gap within the 32 bits of one sample's duration, 13.25 h at 90 kHz.
    ASSERT_GE(fragments, 4);
    const double gap = (kLength - 7.0) / static_cast<double>(fragments - 1);
    const auto starts = spreadFragments(file, gap);
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(fragments));
    ASSERT_EQ(indexInPlace(file), "");

    Opened in;
    ASSERT_EQ(avformat_open_input(&in.format, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.format, nullptr), 0);
    EXPECT_NEAR(static_cast<double>(in.format->duration) / AV_TIME_BASE, kLength, 1.0);
    const AVStream* video = in.format->streams[0];
    EXPECT_NEAR(static_cast<double>(video->duration) * av_q2d(video->time_base), kLength, 1.0);
    EXPECT_EQ(video->nb_frames, 210);
    // Midway through the last fragment's pictures (the 7 s of pictures end in it; the sound,
    // which goes to the file ahead of them, may have cut it short), and half a second into the
    // first fragment. Each at a picture's own middle: a point on the line between two pictures
    // would show either, as rounding falls.
    const double moved = gap * static_cast<double>(fragments - 1);
    const double middle = std::floor((std::llround(starts.back() * 30) + 209) / 2.0);
    const double intoTheLast = (middle + 0.5) / 30;
    for (const auto& [at, written] :
         {std::pair{intoTheLast + moved, intoTheLast}, std::pair{0.51, 0.51}}) {
        SCOPED_TRACE(at);
        const Shown shown = seekAndDecode(in.format, at);
        const auto frame = static_cast<std::int64_t>(std::floor(written * 30));
        EXPECT_NEAR(shown.luma, qov::testing::numberedLuma(frame), 1.0);
    }
}

}  // namespace
