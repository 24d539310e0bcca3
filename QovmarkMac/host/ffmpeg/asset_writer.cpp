// The file writer over FFmpeg: one encoding thread per input, so that appends never wait for the
// encoder; a full input answers "not ready" and the caller drops the sample.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/ffmpeg/movie_index.h"
#include "base/fd.h"
#include "base/private_files.h"
#include "base/thread.h"

namespace QovmarkMac::host {
namespace {

// Pictures waiting for the encoder sit outside the recording writer's bound: a few absorb a burst,
// more would only be dropped later.
constexpr std::size_t kVideoQueueCapacity = 4;
constexpr std::size_t kAudioQueueCapacity = 200;
constexpr AVRational kVideoTimeBase{1, 90000};
// A seek decodes from the key frame before its target, so key frames come more often than
// fragments: on moving pictures, a second apart cut a seek's wait by a quarter to a third.
constexpr std::chrono::seconds kKeyFrameInterval{1};

class FileAssetWriter;

// x265 keeps a thread busy on every core. At the sound's priority, on a machine others load, they
// left the sound's few threads so little of a core that the sound fell seconds behind, off the
// disk; below it, the sound runs first, and pictures the encoder cannot keep up with are dropped
// and counted, as on any busy machine.
constexpr int kVideoEncoderNiceness = 10;

// Runs `open` on a thread of its own that first lowers its priority: the threads x265 starts when
// its encoder opens take the priority of the thread that opens it. The track's own thread keeps
// the sound's priority, since it writes to the muxer, which the sound's tracks wait for. Where no
// thread can be had, `open` runs on this one.
std::string openBelowTheSound(const std::function<std::string()>& open) {
    std::string answer;
    // x265's threads keep its name for as long as they run.
    auto opener = qov::start_thread("qov-video-enc", [&] {
        const auto self = static_cast<id_t>(::gettid());
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, self);
        // Advice only: a thread may always lower its own priority, and the encoder works at any.
        if (errno == 0)
            (void)::setpriority(PRIO_PROCESS, self, std::min(19, nice + kVideoEncoderNiceness));
        answer = open();
    });
    if (!opener) return open();
    opener->join();
    return answer;
}

// Every picture the encoder holds costs some 7 MB at 1080p (the picture, its half-size copies for
// the look ahead) and every frame it encodes at once some 18 MB more. x265 on its own picks three
// frame threads on eight cores and a look ahead of five pictures, over 200 MB in all. Two frame
// threads and no look ahead (there is nothing to order: key frames come by time, no B-frames)
// leave it near 130 MB, at the same bit rate and within 0.15 dB of the picture; on a busy 1080p
// screen they dropped about as many pictures under load.
std::string x265Params(const VideoSettings& v) {
    const int frameThreads = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
    std::string params = "log-level=error:scenecut=0:frame-threads=" + std::to_string(frameThreads);
    // Reordered pictures need a look ahead at least as deep as their run.
    params += v.allowFrameReordering ? "" : ":bframes=0:rc-lookahead=0";
    return params;
}

struct Track {
    InputSettings settings;
    bool realTime = false;
    AVStream* stream = nullptr;
    ff::CodecContext encoder;
    ff::Packet packet{ff::api().av_packet_alloc()};

    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable room;  // a sample was taken off the queue
    std::deque<SampleBuffer> queue;
    bool finished = false;
    std::size_t capacity = 0;

    // video
    ff::Sws sws;
    std::int64_t lastPts = AV_NOPTS_VALUE;
    std::int64_t lastKeyPts = AV_NOPTS_VALUE;
    // The last picture out of the encoder, written once the next one gives its length: a length
    // longer than the gap to the next picture would put that one before its time.
    ff::Packet held{ff::api().av_packet_alloc()};
    // both: where the last sample written ends, in the track's time base
    std::int64_t end = 0;
    // audio
    ff::Swr swr;
    int swrRate = 0;
    int swrChannels = 0;
    ff::Fifo fifo;
    std::int64_t timeline = 0;    // samples placed on the track's timeline since the session start
    std::int64_t skip = 0;        // encoder priming still to be taken off the timeline's start
    std::int64_t framesSent = 0;  // samples handed to the encoder
    // Kept from one sample to the next, so that the sound's thread allocates next to nothing as it
    // goes: in the sanitized build the allocations took over half its time, and a thread that
    // needs less of a core catches up sooner after a loaded machine held it back.
    std::vector<std::vector<float>> converted;  // a sample's sound, one plane a channel
    std::vector<std::uint8_t*> convertedPlanes;
    std::vector<void*> shifted;
    ff::Frame block;  // a whole block for the encoder
};

class FileAssetWriter final : public AssetWriter {
  public:
    FileAssetWriter(std::filesystem::path file, std::chrono::nanoseconds fragmentInterval)
        : file_(std::move(file)), fragmentInterval_(fragmentInterval) {}

    ~FileAssetWriter() override {
        for (auto& t : tracks_) stopWorker(*t);
    }

    Input addInput(const InputSettings& settings, bool realTime) override {
        auto t = std::make_unique<Track>();
        t->settings = settings;
        t->realTime = realTime;
        t->capacity = std::holds_alternative<VideoSettings>(settings) ? kVideoQueueCapacity
                                                                      : kAudioQueueCapacity;
        // The encoder opens here rather than at the first frame (x265 takes a good part of a
        // second to start on a busy machine): frames that waited for it came in a burst that
        // overflowed the queue.
        if (openError_.empty())
            openError_ = std::holds_alternative<VideoSettings>(settings)
                             ? openBelowTheSound([&] { return openEncoder(*t); })
                             : openEncoder(*t);
        tracks_.push_back(std::move(t));
        return static_cast<Input>(tracks_.size() - 1);
    }

    bool startWriting() override {
        if (status_.load() != AssetWriterStatus::unknown)
            return fail("the writer was already started");
        if (!openError_.empty()) return fail(openError_);
        if (!format_) return fail("the writer has no inputs");
        if (auto err = openOutput(); !err.empty()) return fail(err);
        AVDictionary* opts = nullptr;
        ff::api().av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        const auto fragmentMicroseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(fragmentInterval_).count();
        ff::api().av_dict_set_int(&opts, "frag_duration", fragmentMicroseconds, 0);
        // A fragment ends at whichever track first reaches the interval. Without a floor, a key
        // frame a picture after a cut the sound made would end a fragment of one picture.
        ff::api().av_dict_set_int(&opts, "min_frag_duration", fragmentMicroseconds, 0);
        // The muxer holds each track's packets until every track has one, by default for up
        // to 10 s: pictures that lag (a still screen, a starved encoder) would keep the sound that
        // long off the disk. Even half a fragment, on top of the fragment being written and a
        // busy machine's delays, let a kill take more than 2 s of sound. Packets go into the
        // fragment as they come (the least delay there is, 0, means no limit): each track keeps
        // its order, and the fragments their length.
        format_->max_interleave_delta = 1;
        int rc = ff::api().avformat_write_header(format_.get(), &opts);
        ff::api().av_dict_free(&opts);
        if (rc < 0) return fail("cannot write the file header: " + ff::errorText(rc));
        // A crash from here on leaves a file that opens, with every fragment finished before.
        ff::api().avio_flush(format_->pb);
        if (format_->pb->error < 0)
            return fail("cannot write the file header: " + ff::errorText(format_->pb->error));
        headerWritten_ = true;
        status_.store(AssetWriterStatus::writing);
        for (auto& t : tracks_) {
            Track* tp = t.get();
            tp->worker = qov::start_thread_or_throw("qov-write-track", [this, tp] { run(*tp); });
        }
        return true;
    }

    void startSession(HostTime at) override { session_ = at; }

    bool isReadyForMoreMediaData(Input input) const override {
        if (status_.load() != AssetWriterStatus::writing || !valid(input)) return false;
        auto& t = *tracks_[static_cast<std::size_t>(input)];
        std::lock_guard lock(t.mutex);
        return !t.finished && t.queue.size() < t.capacity;
    }

    bool waitUntilReady(Input input,
                        std::chrono::steady_clock::time_point deadline) const override {
        if (!valid(input)) return false;
        auto& t = *tracks_[static_cast<std::size_t>(input)];
        std::unique_lock lock(t.mutex);
        // The worker notifies after each sample and when it ends; a failure shows at the next.
        while (!t.finished && t.queue.size() >= t.capacity &&
               status_.load() == AssetWriterStatus::writing) {
            if (t.room.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        lock.unlock();
        return isReadyForMoreMediaData(input);
    }

    bool append(Input input, const SampleBuffer& sample) override {
        if (status_.load() != AssetWriterStatus::writing || !valid(input)) return false;
        auto& t = *tracks_[static_cast<std::size_t>(input)];
        bool isVideo = std::holds_alternative<VideoSettings>(t.settings);
        if (isVideo ? !sample.video : !sample.audio)
            return fail("a sample of the wrong media type");
        {
            std::lock_guard lock(t.mutex);
            if (t.finished) return false;
            t.queue.push_back(sample);
        }
        t.wake.notify_one();
        return true;
    }

    void markAsFinished(Input input) override {
        if (!valid(input)) return;
        auto& t = *tracks_[static_cast<std::size_t>(input)];
        {
            std::lock_guard lock(t.mutex);
            t.finished = true;
        }
        t.wake.notify_one();
    }

    void finishWriting(std::function<void()> done) override {
        for (auto& t : tracks_) stopWorker(*t);
        if (headerWritten_ && status_.load() != AssetWriterStatus::writing) {
            // Keep what was written readable: the fragments already in the file stay valid.
            std::lock_guard lock(muxMutex_);
            ff::api().av_write_trailer(format_.get());
            ff::freeCustomOutput(format_->pb);
            if (!stillAtItsPath().empty()) replaced_.store(true);
        } else if (status_.load() == AssetWriterStatus::writing) {
            std::lock_guard lock(muxMutex_);
            int rc = ff::api().av_interleaved_write_frame(format_.get(), nullptr);
            if (rc >= 0) rc = ff::api().av_write_trailer(format_.get());
            int closeRc = ff::freeCustomOutput(format_->pb);
            if (rc < 0) {
                fail("cannot complete the file: " + ff::errorText(rc));
            } else if (closeRc < 0) {
                fail("cannot close the file: " + ff::errorText(closeRc));
            } else if (auto err = stillAtItsPath(); !err.empty()) {
                replaced_.store(true);
                fail(err);
            } else {
                finishMovie();
                status_.store(AssetWriterStatus::completed);
            }
        }
        out_.reset();
        if (done) done();
    }

    bool holdsItsFile() const override { return !replaced_.load(); }

    AssetWriterStatus status() const override { return status_.load(); }

    std::optional<std::string> error() const override {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

    int systemError() const override { return systemError_.load(); }

  private:
    // The file is made here and nowhere earlier, never over an existing one or through a link,
    // and only its owner may read it. The muxer writes through our descriptor, which the finish
    // works on too: what the path names by then may be another file.
    std::string openOutput() {
        auto made = qov::private_files::open_new(file_);
        if (!made) {
            failedWith(made.error().value());
            return "cannot create the file: " + made.error().message();
        }
        out_ = qov::Fd(*made);
        constexpr int kBuffer = 64 << 10;
        auto* buffer = static_cast<std::uint8_t*>(ff::api().av_malloc(kBuffer));
        if (!buffer) return "out of memory";
        format_->pb =
            ff::api().avio_alloc_context(buffer, kBuffer, 1, this, nullptr,
                                         &FileAssetWriter::writeOut, &FileAssetWriter::seekOut);
        if (!format_->pb) {
            ff::api().av_free(buffer);
            return "out of memory";
        }
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        return {};
    }

    static int writeOut(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<FileAssetWriter*>(opaque);
        auto written = qov::private_files::write_all(
            self->out_.get(), std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
        if (written) return size;
        self->failedWith(written.error().value());
        return AVERROR(written.error().value());
    }

    static std::int64_t seekOut(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FileAssetWriter*>(opaque);
        const int fd = self->out_.get();
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) return st.st_size;
        } else if (const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
                   at >= 0) {
            return at;
        }
        const int e = errno;
        self->failedWith(e);
        return AVERROR(e);
    }

    // The muxer hands on what our file operations answered as its own error, so the one that
    // failed is kept here: the first, which the rest follow from.
    void failedWith(int e) {
        int none = 0;
        systemError_.compare_exchange_strong(none, e);
    }

    // Empty while the path still names the file written. A file put in its place, or a link,
    // is someone else's: the finish leaves it as it is, and the recording is not complete.
    std::string stillAtItsPath() const {
        struct stat written {
        }, named{};
        if (::fstat(out_.get(), &written) != 0) return std::strerror(errno);
        if (::lstat(file_.c_str(), &named) != 0)
            return "the recording is no longer at " + file_.string();
        if (!S_ISREG(named.st_mode) || named.st_dev != written.st_dev ||
            named.st_ino != written.st_ino)
            return "another file took the recording's place at " + file_.string();
        return {};
    }

    // The header went out before the first sample and so gives the movie no length; a player
    // that reads the file as a stream (the web view's) would take the first fragment's for it.
    // It is set to the longest track's, which the header keeps should the whole index not be
    // written.
    void finishMovie() {
        std::int64_t length = 0;
        for (const auto& t : tracks_)
            length = std::max(length, ff::api().av_rescale_q(t->end, t->stream->time_base,
                                                             AVRational{1, 1'000'000'000}));
        if (auto err = ff::setMovieDuration(out_.get(), std::chrono::nanoseconds(length));
            !err.empty())
            captureLog.error("The recording's length is not in its header: " + err);
        // Still a movie in fragments when this fails: readable, but not seekable in every player.
        if (auto err = ff::indexFragmentedMovie(out_.get()); !err.empty())
            captureLog.error("The recording's index was not written: " + err);
    }

    bool valid(Input input) const {
        return input >= 0 && static_cast<std::size_t>(input) < tracks_.size();
    }

    bool fail(const std::string& text) {
        {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = text;
        }
        auto s = status_.load();
        if (s != AssetWriterStatus::completed) status_.store(AssetWriterStatus::failed);
        return false;
    }

    std::string openEncoder(Track& t) {
        if (!format_) {
            AVFormatContext* raw = nullptr;
            const int rc =
                ff::api().avformat_alloc_output_context2(&raw, nullptr, "mp4", file_.c_str());
            if (rc < 0 || !raw) return "cannot make the MP4 muxer: " + ff::errorText(rc);
            format_.reset(raw);
        }
        const bool isVideo = std::holds_alternative<VideoSettings>(t.settings);
        const AVCodec* codec = isVideo ? ff::api().avcodec_find_encoder_by_name("libx265")
                                       : ff::api().avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
            return isVideo ? "no HEVC encoder (libx265) is available"
                           : "no AAC encoder is available";
        t.encoder.reset(ff::api().avcodec_alloc_context3(codec));
        if (!t.encoder) return "cannot allocate an encoder";
        AVCodecContext* c = t.encoder.get();
        AVDictionary* opts = nullptr;
        if (isVideo) {
            const auto& v = std::get<VideoSettings>(t.settings);
            c->width = v.width;
            c->height = v.height;
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->time_base = kVideoTimeBase;
            c->framerate =
                AVRational{v.expectedSourceFrameRate > 0 ? v.expectedSourceFrameRate : 30, 1};
            c->bit_rate = v.averageBitRate;
            // FFmpeg's default of one thread gives x265 a single frame thread, which a busy
            // 1080p screen outruns; its thread pool still takes every core.
            c->thread_count = 0;
            c->max_b_frames = v.allowFrameReordering ? -1 : 0;
            // Key frames come by time (kKeyFrameInterval), not by count or scene cuts.
            c->gop_size = 100000;
            ff::api().av_dict_set(&opts, "preset", kVideoEncoderPreset, 0);
            ff::api().av_dict_set(&opts, "forced-idr", "1", 0);
            ff::api().av_dict_set(&opts, "x265-params", x265Params(v).c_str(), 0);
        } else {
            const auto& a = std::get<AudioSettings>(t.settings);
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->sample_rate = a.sampleRate;
            ff::api().av_channel_layout_default(&c->ch_layout, a.channels);
            c->bit_rate = a.bitRate;
            c->time_base = AVRational{1, a.sampleRate};
        }
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = ff::api().avcodec_open2(c, codec, &opts);
        ff::api().av_dict_free(&opts);
        if (rc < 0)
            return std::string("cannot open the ") + codec->name + " encoder: " + ff::errorText(rc);
        t.stream = ff::api().avformat_new_stream(format_.get(), nullptr);
        if (!t.stream) return "cannot add a track";
        t.stream->time_base = c->time_base;
        rc = ff::api().avcodec_parameters_from_context(t.stream->codecpar, c);
        if (rc < 0) return "cannot describe a track: " + ff::errorText(rc);
        // Parameter sets only in the sample entry: players elsewhere refuse "hev1".
        if (isVideo) t.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        if (!isVideo) {
            t.fifo.reset(
                ff::api().av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->ch_layout.nb_channels, 4096));
            if (!t.fifo) return "cannot allocate an audio buffer";
            t.skip = c->initial_padding;
        }
        return {};
    }

    void stopWorker(Track& t) {
        {
            std::lock_guard lock(t.mutex);
            t.finished = true;
        }
        t.wake.notify_one();
        if (t.worker.joinable()) t.worker.join();
    }

    void run(Track& t) {
        const bool isVideo = std::holds_alternative<VideoSettings>(t.settings);
        for (;;) {
            SampleBuffer sample;
            {
                std::unique_lock lock(t.mutex);
                t.wake.wait(lock, [&] { return !t.queue.empty() || t.finished; });
                if (t.queue.empty()) break;
                sample = std::move(t.queue.front());
                t.queue.pop_front();
            }
            t.room.notify_all();
            if (status_.load() != AssetWriterStatus::writing) continue;
            std::string err = isVideo ? encodeVideo(t, sample) : encodeAudio(t, sample);
            if (!err.empty()) fail(err);
        }
        t.room.notify_all();
        if (status_.load() != AssetWriterStatus::writing) return;
        std::string err = isVideo ? std::string{} : drainFifo(t, true);
        if (err.empty()) err = sendFrame(t, nullptr);
        if (!err.empty()) fail(err);
    }

    // Hands one frame (or the end, for null) to the encoder and writes what comes out.
    std::string sendFrame(Track& t, AVFrame* frame) {
        const bool isVideo = std::holds_alternative<VideoSettings>(t.settings);
        int rc = ff::api().avcodec_send_frame(t.encoder.get(), frame);
        if (rc < 0) return "cannot encode: " + ff::errorText(rc);
        for (;;) {
            rc = ff::api().avcodec_receive_packet(t.encoder.get(), t.packet.get());
            if (rc == AVERROR(EAGAIN)) return {};
            if (rc == AVERROR_EOF) break;
            if (rc < 0) return "cannot encode: " + ff::errorText(rc);
            AVPacket* p = t.packet.get();
            if (!isVideo) {
                // The priming was taken off the timeline's start, so the first packet sits at 0.
                if (p->pts != AV_NOPTS_VALUE) p->pts += t.encoder->initial_padding;
                if (p->dts != AV_NOPTS_VALUE) p->dts += t.encoder->initial_padding;
            }
            if (p->duration <= 0 && isVideo)
                p->duration =
                    ff::api().av_rescale_q(1, av_inv_q(t.encoder->framerate), t.encoder->time_base);
            ff::api().av_packet_rescale_ts(p, t.encoder->time_base, t.stream->time_base);
            p->stream_index = t.stream->index;
            if (!isVideo) {
                if (auto err = writePacket(t, p); !err.empty()) return err;
                continue;
            }
            AVPacket* before = t.held.get();
            if (before->data) {
                if (before->dts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE &&
                    p->dts > before->dts)
                    before->duration = p->dts - before->dts;
                if (auto err = writePacket(t, before); !err.empty()) return err;
            }
            ff::api().av_packet_move_ref(before, p);
        }
        // The encoder is drained: the last picture keeps the length of one frame.
        if (t.held->data) return writePacket(t, t.held.get());
        return {};
    }

    std::string writePacket(Track& t, AVPacket* p) {
        if (p->pts != AV_NOPTS_VALUE)
            t.end = std::max(t.end, p->pts + std::max<std::int64_t>(p->duration, 0));
        std::lock_guard lock(muxMutex_);
        // Takes the packet's data and leaves it blank.
        const int rc = ff::api().av_interleaved_write_frame(format_.get(), p);
        if (rc < 0) return "cannot write the file: " + ff::errorText(rc);
        // The muxer hands the file whole fragments only; each goes to disk as it closes
        // rather than when the output buffer happens to fill.
        ff::api().avio_flush(format_->pb);
        if (format_->pb->error < 0)
            return "cannot write the file: " + ff::errorText(format_->pb->error);
        startWriteBack();
        return {};
    }

    // Each fragment starts for the disk once written, without waiting for it: the syncs that
    // finish the file then find only the last one dirty, rather than the half minute of
    // recording the kernel keeps back before writing it on its own. Called with muxMutex_ held.
    void startWriteBack() {
        const std::int64_t written = format_->pb->pos;  // all of it, the buffer just flushed
        if (!out_ || written <= writtenBack_) return;
        // Advice only: a failure shows in the sync that finishes the file.
        (void)::sync_file_range(out_.get(), writtenBack_, written - writtenBack_,
                                SYNC_FILE_RANGE_WRITE);
        writtenBack_ = written;
    }

    static void releaseFrame(void* opaque, std::uint8_t*) {
        delete static_cast<std::shared_ptr<const VideoFrame>*>(opaque);
    }

    std::string encodeVideo(Track& t, const SampleBuffer& sample) {
        const auto& v = std::get<VideoSettings>(t.settings);
        const auto& src = sample.video;
        ff::Frame frame(ff::api().av_frame_alloc());
        if (!frame) return "out of memory";
        frame->width = v.width;
        frame->height = v.height;
        frame->format = AV_PIX_FMT_YUV420P;
        const std::size_t ySize =
            static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height);
        const std::size_t cSize =
            static_cast<std::size_t>(v.width / 2) * static_cast<std::size_t>(v.height / 2);
        if (src->format == PixelFormat::yuv420p && src->width == v.width &&
            src->height == v.height && src->data.size() >= ySize + 2 * cSize) {
            // The picture is passed by reference; the frame keeps the sample's data alive.
            auto* keep = new std::shared_ptr<const VideoFrame>(src);
            frame->buf[0] = ff::api().av_buffer_create(const_cast<std::uint8_t*>(src->data.data()),
                                                       src->data.size(), releaseFrame, keep,
                                                       AV_BUFFER_FLAG_READONLY);
            if (!frame->buf[0]) {
                delete keep;
                return "out of memory";
            }
            auto* base = const_cast<std::uint8_t*>(src->data.data());
            frame->data[0] = base;
            frame->data[1] = base + ySize;
            frame->data[2] = base + ySize + cSize;
            frame->linesize[0] = v.width;
            frame->linesize[1] = frame->linesize[2] = v.width / 2;
        } else {
            AVPixelFormat inFormat =
                src->format == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P;
            std::size_t need = src->format == PixelFormat::bgra
                                   ? static_cast<std::size_t>(src->width) * src->height * 4
                                   : static_cast<std::size_t>(src->width) * src->height * 3 / 2;
            if (src->width <= 0 || src->height <= 0 || src->data.size() < need)
                return "a malformed video frame";
            t.sws.reset(ff::api().sws_getCachedContext(
                t.sws.release(), src->width, src->height, inFormat, v.width, v.height,
                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!t.sws) return "cannot convert the picture";
            if (ff::api().av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";
            const std::uint8_t* inData[4] = {};
            int inLines[4] = {};
            if (src->format == PixelFormat::bgra) {
                inData[0] = src->data.data();
                inLines[0] = src->width * 4;
            } else {
                std::size_t sy = static_cast<std::size_t>(src->width) * src->height;
                inData[0] = src->data.data();
                inData[1] = src->data.data() + sy;
                inData[2] = src->data.data() + sy + sy / 4;
                inLines[0] = src->width;
                inLines[1] = inLines[2] = src->width / 2;
            }
            ff::api().sws_scale(t.sws.get(), inData, inLines, 0, src->height, frame->data,
                                frame->linesize);
        }
        std::int64_t pts = ff::api().av_rescale(sample.presentationTime.count() - session_.count(),
                                                kVideoTimeBase.den, 1'000'000'000);
        if (t.lastPts != AV_NOPTS_VALUE && pts <= t.lastPts) pts = t.lastPts + 1;
        t.lastPts = pts;
        const std::int64_t keyEvery = kKeyFrameInterval.count() * kVideoTimeBase.den;
        if (t.lastKeyPts == AV_NOPTS_VALUE || pts - t.lastKeyPts >= keyEvery) {
            frame->pict_type = AV_PICTURE_TYPE_I;
            t.lastKeyPts = pts;
        }
        frame->pts = pts;
        return sendFrame(t, frame.get());
    }

    std::string encodeAudio(Track& t, const SampleBuffer& sample) {
        const auto& a = std::get<AudioSettings>(t.settings);
        const AudioData& in = *sample.audio;
        if (in.channels <= 0 || in.sampleRate <= 0) return "a malformed audio sample";
        if (!t.swr || t.swrRate != in.sampleRate || t.swrChannels != in.channels) {
            AVChannelLayout inLayout{}, outLayout{};
            ff::api().av_channel_layout_default(&inLayout, in.channels);
            ff::api().av_channel_layout_default(&outLayout, a.channels);
            SwrContext* s = nullptr;
            int rc = ff::api().swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_FLTP, a.sampleRate,
                                                   &inLayout, AV_SAMPLE_FMT_FLT, in.sampleRate, 0,
                                                   nullptr);
            if (rc < 0 || ff::api().swr_init(s) < 0) {
                ff::api().swr_free(&s);
                return "cannot convert the audio";
            }
            t.swr.reset(s);
            t.swrRate = in.sampleRate;
            t.swrChannels = in.channels;
        }
        const int inFrames = static_cast<int>(in.frames());
        const int outCap =
            static_cast<int>(ff::api().swr_get_out_samples(t.swr.get(), inFrames)) + 16;
        t.converted.resize(static_cast<std::size_t>(a.channels));
        auto& outPtrs = t.convertedPlanes;
        outPtrs.clear();
        for (auto& p : t.converted) {
            if (p.size() < static_cast<std::size_t>(outCap))
                p.resize(static_cast<std::size_t>(outCap));
            outPtrs.push_back(reinterpret_cast<std::uint8_t*>(p.data()));
        }
        const std::uint8_t* inPtr = reinterpret_cast<const std::uint8_t*>(in.samples.data());
        int got = ff::api().swr_convert(t.swr.get(), outPtrs.data(), outCap, &inPtr, inFrames);
        if (got < 0) return "cannot convert the audio";

        // Each sample goes where its timestamp says: gaps become silence, overlaps are cut.
        const std::int64_t expected = ff::api().av_rescale(
            sample.presentationTime.count() - session_.count(), a.sampleRate, 1'000'000'000);
        const std::int64_t tolerance = a.sampleRate / 100;
        std::int64_t offset = 0;
        if (expected - t.timeline > tolerance) {
            if (auto err = pushSilence(t, expected - t.timeline); !err.empty()) return err;
        } else if (t.timeline - expected > tolerance) {
            offset = std::min<std::int64_t>(t.timeline - expected, got);
        }
        if (got > offset) {
            for (auto& p : outPtrs) p += offset * static_cast<std::int64_t>(sizeof(float));
            if (auto err = pushSamples(t, reinterpret_cast<void**>(outPtrs.data()), got - offset);
                !err.empty())
                return err;
        }
        return drainFifo(t, false);
    }

    std::string pushSilence(Track& t, std::int64_t count) {
        const int channels = t.encoder->ch_layout.nb_channels;
        std::vector<std::vector<float>> zeros(static_cast<std::size_t>(channels),
                                              std::vector<float>(4096, 0.0f));
        std::vector<void*> ptrs;
        for (auto& z : zeros) ptrs.push_back(z.data());
        while (count > 0) {
            int n = static_cast<int>(std::min<std::int64_t>(count, 4096));
            if (auto err = pushSamples(t, ptrs.data(), n); !err.empty()) return err;
            if (auto err = drainFifo(t, false); !err.empty()) return err;
            count -= n;
        }
        return {};
    }

    std::string pushSamples(Track& t, void** planes, std::int64_t count) {
        t.timeline += count;
        std::int64_t drop = std::min(count, t.skip);
        t.skip -= drop;
        if (count == drop) return {};
        auto& shifted = t.shifted;
        shifted.clear();
        for (int c = 0; c < t.encoder->ch_layout.nb_channels; ++c)
            shifted.push_back(static_cast<float*>(planes[c]) + drop);
        if (ff::api().av_audio_fifo_write(t.fifo.get(), shifted.data(),
                                          static_cast<int>(count - drop)) < 0)
            return "out of memory";
        return {};
    }

    std::string drainFifo(Track& t, bool all) {
        const int frameSize = t.encoder->frame_size > 0 ? t.encoder->frame_size : 1024;
        while (ff::api().av_audio_fifo_size(t.fifo.get()) >= frameSize ||
               (all && ff::api().av_audio_fifo_size(t.fifo.get()) > 0)) {
            int n = std::min(frameSize, ff::api().av_audio_fifo_size(t.fifo.get()));
            // Whole blocks reuse one frame; the encoder copies it where it keeps a reference.
            ff::Frame last;
            if (n < frameSize || !t.block) {
                ff::Frame made(ff::api().av_frame_alloc());
                if (!made) return "out of memory";
                made->nb_samples = n;
                made->format = AV_SAMPLE_FMT_FLTP;
                made->sample_rate = t.encoder->sample_rate;
                if (ff::api().av_channel_layout_copy(&made->ch_layout, &t.encoder->ch_layout) < 0 ||
                    ff::api().av_frame_get_buffer(made.get(), 0) < 0)
                    return "out of memory";
                (n < frameSize ? last : t.block) = std::move(made);
            } else if (ff::api().av_frame_make_writable(t.block.get()) < 0) {
                return "out of memory";
            }
            AVFrame* frame = n < frameSize ? last.get() : t.block.get();
            if (ff::api().av_audio_fifo_read(t.fifo.get(), reinterpret_cast<void**>(frame->data),
                                             n) < n)
                return "cannot read the audio buffer";
            frame->pts = t.framesSent;
            t.framesSent += n;
            if (auto err = sendFrame(t, frame); !err.empty()) return err;
        }
        return {};
    }

    std::filesystem::path file_;
    std::chrono::nanoseconds fragmentInterval_;
    std::vector<std::unique_ptr<Track>> tracks_;
    ff::OutputFormat format_;
    std::string openError_;  // the first input's encoder that would not open
    bool headerWritten_ = false;
    qov::Fd out_;                        // the file, as made and written
    std::atomic<bool> replaced_{false};  // its path names another file at the finish
    std::int64_t writtenBack_ = 0;       // where the last write-back started ended
    std::mutex muxMutex_;
    HostTime session_{0};
    std::atomic<AssetWriterStatus> status_{AssetWriterStatus::unknown};
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;
    std::atomic<int> systemError_{0};
};

}  // namespace

std::expected<std::unique_ptr<AssetWriter>, HostError> makeFileAssetWriter(
    const std::filesystem::path& file, std::chrono::nanoseconds fragmentInterval) {
    if (auto loaded = ff::load(); !loaded)
        return std::unexpected(HostError{HostError::Domain::assetWriter, 0, loaded.error()});
    std::error_code ec;
    if (file.empty() ||
        !std::filesystem::is_directory(file.parent_path().empty() ? "." : file.parent_path(), ec))
        return std::unexpected(HostError{HostError::Domain::assetWriter, ENOENT,
                                         "no folder for the file " + file.string()});
    if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found)
        return std::unexpected(HostError{HostError::Domain::assetWriter, EEXIST,
                                         "the file " + file.string() + " already exists"});
    return std::make_unique<FileAssetWriter>(file, fragmentInterval);
}

}  // namespace QovmarkMac::host
