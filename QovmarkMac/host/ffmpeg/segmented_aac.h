#pragma once
// AAC encoding of a long stereo stream on several threads. FFmpeg's encoder is the slowest stage
// of an export and runs on one core, so the timeline is cut into segments, each encoded by an
// encoder of its own that starts a few frames early and reads a few frames past its end, as one
// long encode would; the packets kept from each segment meet those of its neighbours, and come
// out in order. With one worker it is exactly one long encode.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"

namespace QovmarkMac::host::ff {

struct AacSettings {
    int sampleRate = 48000;
    std::int64_t bitRate = 128'000;
    int workers = 1;
    // Frames of 1024 samples kept from each segment. Each segment's encoder spends its lead-in
    // and tail on frames it drops, and its first frames on finding the bit rate: about 1.5 % of
    // the encoder's work with segments of 16 s, under 1 % with 32 s. The queues hold about half
    // a segment, 6 MB at 32 s.
    std::int64_t segmentFrames = 1536;
    std::int64_t leadFrames = 6;       // encoded before a segment and dropped
    std::int64_t tailFrames = 2;       // read past a segment's end, as the encoder looks ahead
    // The first segment's kept frames, when it is shorter than the rest: 0 for as long.
    std::int64_t firstSegmentFrames = 0;
    // The samples the stream is expected to hold, 0 when unknown: near its end the last two
    // segments share what is left, so the workers finish together. A wrong guess costs only
    // time.
    std::int64_t expectedSamples = 0;
};

// Two workers where there are two cores: that halves the encoder's wait, and the upload file's
// encoder and the mix then take about as long; a third would add memory, for a segment's frames
// queued, and CPU, for encoders contending with the rest of the system, for little. The first
// segment is half as long as the rest, so the second worker starts at once and the two then
// keep half a segment out of step.
AacSettings defaultAacSettings();

class SegmentedAac {
  public:
    // Writes one packet, in order: its bytes and duration in samples; an error text ends it.
    using Write = std::function<std::string(std::span<const std::uint8_t>, std::int64_t)>;

    static std::expected<std::unique_ptr<SegmentedAac>, std::string> open(AacSettings settings);
    ~SegmentedAac();
    SegmentedAac(const SegmentedAac&) = delete;
    SegmentedAac& operator=(const SegmentedAac&) = delete;

    int frameSize() const { return frameSize_; }
    std::int64_t priming() const { return priming_; }
    const std::vector<std::uint8_t>& audioSpecificConfig() const { return config_; }

    // A planar stereo frame of frameSize() samples to fill and push, none when out of memory. Its
    // samples live in a block of an encoded frame handed back, so a long export does not
    // allocate on one thread and free on another two buffers a frame. It may outlive this.
    Frame blankFrame();

    // From one thread, the producer's: the next planar stereo frame of frameSize() samples. Waits
    // while enough is queued; false once the encoding has stopped.
    bool push(Frame frame);
    // The producer has ended, with an error or none.
    void end(std::string error);

    // From another thread: hands every packet to `write`, in order, until the stream has ended;
    // the first error (the producer's, an encoder's or the writer's), empty when none.
    std::string drain(const Write& write);
    // Stops the encoding: the producer's push answers false and the workers end their segments.
    void close();

    // The most frames the segments' queues held at once, and what they may hold.
    std::size_t peakQueued();
    std::size_t queueLimit() const { return queueLimit_; }

  private:
    // Frames [first, end) are read; the packets of [keep, stop) are kept, or of [keep, ...) by
    // the last segment, which reads to the end of the stream.
    struct Segment {
        std::int64_t first = 0, keep = 0, stop = 0, end = 0;
        bool last = false;
        bool dropped = false;       // started, then the stream ended before its first kept frame
        bool complete = false;      // every frame it reads has been queued
        bool done = false;          // encoded
        bool starved = false;       // its worker waits for frames
        std::deque<Frame> frames;   // queued, not yet encoded
        std::deque<Packet> packets; // encoded, not yet written
        std::string error;
    };

    // Sample blocks of frames whose last reference went, shared with the frames that use one.
    class Blocks;

    explicit SegmentedAac(AacSettings settings) : settings_(settings) {}
    std::expected<CodecContext, std::string> openEncoder() const;
    // The kept frames of the segment starting at nextKeep_, under the lock.
    std::int64_t nextLength();
    // The segment's packets the writer may take now: all of them once it is known to be last.
    std::size_t writable(const Segment& s) const;
    // Whether the writer, waiting, has enough to take.
    bool drainReady() const;
    void work();
    std::string encode(Segment& segment);

    AacSettings settings_;
    int frameSize_ = 1024;
    std::int64_t priming_ = 0;
    std::vector<std::uint8_t> config_;
    Blocks* blocks_ = nullptr;    // one reference of its own
    // Frames the other workers encode while one comes round to its next segment, when they keep
    // evenly out of step.
    std::int64_t ahead_ = 0;
    std::size_t queueLimit_ = 0;  // frames queued in all segments before the producer waits
    // Each thread is woken only once a batch of work awaits it, not for every frame or packet:
    // a wake-up costs system calls and context switches on both sides, and at two a frame they
    // were a twentieth of the export's CPU, in the kernel, on a busy machine.
    std::size_t queueRefill_ = 0;  // a full queue's producer waits until it holds no more
    std::size_t frameBatch_ = 1;   // frames that wake a starved worker

    std::mutex mutex_;
    // Workers wait for a segment or a frame, the producer for room, the writer for a segment.
    std::condition_variable work_, room_, written_;
    std::deque<std::shared_ptr<Segment>> segments_;  // started and not yet written, in order
    std::size_t nextJob_ = 0;                        // of segments_, the first no worker took
    std::int64_t frames_ = 0;                        // pushed so far
    std::int64_t nextKeep_ = 0;                      // the next segment's first kept frame
    std::int64_t expectedFrames_ = 0;                // 0 when unknown
    bool toEnd_ = false;                             // the next segment reads to the end
    std::size_t queued_ = 0;                         // frames in all segments' queues
    std::size_t peakQueued_ = 0;
    bool roomWaits_ = false;                         // the producer waits for room
    bool drainWaits_ = false;
    bool ended_ = false, closed_ = false;
    std::string endError_;
    std::vector<std::thread> workers_;
};

}  // namespace QovmarkMac::host::ff
