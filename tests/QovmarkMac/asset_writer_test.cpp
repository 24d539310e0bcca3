#include "QovmarkMac/host/asset_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"
#include "base/fd.h"
#include "testing/capture_synthetic.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace fs = std::filesystem;

namespace {

struct WriterDir : qov::testing::TempDir {
    WriterDir() : qov::testing::TempDir("qov-asset-writer") {}
};

using qov::testing::read_file;

// The samples of each track in each fragment of a recording written in fragments, in file order:
// the pictures, then the blocks of the system sound and of the microphone.
struct FragmentSamples {
    std::uint64_t pictures = 0;
    std::uint64_t system = 0;
    std::uint64_t microphone = 0;
};
std::vector<FragmentSamples> samplesPerFragment(const fs::path& file) {
    namespace ff = QovmarkMac::host::ff;
    const std::string text = read_file(file);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    const auto boxes = [&](const ff::Box& in) {
        return ff::childBoxes(bytes, in.body, in.end).value_or(std::vector<ff::Box>{});
    };
    std::vector<FragmentSamples> fragments;
    for (const auto& moof : boxes(ff::Box{"", 0, 0, bytes.size()})) {
        if (moof.type != "moof") continue;
        FragmentSamples fragment;
        for (const auto& traf : boxes(moof)) {
            if (traf.type != "traf") continue;
            std::uint64_t track = 0, samples = 0;
            for (const auto& b : boxes(traf)) {
                if (b.end - b.body < 8) continue;
                if (b.type == "tfhd") track = ff::bigEndian(&bytes[b.body + 4], 4);
                // A track's run of samples may come in more than one piece.
                if (b.type == "trun") samples += ff::bigEndian(&bytes[b.body + 4], 4);
            }
            // The tracks in the order they were added.
            if (track == 1) fragment.pictures = samples;
            if (track == 2) fragment.system = samples;
            if (track == 3) fragment.microphone = samples;
        }
        fragments.push_back(fragment);
    }
    return fragments;
}

// The pictures from each key frame of the video track to the next.
std::vector<std::int64_t> picturesBetweenKeyFrames(const fs::path& file) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) != 0) return {};
    std::vector<std::int64_t> between;
    AVPacket* packet = av_packet_alloc();
    std::int64_t picture = 0, lastKey = -1;
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) {
            if (packet->flags & AV_PKT_FLAG_KEY) {
                if (lastKey >= 0) between.push_back(picture - lastKey);
                lastKey = picture;
            }
            ++picture;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return between;
}

TEST(FileAssetWriter, HevcTrackHasTheHvc1SampleEntry) {
    WriterDir dir;
    auto file = qov::testing::writeShortFile(dir.path / "a.mp4", {2, 1});
    ASSERT_FALSE(file.empty());
    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    ASSERT_GE(format->nb_streams, 1u);
    EXPECT_EQ(format->streams[0]->codecpar->codec_id, AV_CODEC_ID_HEVC);
    EXPECT_EQ(format->streams[0]->codecpar->codec_tag, MKTAG('h', 'v', 'c', '1'));
    avformat_close_input(&format);
    const auto bytes = read_file(file);
    EXPECT_NE(bytes.find("hvc1"), std::string::npos);
    EXPECT_EQ(bytes.find("hev1"), std::string::npos);
}

// Standard error pointed at a file while alive.
class CapturedStderr {
  public:
    explicit CapturedStderr(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return read_file(file_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// A fragment ends once one track holds 2 s of samples in it, whether the pictures come on the
// exact grid or off it, as captured ones do: a key frame just after a cut that the sound made once
// ended a fragment of one picture. The sound, handed here faster than real time, may run ahead of
// the pictures by the muxer's interleaving (half a fragment) and cut a fragment before the
// pictures have 2 s in it; but no fragment ends before one of its tracks holds 2 s. Key
// frames come every second all the same: a late one puts the next a picture later.
TEST(FileAssetWriter, EveryFragmentHoldsSecondsOfPicturesOrOfSound) {
    for (const int jitter : {0, 5, 10, 15}) {
        SCOPED_TRACE("frames up to " + std::to_string(2 * jitter) + " ms late");
        WriterDir dir;
        qov::testing::NumberedFile shape;
        shape.length = std::chrono::seconds(12);
        shape.frameJitter = std::chrono::milliseconds(jitter);
        const auto file = qov::testing::writeNumberedFile(dir.path / "a.mp4", shape);
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(qov::testing::asWrittenInFragments(file));
        const auto fragments = samplesPerFragment(file);
        ASSERT_GE(fragments.size(), 5u);
        // At most one cut for every 2 s of either track.
        ASSERT_LE(fragments.size(), 12u);
        // 2 s is 60 pictures at 30 a second (jitter may take one away), or 93.75 blocks of 1024
        // samples at 48 kHz.
        for (std::size_t i = 0; i + 1 < fragments.size(); ++i)
            EXPECT_TRUE(fragments[i].pictures >= 59 || fragments[i].system >= 93 ||
                        fragments[i].microphone >= 93)
                << "fragment " << i << ": " << fragments[i].pictures << " pictures, "
                << fragments[i].system << " and " << fragments[i].microphone << " blocks of sound";
        const auto between = picturesBetweenKeyFrames(file);
        ASSERT_GE(between.size(), 10u);
        for (const auto n : between) {
            EXPECT_GE(n, 30) << testing::PrintToString(between);
            EXPECT_LE(n, 31) << testing::PrintToString(between);
        }
    }
}

TEST(FileAssetWriter, FFmpegMessagesGoToTheCaptureLogNotStandardError) {
    WriterDir dir;
    QovmarkMac::LogRecorder log;
    CapturedStderr err(dir.path / "stderr.txt");
    // Closing an AAC encoder reports its statistics.
    auto file = qov::testing::writeShortFile(dir.path / "a.mp4", {2});
    const auto printed = err.text();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(printed.find("Qavg"), std::string::npos) << printed;
    EXPECT_TRUE(log.contains("capture info: FFmpeg: [aac @ "))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Qavg: ")) << testing::PrintToString(log.lines());
}

// The dirty pages of the file's first `length` bytes, by cachestat (Linux 6.5, the same number
// on every architecture); none where the kernel has no such call.
std::optional<std::uint64_t> dirtyPages(const fs::path& file, std::uint64_t length) {
    constexpr long kCachestat = 451;
    struct {
        std::uint64_t offset, length;
    } range{0, length};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    const qov::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || syscall(kCachestat, fd.get(), &range, &stat, 0) != 0) return std::nullopt;
    return stat.dirty;
}

TEST(FileAssetWriter, FragmentsGoToTheDiskAsTheyAreWrittenNotAllAtTheFinish) {
    WriterDir dir;
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.path.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a memory file system writes nothing back";
    const auto file = dir.path / "a.mp4";
    bool known = true;
    std::uintmax_t size = 0;
    std::optional<std::uint64_t> dirty;
    const auto written = qov::testing::writeNumberedFile(file, {}, [&] {
        // Every sample handed over, the file not finished: the fragments written so far are
        // clean, while the kernel would keep them back for half a minute by itself.
        known = dirtyPages(file, 0).has_value();
        if (!known) return;
        qov::testing::waitFor(
            [&] {
                size = fs::file_size(file);
                dirty = dirtyPages(file, size);
                return size >= (64 << 10) && dirty == 0u;
            },
            std::chrono::seconds(5));
    });
    if (!known) GTEST_SKIP() << "the kernel cannot tell a file's dirty pages";
    ASSERT_FALSE(written.empty());
    EXPECT_GE(size, 64u << 10) << "too few fragments written to tell";
    EXPECT_EQ(dirty, 0u) << "of the first " << size << " bytes";
}

// 10 ms of sound at `t`.
QovmarkMac::host::SampleBuffer soundAt(std::chrono::milliseconds t, int channels) {
    QovmarkMac::host::SampleBuffer s;
    s.presentationTime = t;
    auto data = std::make_shared<QovmarkMac::host::AudioData>();
    data->channels = channels;
    data->samples.assign(static_cast<std::size_t>(480 * channels), 0.1f);
    s.audio = std::move(data);
    return s;
}

// A writer of small pictures and sound into `file` in fragments of a second, its session started
// at 0; without a microphone track where `microphone` is false.
struct SmallWriter {
    std::unique_ptr<QovmarkMac::host::AssetWriter> writer;
    int video = -1, system = -1, mic = -1;
};
SmallWriter startSmallWriter(const fs::path& file, bool microphone) {
    using namespace std::chrono_literals;
    using namespace QovmarkMac::host;
    SmallWriter small;
    auto made = makeFileAssetWriter(file, 1s);
    if (!made) return small;
    auto& w = **made;
    small.video = w.addInput(VideoSettings{64, 48, 200'000, 30, false}, true);
    small.system = w.addInput(AudioSettings{48000, 2, 128'000}, true);
    if (microphone) small.mic = w.addInput(AudioSettings{48000, 1, 64'000}, true);
    if (!w.startWriting()) return small;
    w.startSession(0s);
    small.writer = std::move(*made);
    return small;
}

// Hands `s` to the writer's `input` once it has room.
void handOver(QovmarkMac::host::AssetWriter& w, int input,
              const QovmarkMac::host::SampleBuffer& s) {
    ASSERT_TRUE(qov::testing::waitFor([&] { return w.isReadyForMoreMediaData(input); }));
    ASSERT_TRUE(w.append(input, s));
}

// Pictures that lag (an encoder a busy machine starves, a still screen) keep no sound off the
// disk: a fragment of sound goes to the file once the sound after it has come, so that a crash
// loses little more than the fragment being written. Here one picture comes and then 3.4 s of
// sound: the first three fragments' sound is on disk before the finish. (One sound track: of two,
// either may cut a fragment while the other's thread is behind.)
TEST(FileAssetWriter, SoundReachesTheDiskFragmentByFragmentWhilePicturesLag) {
    using namespace std::chrono_literals;
    using namespace QovmarkMac::host;
    WriterDir dir;
    const auto file = dir.path / "a.mp4";
    auto [writer, video, system, mic] = startSmallWriter(file, false);
    ASSERT_TRUE(writer);
    auto& w = *writer;
    const auto feed = [&](int input, const SampleBuffer& s) { handOver(w, input, s); };
    SampleBuffer picture;
    picture.presentationTime = 0s;
    picture.video = qov::testing::makeMovingFrame(64, 48, 0);
    feed(video, picture);
    for (auto t = 0ms; t < 3400ms; t += 10ms) feed(system, soundAt(t, 2));
    // Blocks of 1,024 samples at 48 kHz; a fragment is cut at the first block past its second.
    double onDisk = 0;
    EXPECT_TRUE(qov::testing::waitFor(
        [&] {
            std::uint64_t blocks = 0;
            for (const auto& f : samplesPerFragment(file)) blocks += f.system;
            onDisk = static_cast<double>(blocks) * 1024 / 48000;
            return onDisk >= 2.9;
        },
        30s))
        << onDisk << " s of sound on disk";
    for (int input : {video, system}) w.markAsFinished(input);
    w.finishWriting({});
    EXPECT_EQ(w.status(), AssetWriterStatus::completed) << w.error().value_or("");
}

// The threads x265 starts, one busy on every core, run below the writer's own, so that the sound's
// threads run first on a loaded machine.
TEST(FileAssetWriter, TheVideoEncodersThreadsRunBelowTheSoundsOwn) {
    using namespace std::chrono_literals;
    using namespace QovmarkMac::host;
    const auto niceOf = [](pid_t thread) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        return errno == 0 ? nice : 100;
    };
    const int own = niceOf(::gettid());
    ASSERT_NE(own, 100);
    if (own >= 19) GTEST_SKIP() << "nothing runs below the lowest priority";
    const auto threads = [] {
        std::map<pid_t, std::string> named;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string name = read_file(task.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            named[static_cast<pid_t>(std::stol(task.path().filename().string()))] = name;
        }
        return named;
    };
    const auto before = threads();
    WriterDir dir;
    auto made = makeFileAssetWriter(dir.path / "a.mp4", 1s);
    ASSERT_TRUE(made);
    auto& w = **made;
    const int video = w.addInput(VideoSettings{320, 240, 2'000'000, 30, false}, true);
    const int system = w.addInput(AudioSettings{48000, 2, 128'000}, true);
    ASSERT_TRUE(w.startWriting());
    // A thread takes its name once it runs.
    std::map<pid_t, std::string> started;
    ASSERT_TRUE(qov::testing::waitFor([&] {
        started.clear();
        int tracks = 0;
        for (const auto& [thread, name] : threads()) {
            if (before.contains(thread)) continue;
            started[thread] = name;
            tracks += name == "qov-write-track";
        }
        return tracks == 2;
    }));
    int encoders = 0;
    for (const auto& [thread, name] : started) {
        SCOPED_TRACE(name + " " + std::to_string(thread));
        if (name == "qov-write-track") {
            EXPECT_EQ(niceOf(thread), own);
        } else {
            ++encoders;
            EXPECT_GT(niceOf(thread), own);
        }
    }
    EXPECT_GT(encoders, 0);
    for (int input : {video, system}) w.markAsFinished(input);
    w.finishWriting({});
}

// Writes moving pictures and sound to `file` until the writer fails; the system's error number it
// keeps for the failure, or -1 when it wrote half a minute without failing.
int errorOfAFailedWrite(const fs::path& file) {
    using namespace std::chrono_literals;
    using namespace QovmarkMac::host;
    auto made = makeFileAssetWriter(file, 1s);
    if (!made) return -1;
    auto& w = **made;
    const int video = w.addInput(VideoSettings{320, 240, 2'000'000, 30, false}, true);
    const int system = w.addInput(AudioSettings{48000, 2, 128'000}, true);
    if (!w.startWriting()) return w.systemError();
    w.startSession(0s);
    for (auto t = 0ms; t < 30s && w.status() == AssetWriterStatus::writing; t += 10ms) {
        if ((t / 10ms) % 3 == 0) {
            SampleBuffer s;
            s.presentationTime = t;
            s.video = qov::testing::makeMovingFrame(320, 240, t / 33ms);
            w.waitUntilReady(video, std::chrono::steady_clock::now() + 10s);
            w.append(video, s);
        }
        w.waitUntilReady(system, std::chrono::steady_clock::now() + 10s);
        w.append(system, soundAt(t, 2));
    }
    for (int input : {video, system}) w.markAsFinished(input);
    w.finishWriting({});
    return w.status() == AssetWriterStatus::failed ? w.systemError() : -1;
}

// The writer keeps the error number of the write that failed it, which tells a full disk
// (ENOSPC) from any other failure, here a file past the size this process may write (EFBIG, in a
// child process: the limit is the child's alone).
TEST(FileAssetWriter, AFailedWriteKeepsTheSystemsErrorNumber) {
    WriterDir dir;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto pastTheLimit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 << 10, 256 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::_Exit(errorOfAFailedWrite(dir.path / "b.mp4"));
    };
    EXPECT_EXIT(pastTheLimit(), ::testing::ExitedWithCode(EFBIG), "");

    const auto disk = dir.path / "disk";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0)
        GTEST_SKIP() << "a small disk needs mount(2), which this user may not call: "
                     << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    EXPECT_EQ(errorOfAFailedWrite(disk / "a.mp4"), ENOSPC);
}

// Pictures as a busy capture hands them over: seconds dropped, then pictures that come closer
// together than a frame, while the sound cuts fragments between them. Each picture keeps the time
// it was handed with, and the muxer is never given one that goes back.
TEST(FileAssetWriter, PicturesAcrossAGapAndCloserThanAFrameKeepRisingTimes) {
    using namespace std::chrono_literals;
    using namespace QovmarkMac::host;
    WriterDir dir;
    QovmarkMac::LogRecorder log;
    const auto file = dir.path / "a.mp4";
    auto [writer, video, system, mic] = startSmallWriter(file, true);
    ASSERT_TRUE(writer);
    auto& w = *writer;
    std::vector<std::chrono::milliseconds> pictures;
    for (auto t = 0ms; t < 6s; t += 10ms) {
        // 1.5 s to 3.5 s: dropped. Elsewhere pictures 10 to 30 ms apart, never a whole frame.
        const bool gap = t >= 1500ms && t < 3500ms;
        if (!gap && (t / 10ms) % 3 != 1) pictures.push_back(t);
    }
    std::size_t next = 0;
    const auto feed = [&](int input, const SampleBuffer& s) { handOver(w, input, s); };
    for (auto t = 0ms; t < 6s; t += 10ms) {
        while (next < pictures.size() && pictures[next] <= t) {
            SampleBuffer s;
            s.presentationTime = pictures[next];
            s.video = qov::testing::makeMovingFrame(64, 48, static_cast<std::int64_t>(next));
            feed(video, s);
            ++next;
        }
        for (const auto& [input, channels] : {std::pair{system, 2}, std::pair{mic, 1}})
            feed(input, soundAt(t, channels));
    }
    for (int input : {video, system, mic}) w.markAsFinished(input);
    w.finishWriting({});
    ASSERT_EQ(w.status(), AssetWriterStatus::completed) << w.error().value_or("");
    EXPECT_FALSE(log.contains("out of range")) << testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("pts has no value")) << testing::PrintToString(log.lines());

    // Read back before the index the finish writes, as a crash would leave it, and after.
    for (const bool fragmentsOnly : {false, true}) {
        SCOPED_TRACE(fragmentsOnly ? "fragments only" : "finished");
        if (fragmentsOnly) {
            ASSERT_TRUE(qov::testing::asWrittenInFragments(file));
        }
        AVFormatContext* format = nullptr;
        ASSERT_EQ(avformat_open_input(&format, file.c_str(), nullptr, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        std::vector<std::int64_t> times;
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == 0)
                times.push_back(
                    av_rescale_q(packet->pts, format->streams[0]->time_base, AVRational{1, 1000}));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&format);
        ASSERT_EQ(times.size(), pictures.size());
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(times[i], pictures[i].count()) << "picture " << i;
    }
}

// What takes the recording's place at its path before the finish is someone else's: the finish
// changes neither it nor what a link there points at, and the file is not complete.
TEST(FileAssetWriter, TheFinishLeavesAFileOrLinkPutInTheRecordingsPlaceAsItIs) {
    WriterDir dir;
    // Another movie in fragments, which a finish through the path would index.
    const fs::path outside = dir.path / "outside.mp4";
    ASSERT_FALSE(qov::testing::writeNumberedFile(outside).empty());
    ASSERT_TRUE(qov::testing::asWrittenInFragments(outside));
    const std::string movie = read_file(outside);

    const struct {
        const char* what;
        bool link;
    } cases[] = {{"a link to another movie", true}, {"another movie renamed over it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path / "recording.mp4";
        const fs::path copy = dir.path / "copy.mp4";
        const auto finished = qov::testing::writeNumberedFile(file, {}, [&] {
            fs::rename(file, dir.path / "moved.mp4");
            if (c.link) {
                fs::create_symlink(outside, file);
            } else {
                fs::copy_file(outside, copy);
                fs::rename(copy, file);
            }
        });
        EXPECT_TRUE(finished.empty()) << "said complete";
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(file)), c.link);
        EXPECT_TRUE(read_file(file) == movie);
        EXPECT_TRUE(read_file(outside) == movie);
        fs::remove(file);
        fs::remove(dir.path / "moved.mp4");
    }
}

}  // namespace
