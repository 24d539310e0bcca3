/*
 * Tests the encoding of an aligned two-track recording into Opus packets in an Ogg stream.
 * encode_upload pulls blocks through a BlockSource callback, consults a CancelTest, writes pages
 * through a Writer it takes ownership of, and returns Encoded frames and seconds or an
 * EncodeError. The helpers here supply each side: MemoryWriter collects bytes and can be made to
 * fail, Source serves queued blocks and records which track was asked for, and read_ogg with
 * decode parse the bytes through libogg and libopus as a player would. Tests check header packets,
 * page layout, granule positions, decoded channels, request order, and the errors for no audio,
 * cancellation, write failures and far blocks.
 */
#include "media/opus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using qov::Encoded;
using qov::align::Block;
using qov::align::Frame;
using qov::align::Track;
namespace opus = qov::opus;

constexpr Track kMicTrack = Track::Microphone;
constexpr Track kSysTrack = Track::SystemAudio;

// Collects the file in memory; can be told to fail, and reports its own destruction.
struct MemoryWriter : opus::Writer {
    // These point into the test's Outcome, so the results outlive the writer, which encode_upload
    // owns and destroys.
    std::vector<std::uint8_t>* bytes;
    bool* dropped;
    std::size_t fail_after = SIZE_MAX;  // bytes accepted before writes fail
    bool fail_flush = false;

    MemoryWriter(std::vector<std::uint8_t>* b, bool* d) : bytes(b), dropped(d) {}
    // Destruction is recorded so tests can see that encode_upload released the writer on every
    // path.
    ~MemoryWriter() override { *dropped = true; }

    std::expected<void, opus::IoError> write(std::span<const std::uint8_t> data) override {
        // A write that would take the total past fail_after is refused whole, with nothing
        // appended; with fail_after at 10, the first write longer than 10 bytes fails.
        if (bytes->size() + data.size() > fail_after)
            return std::unexpected(opus::IoError{"No space left on device"});
        bytes->insert(bytes->end(), data.begin(), data.end());
        return {};
    }
    std::expected<void, opus::IoError> flush() override {
        if (fail_flush) return std::unexpected(opus::IoError{"Input/output error"});
        return {};
    }
};

// Header facts of one Ogg page. segments is the lacing count, and 255 means the page is full.
struct Page {
    bool bos = false;
    bool eos = false;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    int segments = 0;
    int packets_completed = 0;
};

struct OggFile {
    std::vector<Page> pages;
    std::vector<std::vector<std::uint8_t>> packets;
};

OggFile read_ogg(const std::vector<std::uint8_t>& bytes) {
    OggFile file;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole file goes to the sync layer in one buffer, so every page comes out of the loop
    // below.
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    bool stream_ready = false;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        Page p;
        p.bos = ogg_page_bos(&page) != 0;
        p.eos = ogg_page_eos(&page) != 0;
        p.granule = ogg_page_granulepos(&page);
        p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        // Byte 26 of an Ogg page header holds its segment count.
        p.segments = page.header[26];
        p.packets_completed = ogg_page_packets(&page);
        file.pages.push_back(p);
        // A single logical stream is assumed, keyed by the serial of the first page.
        if (!stream_ready) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            stream_ready = true;
        }
        // pagein is checked for every page, so a page from another stream or one with a bad
        // checksum fails the test.
        EXPECT_EQ(ogg_stream_pagein(&stream, &page), 0);  // checks the page CRC too
        ogg_packet packet;
        // A packet that spans pages comes out only once its last part has been paged in.
        while (ogg_stream_packetout(&stream, &packet) == 1)
            file.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
    if (stream_ready) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return file;
}

struct Pcm {
    std::vector<float> left;
    std::vector<float> right;
};

// Decodes the audio packets, drops the pre-skip and stops at the final granule position, as a
// player does.
Pcm decode(const OggFile& file) {
    Pcm pcm;
    // At least the two header packets and one page are needed before any audio can be decoded.
    if (file.packets.size() < 2 || file.pages.empty()) {
        ADD_FAILURE() << "no audio packets";
        return pcm;
    }
    const auto& head = file.packets[0];
    // The pre-skip is the 16-bit value in bytes 10 and 11 of the first packet, low byte first, as
    // in the head packet checked below.
    int pre_skip = head[10] | head[11] << 8;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, 0);
    // 5760 frames is 120 ms at 48 kHz, the longest Opus packet; interleaved stereo doubles the
    // buffer.
    std::vector<float> out(5760 * 2);
    std::vector<float> all;
    // Packets 0 and 1 are the headers, so decoding starts at 2.
    for (std::size_t i = 2; i < file.packets.size(); ++i) {
        const auto& p = file.packets[i];
        int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), out.data(),
                                  5760, 0);
        EXPECT_GT(n, 0);
        all.insert(all.end(), out.begin(), out.begin() + 2 * std::max(n, 0));
    }
    opus_decoder_destroy(decoder);
    // The last page's granule counts the pre-skip plus the real frames, so frames pre_skip up to
    // end are the audio; for example, 30000 frames with a pre-skip of 312 give an end of 30312.
    auto end = static_cast<std::size_t>(file.pages.back().granule);
    EXPECT_LE(end * 2, all.size());
    for (std::size_t f = static_cast<std::size_t>(pre_skip); f < end && 2 * f + 1 < all.size();
         ++f) {
        pcm.left.push_back(all[2 * f]);
        pcm.right.push_back(all[2 * f + 1]);
    }
    return pcm;
}

// A track as the native reader gives it: blocks of 1024 frames.
std::deque<Block> track_blocks(Track track, std::uint64_t start, std::size_t frames,
                               float frequency, float amplitude) {
    std::deque<Block> blocks;
    // Block starts advance by 1024, and the last block holds whatever frames remain.
    for (std::size_t done = 0; done < frames; done += 1024) {
        Block b{track, start + done, {}};
        for (std::size_t i = done; i < std::min(frames, done + 1024); ++i) {
            // Time is taken from the frame index within the track, so the sine continues smoothly
            // across block edges.
            double t = static_cast<double>(i) / 48000.0;
            b.samples.push_back(amplitude *
                                static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t)));
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

struct Source {
    std::deque<Block> mic;
    std::deque<Block> sys;
    std::vector<Track> asked;

    // The lambda captures this, so the Source must outlive the encoding. Every request is
    // recorded, including those answered with nullopt, which end that track.
    opus::BlockSource fn() {
        return [this](Track t) -> std::optional<Block> {
            asked.push_back(t);
            auto& q = t == kMicTrack ? mic : sys;
            if (q.empty()) return std::nullopt;
            Block b = std::move(q.front());
            q.pop_front();
            return b;
        };
    }
};

struct Outcome {
    std::expected<Encoded, opus::EncodeError> result;
    std::vector<std::uint8_t> bytes;
    bool dropped = false;
};

Outcome encode(
    Source& source, opus::CancelTest cancelled = [] { return false; },
    std::size_t fail_after = SIZE_MAX, bool fail_flush = false) {
    // encode_upload's return value overwrites result below.
    Outcome run{std::unexpected(opus::NoAudio{}), {}, false};
    // Ownership of the writer passes to encode_upload; the writer reports into run through its
    // pointers.
    auto writer = std::make_unique<MemoryWriter>(&run.bytes, &run.dropped);
    writer->fail_after = fail_after;
    writer->fail_flush = fail_flush;
    run.result = opus::encode_upload(std::move(writer), source.fn(), cancelled);
    return run;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    // An empty range gives 0 rather than dividing by zero.
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The lookahead of a fresh encoder, which the stream's header and final granule are expected to
// use as pre-skip.
std::uint16_t lookahead() {
    auto encoder = opus::Encoder::create();
    EXPECT_TRUE(encoder);
    auto value = encoder->lookahead();
    EXPECT_TRUE(value);
    return *value;
}

TEST(EncodeUpload, DecodesToFramesWithMicrophoneLeftAndSystemAudioRight) {
    struct Case {
        float mic_amplitude;
        float sys_amplitude;
    };
    // Only one track is loud in each case, so any leak into the other channel shows up as RMS
    // there.
    for (Case c : {Case{0.5f, 0.0f}, Case{0.0f, 0.5f}}) {
        Source source{track_blocks(kMicTrack, 0, 30000, 440, c.mic_amplitude),
                      track_blocks(kSysTrack, 0, 28000, 660, c.sys_amplitude),
                      {}};
        Outcome run = encode(source);
        ASSERT_TRUE(run.result) << qov::display(run.result.error());
        // The tracks hold 30000 and 28000 frames; the result counts the longer one.
        EXPECT_EQ(run.result->frames, 30000u);  // the longer track
        EXPECT_TRUE(run.dropped);

        Pcm pcm = decode(read_ogg(run.bytes));
        ASSERT_EQ(pcm.left.size(), 30000u);
        ASSERT_EQ(pcm.right.size(), 30000u);
        // The window skips the codec's start-up and ends before the 28000-frame system track runs
        // out. A sine of amplitude 0.5 has an RMS near 0.35, well above 0.2.
        double left = rms(pcm.left, 2000, 27000);
        double right = rms(pcm.right, 2000, 27000);
        if (c.mic_amplitude > 0) {
            EXPECT_GT(left, 0.2);
            EXPECT_LT(right, 0.02);
        } else {
            EXPECT_LT(left, 0.02);
            EXPECT_GT(right, 0.2);
        }
    }
}

TEST(EncodeUpload, TrackStartingLateIsSilentUntilItsFirstFrame) {
    for (Track late : {kMicTrack, kSysTrack}) {
        Track early = late == kMicTrack ? kSysTrack : kMicTrack;
        Source source;
        auto& late_q = late == kMicTrack ? source.mic : source.sys;
        auto& early_q = late == kMicTrack ? source.sys : source.mic;
        early_q = track_blocks(early, 0, 20000, 300, 0.3f);
        // The late track starts at 5000 and holds 15000 frames, so it ends at 20000, together with
        // the early track.
        late_q = track_blocks(late, 5000, 15000, 500, 0.6f);
        Outcome run = encode(source);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->frames, 20000u);

        Pcm pcm = decode(read_ogg(run.bytes));
        const auto& ch = late == kMicTrack ? pcm.left : pcm.right;
        ASSERT_EQ(ch.size(), 20000u);
        std::size_t onset = 0;
        while (onset < ch.size() && std::fabs(ch[onset]) < 0.1f) ++onset;
        // The codec smears an onset by a few milliseconds at most.
        EXPECT_NEAR(static_cast<double>(onset), 5000.0, 96.0);
        // The window stops 300 frames before the onset, clear of the codec's smearing.
        EXPECT_LT(rms(ch, 0, 4700), 0.01);
        EXPECT_GT(rms(ch, 5500, 19000), 0.3);
    }
}

TEST(EncodeUpload, WritesTheHeadersAloneOnTheirPages) {
    Source source{track_blocks(kMicTrack, 0, 4800, 440, 0.5f),
                  track_blocks(kSysTrack, 0, 4800, 440, 0.5f),
                  {}};
    Outcome run = encode(source);
    ASSERT_TRUE(run.result);
    OggFile file = read_ogg(run.bytes);
    ASSERT_GE(file.pages.size(), 3u);
    // The header's pre-skip must equal the encoder's lookahead, not a fixed number.
    std::uint16_t pre_skip = lookahead();

    std::vector<std::uint8_t> head = {'O',
                                      'p',
                                      'u',
                                      's',
                                      'H',
                                      'e',
                                      'a',
                                      'd',
                                      1,
                                      2,
                                      static_cast<std::uint8_t>(pre_skip & 0xff),
                                      static_cast<std::uint8_t>(pre_skip >> 8),
                                      0x80,
                                      0xbb,
                                      0x00,
                                      0x00,  // 48000
                                      0,
                                      0,
                                      0};
    std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 7, 0, 0, 0,
                                      'Q', 'o', 'v', 'm', 'a', 'r', 'k', 0,   0, 0, 0};
    EXPECT_EQ(file.packets[0], head);
    EXPECT_EQ(file.packets[1], tags);

    EXPECT_TRUE(file.pages[0].bos);
    EXPECT_EQ(file.pages[0].granule, 0);
    // Each header page completes exactly one packet, so audio begins on the third page.
    EXPECT_EQ(file.pages[0].packets_completed, 1);
    EXPECT_FALSE(file.pages[1].bos);
    EXPECT_EQ(file.pages[1].granule, 0);
    EXPECT_EQ(file.pages[1].packets_completed, 1);
    for (const Page& p : file.pages) EXPECT_EQ(p.serial, 0x716f766du);  // "qovm"
    // The stored serial's bytes, little-endian in the page header.
    EXPECT_EQ(std::string(run.bytes.begin() + 14, run.bytes.begin() + 18), "mvoq");
}

TEST(EncodeUpload, AudioPagesCloseOnlyWhenFullAndCarryGranulePositions) {
    // Long enough for several full pages.
    constexpr std::size_t kFrames = 48000 * 16 + 123;
    // Both tracks are full length but differ in pitch, so the encoder has real stereo content to
    // encode.
    Source source{track_blocks(kMicTrack, 0, kFrames, 440, 0.5f),
                  track_blocks(kSysTrack, 0, kFrames, 220, 0.5f),
                  {}};
    Outcome run = encode(source);
    ASSERT_TRUE(run.result);
    OggFile file = read_ogg(run.bytes);
    std::uint16_t pre_skip = lookahead();

    std::size_t audio_packets = file.packets.size() - 2;
    // Packets of 960 frames cover the pre-skip plus the audio, rounded up: (kFrames + pre_skip +
    // 959) / 960.
    EXPECT_EQ(audio_packets, (kFrames + pre_skip + 959) / 960);
    ASSERT_GE(file.pages.size(), 6u);

    std::int64_t completed = 0;
    for (std::size_t i = 2; i < file.pages.size(); ++i) {
        const Page& p = file.pages[i];
        bool last = i + 1 == file.pages.size();
        completed += p.packets_completed;
        EXPECT_FALSE(p.bos);
        EXPECT_EQ(p.eos, last) << "page " << i;
        if (!last) {
            // A page other than the last holds 255 segments, so it was closed only because it was
            // full.
            EXPECT_EQ(p.segments, 255) << "page " << i;
            // A page that completes no packet carries granule -1; otherwise it carries 960 times
            // the packets completed so far, pre-skip included.
            EXPECT_EQ(p.granule, p.packets_completed > 0 ? 960 * completed : -1) << "page " << i;
        } else {
            // The last page trims the padding of its final packet: its granule is kFrames +
            // pre_skip, not a multiple of 960.
            EXPECT_EQ(p.granule, static_cast<std::int64_t>(kFrames + pre_skip));
        }
    }
    EXPECT_EQ(completed, static_cast<std::int64_t>(audio_packets));
    // seconds counts the whole stream, pre-skip and padding included, rounded up to whole seconds.
    EXPECT_EQ(run.result->seconds, (audio_packets * 960 + 47999) / 48000);
}

TEST(EncodeUpload, PadsToWholePacketsAndCountsSecondsOfTheStream) {
    std::uint16_t pre_skip = lookahead();
    ASSERT_EQ(pre_skip, 312);  // libopus at 48 kHz; the cases below rely on it
    struct Case {
        std::size_t frames;
        std::size_t packets;
        std::uint64_t seconds;
    };
    // With a pre-skip of 312: 48000 + 312 = 48312 needs 51 packets, whose 48960 frames round up to
    // 2 seconds. 47312 needs 50 packets, exactly 48000 frames, so 1 second. 648 + 312 = 960 fills
    // exactly 1 packet, and 649 spills into a second packet of 1920 frames, still 1 second.
    for (Case c : {Case{48000, 51, 2}, Case{47000, 50, 1}, Case{648, 1, 1}, Case{649, 2, 1}}) {
        // The system track is empty, so it ends at its first request.
        Source source{track_blocks(kMicTrack, 0, c.frames, 440, 0.5f), {}, {}};
        Outcome run = encode(source);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->frames, c.frames);
        EXPECT_EQ(run.result->seconds, c.seconds) << c.frames;
        OggFile file = read_ogg(run.bytes);
        EXPECT_EQ(file.packets.size() - 2, c.packets) << c.frames;
        EXPECT_EQ(file.pages.back().granule, static_cast<std::int64_t>(c.frames + pre_skip));
    }
}

TEST(Stream, AddsNoSilentPacketWhenAudioEndsOnAPacketWithoutPreSkip) {
    std::vector<std::uint8_t> bytes;
    bool dropped = false;
    MemoryWriter writer(&bytes, &dropped);
    {
        // The inner scope ends the stream and page writer before the bytes are parsed below.
        opus::PageWriter pages(writer, opus::kSerial);
        auto encoder = opus::Encoder::create();
        ASSERT_TRUE(encoder);
        opus::Stream stream(std::move(*encoder), pages, 0);
        // 2780 frames fill two 960-frame packets, so sample_count is 1920 and 860 frames wait. The
        // next 100 complete a third packet at 2880, and finish at 2880 then adds nothing.
        std::vector<Frame> frames(960 * 3 - 100, Frame{1000, -1000});
        ASSERT_TRUE(stream.write(frames));
        EXPECT_EQ(stream.sample_count(), 960u * 2);
        ASSERT_TRUE(stream.write(std::vector<Frame>(100, Frame{1000, -1000})));
        EXPECT_EQ(stream.sample_count(), 960u * 3);
        ASSERT_TRUE(stream.finish(960 * 3));
        EXPECT_EQ(stream.sample_count(), 960u * 3);
    }
    OggFile file = read_ogg(bytes);
    EXPECT_EQ(file.packets.size(), 3u);
    ASSERT_FALSE(file.pages.empty());
    EXPECT_TRUE(file.pages.back().eos);
    // The final granule is 2880, exactly the three packets, with no pre-skip added.
    EXPECT_EQ(file.pages.back().granule, 960 * 3);
}

TEST(EncodeUpload, AsksForTheLaggingTrackStartingWithTheMicrophone) {
    Source source{track_blocks(kMicTrack, 0, 3000, 440, 0.5f),
                  track_blocks(kSysTrack, 0, 2048, 440, 0.5f),
                  {}};
    Outcome run = encode(source);
    ASSERT_TRUE(run.result);
    // Blocks of 1024: mic [0,1024), sys [0,1024), mic [..2048), sys [..2048), mic [..3000),
    // sys ends, mic ends.
    EXPECT_EQ(source.asked, (std::vector<Track>{kMicTrack, kSysTrack, kMicTrack, kSysTrack,
                                                kMicTrack, kSysTrack, kMicTrack}));
}

TEST(EncodeUpload, NoAudioWhenBothTracksEndEmpty) {
    Source source;
    Outcome run = encode(source);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(qov::display(run.result.error()), "the recording has no audio");
    EXPECT_TRUE(run.dropped);
    OggFile file = read_ogg(run.bytes);  // the two header pages are already written
    EXPECT_EQ(file.pages.size(), 2u);

    // Empty blocks that start after frame 0 count, as silence.
    Source silent;
    // An empty block starting at 4800 moves the system track's end there, so 4800 silent frames
    // are encoded.
    silent.sys.push_back(Block{kSysTrack, 4800, {}});
    Outcome silence = encode(silent);
    ASSERT_TRUE(silence.result);
    EXPECT_EQ(silence.result->frames, 4800u);
}

TEST(EncodeUpload, CancellationIsSeenAfterTheHeadersAndAfterEachStep) {
    Source source{track_blocks(kMicTrack, 0, 48000, 440, 0.5f),
                  track_blocks(kSysTrack, 0, 48000, 440, 0.5f),
                  {}};
    // Cancelling at the first check still leaves the two header pages written, and no block is
    // ever requested.
    Outcome at_start = encode(source, [] { return true; });
    ASSERT_FALSE(at_start.result);
    EXPECT_EQ(qov::display(at_start.result.error()), "extraction was cancelled");
    EXPECT_EQ(read_ogg(at_start.bytes).pages.size(), 2u);
    EXPECT_TRUE(source.asked.empty());

    int checks = 0;
    // The first five checks pass and the sixth cancels.
    Outcome midway = encode(source, [&] { return ++checks > 5; });
    ASSERT_FALSE(midway.result);
    EXPECT_TRUE(std::holds_alternative<opus::Cancelled>(midway.result.error()));
    EXPECT_EQ(checks, 6);
    EXPECT_EQ(source.asked.size(), 4u);  // the first check comes before the loop
    EXPECT_TRUE(midway.dropped);
}

TEST(EncodeUpload, OutputErrorsAreIoErrors) {
    Source header_source{track_blocks(kMicTrack, 0, 4800, 440, 0.5f), {}, {}};
    // A limit of 10 bytes refuses the first page, since an Ogg page header alone is longer, so no
    // block is requested.
    Outcome in_header = encode(
        header_source, [] { return false; }, 10);
    ASSERT_FALSE(in_header.result);
    EXPECT_EQ(in_header.result.error(),
              opus::EncodeError(opus::IoError{"No space left on device"}));
    EXPECT_TRUE(header_source.asked.empty());

    Source audio_source{track_blocks(kMicTrack, 0, 48000 * 3, 440, 0.5f), {}, {}};
    // The two header pages fit within 200 bytes, 19 + 23 bytes of packets plus their page headers,
    // so the failure comes during the audio.
    Outcome in_audio = encode(
        audio_source, [] { return false; }, 200);
    ASSERT_FALSE(in_audio.result);
    EXPECT_EQ(qov::display(in_audio.result.error()), "No space left on device");
    EXPECT_TRUE(in_audio.dropped);

    Source flush_source{track_blocks(kMicTrack, 0, 4800, 440, 0.5f), {}, {}};
    Outcome in_flush = encode(
        flush_source, [] { return false; }, SIZE_MAX, true);
    ASSERT_FALSE(in_flush.result);
    EXPECT_EQ(qov::display(in_flush.result.error()), "Input/output error");
}

TEST(EncodeUpload, FarBlockFailsWithTheUploadLimitInsteadOfWritingSilence) {
    // 14400 seconds is four hours at 48000 frames per second.
    constexpr std::uint64_t kFourHours = 14400ull * 48000;
    std::uint16_t pre_skip = lookahead();
    struct Case {
        const char* name;
        std::uint64_t start;
    };
    // The second start puts its one sample at stream position start + pre_skip = kFourHours, so
    // the stream would need kFourHours + 1 frames, one past the limit.
    const Case cases[] = {
        {"absurd", std::uint64_t{1} << 62},
        {"one frame past the limit", kFourHours - pre_skip},  // its one sample ends the stream
    };
    for (const Case& c : cases) {
        Source source{track_blocks(kMicTrack, 0, 9600, 440, 0.5f),
                      track_blocks(kSysTrack, 0, 9600, 440, 0.5f),
                      {}};
        // The far block comes after 9600 normal frames, so reaching it would mean encoding silence
        // across the whole gap.
        source.mic.push_back(Block{kMicTrack, c.start, {0.5f}});
        Outcome run = encode(source);
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), opus::EncodeError(opus::TooLong{
                                          "the recording is longer than the 4-hour upload limit"}))
            << c.name;
        // Only the audio before the far block was encoded.
        EXPECT_LT(run.bytes.size(), 20000u) << c.name;
    }
}

}  // namespace
