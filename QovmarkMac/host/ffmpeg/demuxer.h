#pragma once
// Reading a recording's packets with FFmpeg: a long fragmented recording is read a group of
// fragments at a time, so the demuxer's index, and with it memory, stays the same whatever the
// length; one demuxer serves the wanted streams of a file.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QovmarkMac/host/capture_types.h"
#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "base/fd.h"

namespace QovmarkMac::host::ff {

HostError readerError(std::string text, int code = 0);

// A fragmented recording as its top-level boxes lay it out: the head (everything before the first
// fragment) and where each fragment starts. Read a few fragments at a time, each group behind
// the head, the demuxer indexes only those fragments instead of the whole file, so its memory
// does not grow with the recording. Only files whose fragments stand on their own qualify: data
// offsets relative to the fragment and a decode time in each track fragment.
// A finished recording keeps its fragments inside its one data box, whose header took the place
// of the first 16 bytes of the head's movie header: those are given back as `restored`, at
// `restoredAt`, when the fragments are read.
struct Fragments {
    std::int64_t head = 0;
    std::vector<std::int64_t> starts;  // then the end of the last one
    std::int64_t restoredAt = -1;
    std::array<std::uint8_t, 16> restored{};
};

std::optional<Fragments> findFragments(int fd);

// A recording opened for reading: never through a link (a recording is a file of its own folder),
// never waiting on a pipe, and only a regular file. The failure is an FFmpeg error code.
std::expected<qov::Fd, int> openRecording(const std::filesystem::path& file);

// Stretches of the file, [from, to) each, one after the other as one seekable stream: the head
// and some fragments, with a head's restored bytes in place of the file's.
class Window {
  public:
    using Stretches = std::vector<std::pair<std::int64_t, std::int64_t>>;

    Window(int fd, Stretches stretches, const Fragments* restoring = nullptr);

    static int read(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  private:
    int fd_;
    Stretches stretches_;
    std::int64_t restoredAt_ = -1;
    std::array<std::uint8_t, 16> restored_{};
    std::int64_t length_ = 0;
    std::int64_t at_ = 0;
};

struct IoContextFree {
    void operator()(AVIOContext* io) const;
};

// A demuxer reading a window of a file (or the whole file), with what it reads through. Declared in
// the order they are set up, so the demuxer goes before its reading context.
struct WindowInput {
    std::unique_ptr<Window> window;
    std::unique_ptr<AVIOContext, IoContextFree> io;
    InputFormat input;

    void reset();
    // The whole file.
    int openWhole(int fd);
    int open(int fd, Window::Stretches stretches, const Fragments* restoring = nullptr);
};

// One demuxer for the wanted streams of a file. A packet of one stream read while another is
// asked for waits in its stream's queue; a queue that grows past kQueueBytes (its reader far
// behind the others, or a file that is not interleaved) is dropped and that stream is read on by
// a demuxer of its own, so the queues stay small whatever the order of the calls.
class Demuxer {
  public:
    static std::expected<std::unique_ptr<Demuxer>, HostError> open(
        const std::filesystem::path& file, const std::vector<int>& streams);

    const AVStream* stream(int index) const { return input_->streams[index]; }

    // 0 with the stream's next packet in `out`, AVERROR_EOF after its last one, or another
    // negative code when the file cannot be read.
    int read(int index, AVPacket* out);

  private:
    static constexpr std::size_t kQueueBytes = 1 << 20;
    static constexpr std::size_t kGroupFragments = 32;

    struct Stream {
        std::deque<Packet> queue;
        std::size_t bytes = 0;       // of the queue, with the packets' own overhead
        std::int64_t delivered = 0;  // packets handed out, to resume from after a detach
        bool detached = false;
        std::unique_ptr<Demuxer> own;  // once detached and asked again
    };

    Demuxer() = default;

    // The whole file, or its next group of fragments.
    int openInput();
    void discardOthers();
    static std::size_t queuedSize(const AVPacket& p);
    void hold(int index, Stream& s);
    void detach(int index, Stream& s);
    int readDetached(int index, Stream& s, AVPacket* out);

    std::filesystem::path file_;
    qov::Fd fd_;
    Fragments fragments_;
    std::size_t nextGroup_ = 0;  // the first fragment of the group after the open one
    WindowInput reading_;
    InputFormat& input_ = reading_.input;
    std::map<int, Stream> streams_;
    Packet packet_{api().av_packet_alloc()};
    int end_ = 0;  // what reading the file ended with
};

}  // namespace QovmarkMac::host::ff
