/*
 * Tests the per-role audio extraction from movie files, the shared reader registry, the byte
 * layout of a chunk, the error and track codes, and the mixed M4A export. One real recording from
 * a synthetic capture host is made once and shared. Other tests write short files through the
 * testing helpers or their own Matroska writer, and check results with libavformat and libavcodec.
 * A TrackReader is opened on a file, or with an injected AssetHost. next(role) hands out chunks of
 * float samples, each tagged with its start frame, and close reports any error met while reading.
 * Fake hosts replace the asset layer to force a failed copy and a stalled export.
 */
#include "QovmarkMac/recorded_audio.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/asset_writer.h"
#include "base/thread.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"
#include "testing/umask.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using QovmarkMac::ExtractedTrack;
using QovmarkMac::ExtractionError;
using QovmarkMac::TrackReader;

namespace {

// Scratch directory for a test, created through TempDir with the "qov-audio" prefix.
struct AudioDir : qov::testing::TempDir {
    AudioDir() : qov::testing::TempDir("qov-audio") {}
};

// One real recording, made once: system tone at 0.5 s, microphone tone at 1.0 s.
struct Recorded {
    AudioDir dir;
    fs::path file;
    // Records the script's two tones, one from system audio and one from the microphone, so each
    // role has its own onset to find.
    Recorded() {
        qov::testing::SyntheticScript script;
        script.tones = {{QovmarkMac::host::OutputType::audio, 500ms, 300ms, 440, 0.5f},
                        {QovmarkMac::host::OutputType::microphone, 1000ms, 300ms, 880, 0.5f}};
        QovmarkMac::RecorderEnvironment env;
        auto host = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
        env.capture = host;
        QovmarkMac::Recorder recorder(env);
        auto started = recorder.start(dir.path, "tones");
        // If the recorder does not start, file stays empty, and every test that needs the
        // recording fails on its ASSERT_FALSE(file.empty()) instead of here.
        if (!started) return;
        // Both tones and a stretch of quiet after them.
        qov::testing::waitFor([&] { return host->record().delivered() >= 1800ms; }, 60s);
        auto outcome = recorder.stop(started->id);
        // The outcome is a variant, and only a Saved result sets file; any other outcome leaves it
        // empty.
        if (auto* saved = std::get_if<QovmarkMac::Saved>(&outcome)) file = saved->file;
    }
};

// Builds the recording on first use and shares it with every later test; static local
// initialisation is thread-safe, so a first call from a worker thread is fine too.
const Recorded& recorded() {
    // Allocated and never deleted, so the reference stays valid for the whole process whatever the
    // order of static destruction at exit.
    static const Recorded* r = new Recorded;
    return *r;
}

struct Track {
    std::vector<QovmarkMac::AudioChunk> chunks;
    // Scans chunks in order and returns the absolute frame of the first sample above 0.2 in
    // magnitude, as chunk start plus index: a chunk starting at 23040 with its hit at index 960
    // gives 24000.
    std::int64_t onset() const {  // first frame clearly above silence
        for (const auto& c : chunks)
            for (std::size_t i = 0; i < c.samples.size(); ++i)
                if (std::fabs(c.samples[i]) > 0.2f)
                    return c.startFrame + static_cast<std::int64_t>(i);
        // No sample above the threshold in any chunk: -1, which no EXPECT_NEAR around a tone's
        // frame accepts.
        return -1;
    }
};

// Drains one role until next returns nothing; calling it for one role after the other reads that
// role to its end first.
Track readAll(TrackReader& reader, ExtractedTrack role) {
    Track t;
    while (auto chunk = reader.next(role)) t.chunks.push_back(std::move(*chunk));
    return t;
}

// Reads both roles of the real recording and checks they start at frame 0, run without gaps and
// put each tone at its offset.
TEST(TrackReader, BlocksOfEachRoleSitWhereTheyWereRecorded) {
    ASSERT_FALSE(recorded().file.empty());
    auto reader = TrackReader::open(recorded().file);
    ASSERT_TRUE(reader);
    auto mic = readAll(**reader, ExtractedTrack::mic);
    auto sys = readAll(**reader, ExtractedTrack::system);
    ASSERT_FALSE(mic.chunks.empty());
    ASSERT_FALSE(sys.chunks.empty());
    for (const auto* t : {&mic, &sys}) {
        EXPECT_EQ(t->chunks.front().startFrame, 0);
        for (std::size_t i = 1; i < t->chunks.size(); ++i) {
            // Each chunk must start where the previous one ended: a chunk at 0 with 1024 samples
            // must be followed by one at 1024.
            EXPECT_EQ(t->chunks[i].startFrame,
                      t->chunks[i - 1].startFrame +
                          static_cast<std::int64_t>(t->chunks[i - 1].samples.size()));
        }
    }
    // The first video frame came at the capture's start, so tones sit at their offsets.
    EXPECT_NEAR(sys.onset(), 24000, 240);
    // At 48000 frames a second the microphone tone at 1.0 s lies at frame 48000 and the system
    // tone at 0.5 s at 24000; the tolerance of 240 frames is 5 ms.
    EXPECT_NEAR(mic.onset(), 48000, 240);
    // close returns nullopt when no error was met while reading.
    EXPECT_EQ((*reader)->close(), std::nullopt);
}

TEST(TrackReader, RolesFollowTheTracks) {
    AudioDir dir;
    // Each list gives the channel counts of the file's audio tracks: none, one mono, one stereo,
    // or mono then stereo.
    auto none = qov::testing::writeShortFile(dir.path / "none.mp4", {});
    auto mono = qov::testing::writeShortFile(dir.path / "mono.mp4", {1});
    auto stereo = qov::testing::writeShortFile(dir.path / "stereo.mp4", {2});
    auto monoFirst = qov::testing::writeShortFile(dir.path / "two.mp4", {1, 2});
    ASSERT_FALSE(none.empty());
    ASSERT_FALSE(mono.empty());

    auto noAudio = TrackReader::open(none);
    // A file without audio fails to open with noAudio, which is kept apart from unreadable.
    ASSERT_FALSE(noAudio);
    EXPECT_EQ(noAudio.error(), ExtractionError::noAudio);

    auto m = TrackReader::open(mono);
    ASSERT_TRUE(m);
    // A lone mono track is the microphone, so the system role yields nothing.
    EXPECT_EQ((*m)->next(ExtractedTrack::system), std::nullopt);
    EXPECT_TRUE((*m)->next(ExtractedTrack::mic));

    auto s = TrackReader::open(stereo);
    ASSERT_TRUE(s);
    // A lone stereo track is the system audio, so the microphone role yields nothing.
    EXPECT_EQ((*s)->next(ExtractedTrack::mic), std::nullopt);
    EXPECT_TRUE((*s)->next(ExtractedTrack::system));

    // With two tracks the lower track id is the system audio, whatever the channel counts.
    auto t = TrackReader::open(monoFirst);
    ASSERT_TRUE(t);
    EXPECT_TRUE((*t)->next(ExtractedTrack::system));
    EXPECT_TRUE((*t)->next(ExtractedTrack::mic));
}

// A stereo system track is read as the mean of its channels, so full scale stays full scale.
TEST(TrackReader, StereoIsFoldedAsTheMeanOfTheChannels) {
    AudioDir dir;
    // Faded in and out over 100 ms: an abrupt edge makes AAC overshoot far past the signal.
    auto sine = [](int frame) {
        // Gain ramps from 0 to 1 over the first 4800 frames (100 ms) and back to 0 over the last
        // 4800 frames before frame 24000: frame 2400 gets 0.5, frame 12000 gets 1.
        const double fade = std::min({1.0, frame / 4800.0, (24000 - frame) / 4800.0});
        return static_cast<float>(fade * std::sin(2 * std::numbers::pi * 440 * frame / 48000.0));
    };
    struct Case {
        const char* name;
        qov::testing::SampleAt sample;
        float peak;
    };
    // Expected peaks are the channel means: 0.9 on both channels stays 0.9, while 0.8 on the left
    // with a silent right gives (0.8 + 0) / 2 = 0.4.
    const std::vector<Case> cases = {
        {"both.mp4", [&](int, int f) { return 0.9f * sine(f); }, 0.9f},
        {"left.mp4", [&](int c, int f) { return c == 0 ? 0.8f * sine(f) : 0.0f; }, 0.4f},
    };
    for (const auto& c : cases) {
        auto file = qov::testing::writeShortFile(dir.path / c.name, {2}, c.sample);
        ASSERT_FALSE(file.empty()) << c.name;
        auto reader = TrackReader::open(file);
        ASSERT_TRUE(reader) << c.name;
        float peak = 0;
        // Takes the largest magnitude over every system sample of the file.
        for (const auto& chunk : readAll(**reader, ExtractedTrack::system).chunks)
            for (float x : chunk.samples) peak = std::max(peak, std::fabs(x));
        // AAC wobbles a few percent around the signal; a sum at 1/sqrt(2) each would be 1.27.
        EXPECT_NEAR(peak, c.peak, 0.08f) << c.name;
        // A mean of channels at or below full scale cannot exceed 1, which a plain sum of the
        // channels could.
        EXPECT_LE(peak, 1.0f) << c.name;
    }
}

// Whatever the order the tracks are read in, one of them to its end first included (past what may
// wait in memory for the other), each track gets the same blocks, in order and without a gap.
TEST(TrackReader, AnyOrderOfReadsGivesEachTrackTheSameBlocks) {
    AudioDir dir;
    // Long enough for many fragments and for one track to pile up while the other is read. The
    // level steps every 100 ms, so a block out of place changes the samples.
    auto file = qov::testing::writeShortFile(
        dir.path / "long.mp4", {2, 1},
        [](int channel, int frame) {
            // frame / 4800 counts 100 ms steps, and % 10 repeats them each second, so the level
            // runs 0.1, 0.15, … 0.55: frame 14400 is step 3, level 0.25.
            const double level = 0.1 + 0.05 * ((frame / 4800) % 10);
            return static_cast<float>(
                level * std::sin(2 * std::numbers::pi * (300 + 200 * channel) * frame / 48000.0));
        },
        70s);
    ASSERT_FALSE(file.empty());
    // The file has a stereo then a mono track, so the system role reads the first and the
    // microphone role the second; channel 0 sounds at 300 Hz and channel 1 at 500 Hz.
    const auto sys = ExtractedTrack::system;
    const auto mic = ExtractedTrack::mic;
    using Blocks = std::map<ExtractedTrack, Track>;

    // The upload encoder's way: turn by turn.
    Blocks reference;
    {
        auto reader = TrackReader::open(file);
        ASSERT_TRUE(reader);
        // Round robin: each pass asks each role once, and the loop ends only after a pass in which
        // neither role gave a chunk, so a role that runs out early does not stop the other.
        for (bool more = true; more;) {
            more = false;
            for (auto role : {sys, mic}) {
                if (auto chunk = (*reader)->next(role)) {
                    reference[role].chunks.push_back(std::move(*chunk));
                    more = true;
                }
            }
        }
        // The reference read must itself close without error before other orders are compared with
        // it.
        EXPECT_EQ((*reader)->close(), std::nullopt);
    }
    for (auto role : {sys, mic}) {
        const auto& chunks = reference[role].chunks;
        ASSERT_FALSE(chunks.empty());
        std::int64_t next = 0;
        for (const auto& c : chunks) {
            // The reference is checked to be contiguous from frame 0 before it serves as the
            // expected result.
            ASSERT_EQ(c.startFrame, next);
            next += static_cast<std::int64_t>(c.samples.size());
        }
        // 70 s at 48000 frames a second is 3,360,000 frames, allowed to differ by up to 2048
        // frames.
        EXPECT_NEAR(next, 70 * 48000, 2048);
    }

    struct Step {
        ExtractedTrack role;
        int blocks;  // -1: to the end
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The third case stops partway through the system track, reads all of the microphone, and then
    // the rest of the system track.
    const std::vector<Case> cases = {
        {"system, then microphone", {{sys, -1}, {mic, -1}}},
        {"microphone, then system", {{mic, -1}, {sys, -1}}},
        {"some system, all microphone, the rest", {{sys, 100}, {mic, -1}, {sys, -1}}},
    };
    for (const auto& c : cases) {
        auto reader = TrackReader::open(file);
        ASSERT_TRUE(reader) << c.name;
        Blocks got;
        for (const auto& step : c.steps) {
            // A negative count removes the limit, and an empty result ends the step either way.
            for (int i = 0; step.blocks < 0 || i < step.blocks; ++i) {
                auto chunk = (*reader)->next(step.role);
                if (!chunk) break;
                got[step.role].chunks.push_back(std::move(*chunk));
            }
        }
        // Closing must still succeed after one track was read to its end while the other's data
        // was waiting.
        EXPECT_EQ((*reader)->close(), std::nullopt) << c.name;
        for (auto role : {sys, mic}) {
            const auto& a = got[role].chunks;
            const auto& b = reference[role].chunks;
            ASSERT_EQ(a.size(), b.size()) << c.name;
            std::size_t differing = 0;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (a[i].startFrame != b[i].startFrame || a[i].samples != b[i].samples) ++differing;
            EXPECT_EQ(differing, 0u) << c.name;
        }
    }
}

// A long recording in fragments (as recordings were before they were finished with their whole
// index) is looked at through its ends only; its tracks and times must be those of the whole file.
TEST(Asset, ALongRecordingsTimesAreThoseOfTheWholeFile) {
    AudioDir dir;
    // 40 s with a stereo and a mono track; asWrittenInFragments must confirm the fragmented layout
    // before the asset is checked against FFmpeg.
    auto file = qov::testing::writeShortFile(dir.path / "long.mp4", {2, 1}, {}, 40s);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(qov::testing::asWrittenInFragments(file));
    {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Counts each occurrence of the "moof" box type, restarting each search 4 bytes past the
        // last match.
        std::size_t fragments = 0;
        for (auto at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 4))
            ++fragments;
        ASSERT_GT(fragments, 12u);  // more than both ends together
    }
    AVFormatContext* whole = nullptr;
    // FFmpeg opens and probes the whole file to serve as the reference for duration and track
    // times.
    ASSERT_EQ(avformat_open_input(&whole, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(whole, nullptr), 0);

    auto asset = QovmarkMac::host::fileAssetHost().openAsset(file);
    ASSERT_TRUE(asset);
    auto duration = (*asset)->loadDuration();
    ASSERT_TRUE(duration);
    // Compared directly with AVFormatContext::duration, so the asset's duration value must be in
    // AV_TIME_BASE units, that is microseconds.
    EXPECT_EQ(duration->value, whole->duration);
    auto tracks = (*asset)->loadAudioTracks();
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 2u);
    for (const auto& track : *tracks) {
        // The asset's track streamIndex must index FFmpeg's stream array, since it is used here to
        // find the matching stream.
        const AVStream* s = whole->streams[track.streamIndex];
        auto range = (*asset)->loadTimeRange(track);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->start.value,
                  av_rescale_q(s->start_time, s->time_base, AVRational{1, 1'000'000}));
        EXPECT_EQ(range->duration.value,
                  av_rescale_q(s->duration, s->time_base, AVRational{1, 1'000'000}));
        // Each track must end close to the 40 s that was written.
        EXPECT_NEAR(range->endSeconds(), 40.0, 0.1);
    }
    avformat_close_input(&whole);
}

TEST(TrackReader, UnreadableFiles) {
    AudioDir dir;
    std::ofstream(dir.path / "junk.mp4") << "not a movie";
    // Both a file with junk content and a path that does not exist must fail to open with
    // unreadable.
    for (auto p : {dir.path / "junk.mp4", dir.path / "absent.mp4"}) {
        auto r = TrackReader::open(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ExtractionError::unreadable);
    }
}

// A host whose reader hands out one good block and then one without data.
struct BrokenHost final : QovmarkMac::host::AssetHost {
    struct A final : QovmarkMac::host::Asset {
        std::expected<std::vector<QovmarkMac::host::AssetTrack>, QovmarkMac::host::HostError>
        loadAudioTracks() override {
            // Two audio tracks, so the reader builds a composition of two tracks from this asset.
            return std::vector<QovmarkMac::host::AssetTrack>{{2, 1}, {3, 2}};
        }
        std::expected<std::vector<QovmarkMac::host::FormatDescription>, QovmarkMac::host::HostError>
        loadFormatDescriptions(const QovmarkMac::host::AssetTrack&) override {
            // No format descriptions at all, so the reader works only from the track list and time
            // ranges.
            return std::vector<QovmarkMac::host::FormatDescription>{};
        }
        std::expected<QovmarkMac::host::MediaTime, QovmarkMac::host::HostError> loadDuration()
            override {
            return QovmarkMac::host::MediaTime{};
        }
        std::expected<QovmarkMac::host::TimeRange, QovmarkMac::host::HostError> loadTimeRange(
            const QovmarkMac::host::AssetTrack& t) override {
            // The system track starts slightly before zero.
            if (t.trackID == 2) return QovmarkMac::host::TimeRange{{-10, 1000}, {2000, 1000}};
            // Both ranges run for 2000/1000; only track 2 starts before zero, by 10/1000.
            return QovmarkMac::host::TimeRange{{0, 1000}, {2000, 1000}};
        }
    };
    // Scripted reader whose single call counter serves every output, whatever output number is
    // passed.
    struct R final : QovmarkMac::host::AssetReader {
        int calls = 0;
        bool cancelled = false;
        // Gives each added track's index back as its output number.
        int addOutput(std::size_t t) override { return static_cast<int>(t); }
        bool startReading() override { return true; }
        // First call: 2 frames at -2/48000, all before zero and so dropped. Second call: 4 frames
        // from -2, whose first two are trimmed, leaving {3, 4} at frame 0. Every later call: a
        // buffer with no data, which is the failure being tested.
        std::optional<QovmarkMac::host::PcmBuffer> copyNextSampleBuffer(int) override {
            // After cancelReading every copy comes back empty.
            if (cancelled) return std::nullopt;
            ++calls;
            if (calls == 1)
                return QovmarkMac::host::PcmBuffer{
                    {-2, 48000}, 2, std::vector<float>{1, 2}};  // all before 0
            if (calls == 2)
                return QovmarkMac::host::PcmBuffer{{-2, 48000}, 4, std::vector<float>{1, 2, 3, 4}};
            return QovmarkMac::host::PcmBuffer{{100, 48000}, 4, std::nullopt};
        }
        void cancelReading() override { cancelled = true; }
        // Reports reading at all times, so only the missing data buffer marks the failure.
        QovmarkMac::host::ReaderStatus status() const override {
            return QovmarkMac::host::ReaderStatus::reading;
        }
        std::string error() const override { return "none"; }
    };
    std::expected<std::unique_ptr<QovmarkMac::host::Asset>, QovmarkMac::host::HostError> openAsset(
        const fs::path&) override {
        return std::make_unique<A>();
    }
    std::expected<std::unique_ptr<QovmarkMac::host::AssetReader>, QovmarkMac::host::HostError>
    makeReader(const QovmarkMac::host::Composition& c) override {
        // Keeps the composition the reader was built from, so the test can check how track starts
        // were cut.
        composition = c;
        return std::make_unique<R>();
    }
    std::expected<std::unique_ptr<QovmarkMac::host::ExportSession>, QovmarkMac::host::HostError>
    makeExportSession(const QovmarkMac::host::Composition&) override {
        // Exporting is not supported by this host and always fails.
        return std::unexpected(QovmarkMac::host::HostError{});
    }
    QovmarkMac::host::Composition composition;
};

TEST(TrackReader, TrimsBeforeZeroAndFailsCloseAfterAFailedCopy) {
    QovmarkMac::LogRecorder log;
    BrokenHost host;
    // The path is never opened, since this host's openAsset ignores it.
    auto reader = TrackReader::open("/any.mp4", host);
    ASSERT_TRUE(reader);
    ASSERT_EQ(host.composition.tracks.size(), 2u);
    // The system track, which starts at -10/1000, is cut to start at zero in the composition.
    EXPECT_EQ(host.composition.tracks[0].start, 0.0);  // cut to start at zero

    auto first = (*reader)->next(ExtractedTrack::system);
    ASSERT_TRUE(first);
    // The trimmed second buffer becomes the first chunk, at frame 0, holding only the samples from
    // zero on: {3, 4}.
    EXPECT_EQ(first->startFrame, 0);
    EXPECT_EQ(first->samples, (std::vector<float>{3, 4}));
    // The third copy has no data, so the role ends and the failure is logged.
    EXPECT_EQ((*reader)->next(ExtractedTrack::system), std::nullopt);
    EXPECT_TRUE(log.contains("Audio sample could not be read: no data buffer"));
    // Once a copy has failed, the microphone role yields nothing either.
    EXPECT_EQ((*reader)->next(ExtractedTrack::mic), std::nullopt);
    // The failed copy makes close report unreadable, though each next call simply ended.
    EXPECT_EQ((*reader)->close(), ExtractionError::unreadable);
}

TEST(TrackReaders, ClosedIdsAreUnknownAndABlockReadDuringCloseIsSafe) {
    auto& registry = QovmarkMac::TrackReaders::shared();
    auto reader = TrackReader::open(recorded().file);
    ASSERT_TRUE(reader);
    // Moved into a shared_ptr because the registry stores shared pointers.
    std::shared_ptr<TrackReader> shared = std::move(*reader);
    const auto id = registry.add(shared);
    EXPECT_GE(id, 1);
    // Ids keep growing, and a null reader still takes a new id above the previous one.
    EXPECT_GT(registry.add(nullptr), id);
    shared.reset();

    std::atomic<bool> go{false};
    // The thread spins until go is set, then makes 200 find-and-read calls that race with the
    // remove and close below; after removal find gives null and the read is skipped.
    std::thread readerThread = qov::start_thread_or_throw("qov-test", [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
            if (auto r = registry.find(id)) r->next(ExtractedTrack::mic);
    });
    go.store(true);
    // remove hands back the reader while the other thread may still hold it from an earlier find.
    auto removed = registry.remove(id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->close(), std::nullopt);
    removed.reset();
    readerThread.join();
    // After removal the id is unknown both to a second remove and to find.
    EXPECT_EQ(registry.remove(id), nullptr);
    EXPECT_EQ(registry.find(id), nullptr);
}

TEST(AudioChunkBytes, LittleEndianStartThenFloats) {
    // A start frame of 0x0102030405060708 with two floats: 8 bytes of start plus 4 bytes per float
    // gives 16 bytes.
    auto bytes = QovmarkMac::audioChunkBytes({0x0102030405060708, {1.0f, -2.5f}});
    ASSERT_EQ(bytes.size(), 16u);
    // 0x08 first and 0x01 at byte 7 show the start frame is written little-endian.
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end())),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
    // An empty chunk is just the 8-byte start frame.
    EXPECT_EQ(QovmarkMac::audioChunkBytes({0, {}}).size(), 8u);
}

TEST(ErrorCodes, ExtractionErrorsAndTrackNumbers) {
    // unreadable is code 1 and unknownReader code 4; 3 decodes to exportFailed, while 0 and 5
    // decode to nothing.
    EXPECT_EQ(QovmarkMac::code(ExtractionError::unreadable), 1);
    EXPECT_EQ(QovmarkMac::code(ExtractionError::unknownReader), 4);
    EXPECT_EQ(QovmarkMac::extractionErrorFromCode(3), ExtractionError::exportFailed);
    EXPECT_EQ(QovmarkMac::extractionErrorFromCode(0), std::nullopt);
    EXPECT_EQ(QovmarkMac::extractionErrorFromCode(5), std::nullopt);
    // Track number 0 is the microphone and 1 the system audio; 2 names no track.
    EXPECT_EQ(QovmarkMac::extractedTrack(0), ExtractedTrack::mic);
    EXPECT_EQ(QovmarkMac::extractedTrack(1), ExtractedTrack::system);
    EXPECT_EQ(QovmarkMac::extractedTrack(2), std::nullopt);
}

// Returns the file's duration in seconds, or -1 if it cannot be opened or probed or does not hold
// exactly one stream; codec must be non-null and is written only on success.
double m4aDuration(const fs::path& file, std::string* codec) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return -1;
    double d = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1) {
        *codec = avcodec_get_name(ctx->streams[0]->codecpar->codec_id);
        d = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&ctx);
    return d;
}

TEST(MixedExport, WritesAnM4aAndReplacesTheDestination) {
    // Even with a umask of 022, which would leave a new file at 0644, the export must produce a
    // 0600 file.
    qov::testing::Umask umask(022);
    AudioDir out;
    auto destination = out.path / "mixed.m4a";
    // An existing destination with other content must be replaced by the export.
    std::ofstream(destination) << "old";
    ASSERT_TRUE(QovmarkMac::exportMixedAudio(recorded().file, destination));
    std::string codec;
    // Duration of the source recording in seconds, or -1 if FFmpeg cannot open it.
    const double recordedSeconds = [&] {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, recorded().file.c_str(), nullptr, nullptr) < 0) return -1.0;
        avformat_find_stream_info(ctx, nullptr);
        double d = static_cast<double>(ctx->duration) / AV_TIME_BASE;
        avformat_close_input(&ctx);
        return d;
    }();
    EXPECT_NEAR(m4aDuration(destination, &codec), recordedSeconds, 0.1);
    EXPECT_EQ(codec, "aac");
    EXPECT_EQ(qov::testing::mode_of(destination), 0600u);
    // Only the destination is left in the directory, so no temporary file survives a successful
    // export.
    EXPECT_EQ(out.names(), std::vector<std::string>{"mixed.m4a"});
    QovmarkMac::cancelMixedAudioExport();  // nothing running: no effect
}

// Where each track's samples begin in the fragment whose "moof" type is at `moof`, by track id, in
// the track's time scale (samples, for sound).
std::map<std::uint32_t, std::int64_t> fragmentStarts(const std::string& bytes, std::size_t moof) {
    // Reads n bytes big-endian from at, stopping at the end of the buffer: bytes 00 00 01 00 give
    // 256.
    auto number = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n && at + static_cast<std::size_t>(i) < bytes.size(); ++i)
            v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // The boxes in [from, to) as (type, body, end).
    auto children = [&](std::size_t from, std::size_t to) {
        // Each box starts with a 4-byte size and a 4-byte type; its body starts 8 bytes in and
        // ends size bytes from its start. The walk stops at a size below 8 or one running past the
        // range.
        std::vector<std::tuple<std::string, std::size_t, std::size_t>> out;
        while (from + 8 <= to) {
            const auto size = static_cast<std::size_t>(number(from, 4));
            if (size < 8 || size > to - from) break;
            out.emplace_back(bytes.substr(from + 4, 4), from + 8, from + size);
            from += size;
        }
        return out;
    };
    std::map<std::uint32_t, std::int64_t> starts;
    // moof is where the type was found, so the box with its size field starts 4 bytes earlier.
    const std::size_t box = moof - 4;
    // Walks the boxes inside the moof box, whose end is given by its own size.
    for (const auto& [type, body, end] : children(box + 8, box + number(box, 4))) {
        if (type != "traf") continue;
        std::optional<std::uint32_t> id;
        std::optional<std::int64_t> at;
        for (const auto& [inner, from, to] : children(body, end)) {
            // tfhd holds the track id after its 4 bytes of version and flags.
            if (inner == "tfhd") id = static_cast<std::uint32_t>(number(from + 4, 4));
            // tfdt holds the decode time after its version and flags: 8 bytes when the version
            // byte is 1, otherwise 4.
            if (inner == "tfdt")
                at = static_cast<std::int64_t>(bytes[from] == 1 ? number(from + 4, 8)
                                                                : number(from + 4, 4));
        }
        // A track fragment is counted only when both its id and its decode time were found.
        if (id && at) starts[*id] = *at;
    }
    return starts;
}

// What a crash leaves: the fragments written so far, the last one cut short, and no index at the
// end. Both tracks are read up to the last whole fragment, and the playback copy is made.
TEST(MixedExport, ALeftoverOfACrashIsReadToItsLastWholeFragment) {
    // A short one is read whole, a long one through its ends.
    for (const auto length : {8s, 20s}) {
        // Tags any failure with the length under test, 8 or 20 seconds.
        SCOPED_TRACE(std::to_string(length.count()) + " s");
        AudioDir dir;
        auto whole = qov::testing::writeShortFile(dir.path / "whole.mp4", {2, 1}, {}, length);
        ASSERT_FALSE(whole.empty());
        ASSERT_TRUE(qov::testing::asWrittenInFragments(whole));
        std::string bytes = qov::testing::read_file(whole);
        // mfra is the fragment index at the file's end, and the last moof before it is the last
        // fragment.
        const auto index = bytes.rfind("mfra");
        ASSERT_NE(index, std::string::npos);
        const auto lastFragment = bytes.rfind("moof");
        ASSERT_LT(lastFragment, index);
        const auto lastData = bytes.find("mdat", lastFragment);
        ASSERT_LT(lastData, index);
        // Decode times of the last fragment by track id, taken before the cut, which are where
        // each track must end once that fragment is lost.
        const auto cutFrom = fragmentStarts(bytes, lastFragment);
        // Cut in the middle of the last fragment's samples.
        bytes.resize(lastData + (index - lastData) / 2);
        // A hidden file name, such as a crash would leave behind.
        const auto leftover = dir.path / ".qovmark-leftover.mp4";
        std::ofstream(leftover, std::ios::binary) << bytes;

        const double seconds = static_cast<double>(length.count());
        auto reader = TrackReader::open(leftover);
        ASSERT_TRUE(reader);
        // The stereo track is the file's second, after the video; the mono one its third.
        for (auto [role, id] :
             {std::pair{ExtractedTrack::system, 2u}, std::pair{ExtractedTrack::mic, 3u}}) {
            const auto track = readAll(**reader, role);
            ASSERT_FALSE(track.chunks.empty());
            const auto& last = track.chunks.back();
            const std::int64_t endFrame =
                last.startFrame + static_cast<std::int64_t>(last.samples.size());
            // All of the whole fragments, and nothing of the cut one.
            const auto cut = cutFrom.find(id);
            // If the last fragment holds no samples of this track, the track must run to the full
            // length: 8 s gives 384000 frames.
            EXPECT_EQ(endFrame, cut != cutFrom.end() ? cut->second : length.count() * 48000);
            const double end = static_cast<double>(endFrame) / 48000;
            // The end must lie within 4 s below and 0.1 s above the written length.
            EXPECT_GT(end, seconds - 4);
            EXPECT_LE(end, seconds + 0.1);
        }
        EXPECT_EQ((*reader)->close(), std::nullopt);

        const auto destination = dir.path / "mixed.m4a";
        ASSERT_TRUE(QovmarkMac::exportMixedAudio(leftover, destination));
        std::string codec;
        // The export of the leftover must also last longer than the written length minus 4 s.
        EXPECT_GT(m4aDuration(destination, &codec), seconds - 4);
    }
}

TEST(MixedExport, FailureLeavesTheDestinationAndNoTemporaryFile) {
    AudioDir out;
    auto destination = out.path / "mixed.m4a";
    std::ofstream(destination) << "old";
    std::ofstream(out.path / "junk.mp4") << "junk";
    // A junk source fails as unreadable before the destination is touched.
    auto unreadable = QovmarkMac::exportMixedAudio(out.path / "junk.mp4", destination);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), ExtractionError::unreadable);
    std::ifstream in(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    // Afterwards only the two files made by the test remain.
    EXPECT_EQ(out.names(), (std::vector<std::string>{"junk.mp4", "mixed.m4a"}));
}

// A Matroska file of mono float tracks, each a tone in runs of 10 ms packets stamped where they
// lie, so that a track can start late or leave a gap (the program's own writer fills both).
struct ToneTrack {
    double hertz;
    // Runs are counted in 10 ms packets: {50, 50} covers 0.5 to 1 s.
    std::vector<std::pair<int, int>> runs;  // first packet, packets
};

bool writeTones(const fs::path& file, const std::vector<ToneTrack>& tracks) {
    // 480 frames at 48000 Hz make 10 ms.
    constexpr int kPacket = 480;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "matroska", file.c_str()) < 0) return false;
    // Closes the output first and then frees the context, on every return path.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) {
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        AVStream* s = avformat_new_stream(ctx.get(), nullptr);
        if (!s) return false;
        s->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        // Mono 32-bit little-endian float PCM at 48 kHz, so each sample takes 4 bytes of a packet.
        s->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
        s->codecpar->sample_rate = 48000;
        av_channel_layout_default(&s->codecpar->ch_layout, 1);
        s->codecpar->bits_per_coded_sample = 32;
        s->codecpar->block_align = 4;
        s->time_base = AVRational{1, 48000};
    }
    if (avio_open(&ctx->pb, file.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(ctx.get(), nullptr) < 0)
        return false;
    // Ends where the latest run ends: a run {150, 100} gives packet 250.
    int last = 0;
    for (const auto& t : tracks)
        for (auto [first, count] : t.runs) last = std::max(last, first + count);
    // Writes packet by packet across all tracks, so the tracks stay interleaved in time; packets
    // outside a run are simply not written, leaving a gap in the timestamps.
    for (int p = 0; p < last; ++p) {
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            bool inRun = std::ranges::any_of(tracks[k].runs, [&](auto run) {
                return p >= run.first && p < run.first + run.second;
            });
            if (!inRun) continue;
            AVPacket* pkt = av_packet_alloc();
            if (!pkt || av_new_packet(pkt, kPacket * 4) < 0) return false;
            auto* samples = reinterpret_cast<float*>(pkt->data);
            for (int i = 0; i < kPacket; ++i)
                samples[i] =
                    0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * tracks[k].hertz *
                                                       (p * kPacket + i) / 48000.0));
            // Read after the header is written, since writing the header may replace the stream's
            // time base.
            const AVRational tb = ctx->streams[k]->time_base;
            pkt->stream_index = static_cast<int>(k);
            // A packet's place comes only from its timestamp: packet 150 starts at frame 72000,
            // 1.5 s.
            pkt->pts = pkt->dts = av_rescale_q(p * kPacket, AVRational{1, 48000}, tb);
            pkt->duration = av_rescale_q(kPacket, AVRational{1, 48000}, tb);
            int rc = av_interleaved_write_frame(ctx.get(), pkt);
            av_packet_free(&pkt);
            if (rc < 0) return false;
        }
    }
    // The trailer must be written for the file to be complete.
    return av_write_trailer(ctx.get()) >= 0;
}

// The left channel of an M4A, each sample at the frame of the timeline where its timestamp puts it.
std::vector<float> decodeLeft(const fs::path& file) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return {};
    std::vector<float> out;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Decodes only when the file holds a single stream; otherwise the result is empty.
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1) {
        const AVStream* s = ctx->streams[0];
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, s->codecpar);
        // Gives the decoder the stream's time base so frame timestamps come out in it.
        dec->pkt_timebase = s->time_base;
        if (avcodec_open2(dec, codec, nullptr) >= 0) {
            auto take = [&] {
                while (avcodec_receive_frame(dec, frame) == 0) {
                    // Moves each frame's timestamp to 48 kHz frames so samples land at their
                    // timeline position.
                    const auto at = av_rescale_q(frame->best_effort_timestamp, s->time_base,
                                                 AVRational{1, 48000});
                    // Plane 0 is the left channel of the planar float output FFmpeg's AAC decoder
                    // gives.
                    const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        // Samples placed before zero, such as encoder priming, are skipped.
                        if (at + i < 0) continue;
                        const auto k = static_cast<std::size_t>(at + i);
                        // Grows the output with zeros, so stretches no frame covers read as
                        // silence.
                        if (out.size() <= k) out.resize(k + 1, 0.0f);
                        out[k] = left[i];
                    }
                }
            };
            while (av_read_frame(ctx, pkt) >= 0) {
                avcodec_send_packet(dec, pkt);
                av_packet_unref(pkt);
                take();
            }
            // A null packet flushes the decoder, so its last buffered frames are taken as well.
            avcodec_send_packet(dec, nullptr);
            take();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&ctx);
    return out;
}

// The amplitude of a tone in [from, to) seconds of `samples`.
double toneLevel(const std::vector<float>& samples, double hertz, double from, double to) {
    // Seconds to frames: 0.6 to 0.9 s is frames 28800 to 43200.
    const auto a = static_cast<std::size_t>(from * 48000), b = static_cast<std::size_t>(to * 48000);
    // A window reaching past the decoded samples gives -1, which counts as absent below but fails
    // any presence check.
    if (b > samples.size()) return -1;
    double re = 0, im = 0;
    for (std::size_t i = a; i < b; ++i) {
        // Correlates with a cosine and sine at the tone's frequency; the phase uses the absolute
        // frame, so windows anywhere give the same result.
        const double w = 2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000.0;
        re += samples[i] * std::cos(w);
        im += samples[i] * std::sin(w);
    }
    // Twice the magnitude over the count gives the amplitude: a tone of amplitude 0.3 filling the
    // window sums to about 0.15 times the count, so 0.3.
    return 2 * std::hypot(re, im) / static_cast<double>(b - a);
}

// The mix puts each track's samples at their timestamps: a track that starts late or leaves a
// gap is silent there, and the other track goes on unshifted; the mix lasts as long as the
// longer track.
TEST(MixedExport, TracksThatStartLateOrLeaveAGapAreMixedWhereTheirSamplesLie) {
    AudioDir dir;
    const auto source = dir.path / "tones.mkv";
    // System audio 440 Hz for 0-2 s; microphone 880 Hz for 0.5-1 s and 1.5-2.5 s.
    ASSERT_TRUE(writeTones(source, {{440, {{0, 200}}}, {880, {{50, 50}, {150, 100}}}}));
    // Builds the composition the app would export, to be written through the file host's export
    // session.
    auto audio = QovmarkMac::recordingAudio(source);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->composition.tracks.size(), 2u);
    auto session = QovmarkMac::host::fileAssetHost().makeExportSession(audio->composition);
    ASSERT_TRUE(session);
    const auto destination = dir.path / "mixed.m4a";
    ASSERT_TRUE((*session)->exportTo(destination)) << (*session)->error();

    const auto left = decodeLeft(destination);
    // The longer microphone track ends at 2.5 s, so the mix must last about as long.
    EXPECT_NEAR(static_cast<double>(left.size()) / 48000, 2.5, 0.05);
    struct Window {
        double from, to;
        bool system, microphone;
    };
    // Windows keep 0.1 s from each run's edges, so the checks miss the transitions.
    const Window windows[] = {
        {0.1, 0.4, true, false}, {0.6, 0.9, true, true},  {1.1, 1.4, true, false},
        {1.6, 1.9, true, true},  {2.1, 2.4, false, true},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(std::to_string(w.from) + " s");
        const double system = toneLevel(left, 440, w.from, w.to);
        const double microphone = toneLevel(left, 880, w.from, w.to);
        // A tone is present above 0.15, about half its written level, and absent below 0.02.
        EXPECT_TRUE(w.system ? system > 0.15 : system < 0.02) << system;
        EXPECT_TRUE(w.microphone ? microphone > 0.15 : microphone < 0.02) << microphone;
    }
}

// The file host, with an export session that waits for a cancel after writing part of its file.
struct StallingHost final : QovmarkMac::host::AssetHost {
    struct S final : QovmarkMac::host::ExportSession {
        StallingHost& host;
        explicit S(StallingHost& h) : host(h) {}
        // Writes a partial file, signals that the export is running, then blocks until
        // cancelExport and reports failure.
        bool exportTo(const fs::path& file) override {
            std::ofstream(file) << "partial";
            std::unique_lock lock(host.mutex);
            host.exporting = true;
            host.changed.notify_all();
            host.changed.wait(lock, [&] { return host.cancelled; });
            return false;
        }
        // Sets cancelled under the mutex and wakes exportTo.
        void cancelExport() override {
            std::lock_guard lock(host.mutex);
            host.cancelled = true;
            host.changed.notify_all();
        }
        std::string error() const override { return "cancelled"; }
    };
    std::expected<std::unique_ptr<QovmarkMac::host::Asset>, QovmarkMac::host::HostError> openAsset(
        const fs::path& f) override {
        // Asset loading and reading are those of the file host; only the export session is
        // replaced.
        return QovmarkMac::host::fileAssetHost().openAsset(f);
    }
    std::expected<std::unique_ptr<QovmarkMac::host::AssetReader>, QovmarkMac::host::HostError>
    makeReader(const QovmarkMac::host::Composition& c) override {
        return QovmarkMac::host::fileAssetHost().makeReader(c);
    }
    std::expected<std::unique_ptr<QovmarkMac::host::ExportSession>, QovmarkMac::host::HostError>
    makeExportSession(const QovmarkMac::host::Composition&) override {
        return std::make_unique<S>(*this);
    }
    // Guards exporting and cancelled, which the export thread and the test thread both read and
    // write.
    std::mutex mutex;
    std::condition_variable changed;
    bool exporting = false;
    bool cancelled = false;
};

TEST(MixedExport, CancelEndsTheRunningExportWithoutATrace) {
    AudioDir out;
    QovmarkMac::LogRecorder log;
    auto destination = out.path / "mixed.m4a";
    std::ofstream(destination) << "old";
    StallingHost host;
    std::expected<void, ExtractionError> result;
    std::thread exporter = qov::start_thread_or_throw("qov-test", [&] {
        // Runs in its own thread because the stalled export blocks until it is cancelled.
        result = QovmarkMac::exportMixedAudio(recorded().file, destination, host);
    });
    {
        // Waits until the export is stalled, so the cancel below meets a running export.
        std::unique_lock lock(host.mutex);
        host.changed.wait(lock, [&] { return host.exporting; });
    }
    // The destination and the temporary file the export writes to.
    EXPECT_EQ(out.names().size(), 2u);  // the hidden temporary file exists meanwhile
    // The global cancel reaches the running session, which is what lets the exporter thread
    // return.
    QovmarkMac::cancelMixedAudioExport();
    exporter.join();
    ASSERT_FALSE(result);
    // A cancelled export is reported as exportFailed.
    EXPECT_EQ(result.error(), ExtractionError::exportFailed);
    // The temporary file is gone, and the old destination is neither replaced nor removed.
    EXPECT_EQ(out.names(), std::vector<std::string>{"mixed.m4a"});
    std::ifstream in(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    // The session's error text is logged with the failure.
    EXPECT_TRUE(log.contains("Mixed audio export failed: cancelled"));
}

TEST(MixedExport, FileExportSessionStopsWhenCancelled) {
    AudioDir out;
    auto audio = QovmarkMac::recordingAudio(recorded().file);
    ASSERT_TRUE(audio);
    auto session = QovmarkMac::host::fileAssetHost().makeExportSession(audio->composition);
    ASSERT_TRUE(session);
    (*session)->cancelExport();
    EXPECT_FALSE((*session)->exportTo(out.path / "x.m4a"));
    EXPECT_EQ((*session)->error(), "the export was cancelled");
}

}  // namespace
