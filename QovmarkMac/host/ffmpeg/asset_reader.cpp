// Reading and mixing recorded audio with FFmpeg. The tracks of one reader or export share one
// demuxer (demuxer.h), each with a decoder of its own (track_decoder.h); the video is never
// decoded.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "QovmarkMac/host/ffmpeg/asset_ffmpeg.h"
#include "QovmarkMac/host/ffmpeg/demuxer.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/ffmpeg/m4a_file.h"
#include "QovmarkMac/host/ffmpeg/segmented_aac.h"
#include "QovmarkMac/host/ffmpeg/track_decoder.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

namespace QovmarkMac::host {
namespace {

using ff::readerError;
using ff::TrackDecoder;

// The decoders' sample rate: the mix's frame positions count in it, and the export turns the mix's
// length in seconds into samples with it.
constexpr int kRate = ff::TrackDecoder::kRate;

// What a file holds: its tracks, formats and times. A long fragmented recording is looked at
// through its head and its first and last few fragments, where its times are, so the demuxer
// does not index the whole file.
class FileAsset final : public Asset {
  public:
    // Chooses how much of the file the demuxer sees: with kEnds 4 and ten fragment starts, the
    // windows are the head, at[0] to at[4] and at[5] to at[9]. Nine starts or fewer take the head
    // plus at[0] to the last start, and a file with no fragments is opened whole.
    static std::expected<std::unique_ptr<FileAsset>, HostError> open(
        const std::filesystem::path& file) {
        // The constructor is private, so make_unique cannot reach it.
        auto asset = std::unique_ptr<FileAsset>(new FileAsset);
        auto fd = ff::openRecording(file);
        if (!fd)
            return std::unexpected(readerError(
                "cannot open " + file.string() + ": " + ff::errorText(fd.error()), fd.error()));
        // The descriptor is kept in the asset because every window reads through it for as long as
        // the asset lives.
        asset->fd_ = std::move(*fd);
        const std::optional<ff::Fragments> fragments = ff::findFragments(asset->fd_.get());
        int rc = 0;
        if (fragments && fragments->starts.size() > 2 * kEnds + 1) {
            const auto& at = fragments->starts;
            rc = asset->reading_.open(
                asset->fd_.get(),
                {{0, fragments->head}, {at[0], at[kEnds]}, {at[at.size() - 1 - kEnds], at.back()}},
                &*fragments);
        } else if (fragments) {
            // All of it but a last fragment that a crash cut short.
            const auto& at = fragments->starts;
            rc = asset->reading_.open(asset->fd_.get(), {{0, fragments->head}, {at[0], at.back()}},
                                      &*fragments);
        } else {
            rc = asset->reading_.openWhole(asset->fd_.get());
        }
        if (rc < 0)
            return std::unexpected(
                readerError("cannot open " + file.string() + ": " + ff::errorText(rc), rc));
        // Probing reads packets only from the opened windows, so stream details come from the head
        // and the chosen fragments.
        rc = ff::api().avformat_find_stream_info(asset->input_.get(), nullptr);
        if (rc < 0)
            return std::unexpected(
                readerError("cannot read " + file.string() + ": " + ff::errorText(rc), rc));
        return asset;
    }

    std::expected<std::vector<AssetTrack>, HostError> loadAudioTracks() override {
        std::vector<AssetTrack> tracks;
        // trackID is the container's own id of the stream; streamIndex is its position, which
        // stream() uses to find it again.
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            const AVStream* s = input_->streams[i];
            if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                tracks.push_back(AssetTrack{s->id, static_cast<int>(i)});
        }
        return tracks;
    }

    std::expected<std::vector<FormatDescription>, HostError> loadFormatDescriptions(
        const AssetTrack& track) override {
        const AVStream* s = stream(track);
        if (!s) return std::unexpected(readerError("no such track"));
        // A channel count of 0 or less means no audio description, and is reported as none.
        int channels = s->codecpar->ch_layout.nb_channels;
        return std::vector<FormatDescription>{
            FormatDescription{channels > 0 ? std::optional<int>(channels) : std::nullopt}};
    }

    std::expected<TimeRange, HostError> loadTimeRange(const AssetTrack& track) override {
        const AVStream* s = stream(track);
        if (!s) return std::unexpected(readerError("no such track"));
        const AVRational tb = s->time_base;
        // An unusable time base gives a default range whose timescales are 0, so valid() is false.
        if (tb.num <= 0 || tb.den <= 0) return TimeRange{};
        // An unknown start counts as 0.
        std::int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        std::int64_t duration = s->duration;
        if (duration == AV_NOPTS_VALUE && input_->duration != AV_NOPTS_VALUE)
            duration = ff::api().av_rescale_q(input_->duration, AV_TIME_BASE_Q, tb) - start;
        if (duration == AV_NOPTS_VALUE) return TimeRange{};
        // Exact enough: microsecond resolution on a common timescale.
        auto toTime = [&](std::int64_t v) {
            // With a time base of 1/48000, a start of 960 becomes 20000 at timescale 1000000, that
            // is 0.02 s.
            return MediaTime{ff::api().av_rescale_q(v, tb, AVRational{1, 1'000'000}), 1'000'000};
        };
        // A negative length is clamped to 0, so the range still passes valid().
        return TimeRange{toTime(start), toTime(std::max<std::int64_t>(duration, 0))};
    }

    std::expected<MediaTime, HostError> loadDuration() override {
        // An unknown or negative duration gives MediaTime{}, whose timescale of 0 makes numeric()
        // false.
        if (input_->duration == AV_NOPTS_VALUE || input_->duration < 0) return MediaTime{};
        return MediaTime{input_->duration, AV_TIME_BASE};
    }

  private:
    // An index out of range gives null, which the callers report as "no such track".
    const AVStream* stream(const AssetTrack& t) const {
        if (t.streamIndex < 0 || static_cast<unsigned>(t.streamIndex) >= input_->nb_streams)
            return nullptr;
        return input_->streams[t.streamIndex];
    }

    static constexpr std::size_t kEnds = 4;  // fragments looked at, at each end

    // Private, so only open() builds one, and each asset it returns has its input opened and
    // probed.
    FileAsset() = default;

    // Declared before reading_, so it is destroyed after it and the windows never read a closed
    // descriptor.
    qov::Fd fd_;
    ff::WindowInput reading_;
    // Refers to the window reader's context, so every lookup goes through the windows opened in
    // open().
    ff::InputFormat& input_ = reading_.input;
};

// Outputs name composition tracks and are added before reading starts; startReading opens one mono
// decoder per output. Each later pull decodes from that output's own decoder, with status and
// error kept under the mutex.
class FileAssetReader final : public AssetReader {
  public:
    explicit FileAssetReader(Composition composition) : composition_(std::move(composition)) {}

    int addOutput(std::size_t compositionTrack) override {
        // Only before startReading, and only for an existing composition track; anything else
        // gives -1.
        if (status_ != ReaderStatus::unknown || compositionTrack >= composition_.tracks.size())
            return -1;
        outputs_.push_back(Output{compositionTrack, nullptr});
        // The handle is the output's position, which also picks its decoder.
        return static_cast<int>(outputs_.size() - 1);
    }

    bool startReading() override {
        std::lock_guard lock(mutex_);
        std::vector<Composition::Track> tracks;
        for (const auto& o : outputs_) tracks.push_back(composition_.tracks[o.track]);
        // Asked for one channel; the loop below pairs decoder i with output i, so both lists keep
        // the same order.
        auto decoders = TrackDecoder::openAll(composition_.source, tracks, 1);
        if (!decoders) {
            error_ = decoders.error().text;
            status_ = ReaderStatus::failed;
            return false;
        }
        for (std::size_t i = 0; i < outputs_.size(); ++i)
            outputs_[i].decoder = std::move((*decoders)[i]);
        status_ = ReaderStatus::reading;
        return true;
    }

    std::optional<PcmBuffer> copyNextSampleBuffer(int output) override {
        std::lock_guard lock(mutex_);
        // Before starting, after a failure or a cancel, or for a bad handle, the answer is none,
        // as at the end of an output.
        if (status_ != ReaderStatus::reading || output < 0 ||
            static_cast<std::size_t>(output) >= outputs_.size())
            return std::nullopt;
        auto& decoder = *outputs_[static_cast<std::size_t>(output)].decoder;
        auto buffer = decoder.next();
        // An empty answer without a decoder failure is a normal end, and the status stays reading.
        if (!buffer && decoder.failed()) {
            error_ = decoder.error();
            status_ = ReaderStatus::failed;
        }
        return buffer;
    }

    void cancelReading() override {
        std::lock_guard lock(mutex_);
        // A failed reader stays failed; a cancelled one answers none from then on.
        if (status_ == ReaderStatus::reading || status_ == ReaderStatus::unknown)
            status_ = ReaderStatus::cancelled;
    }

    ReaderStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    std::string error() const override {
        std::lock_guard lock(mutex_);
        // A fixed text stands in when no error was recorded.
        return error_.empty() ? "no reader error" : error_;
    }

  private:
    struct Output {
        std::size_t track;
        std::unique_ptr<TrackDecoder> decoder;
    };
    Composition composition_;
    std::vector<Output> outputs_;
    mutable std::mutex mutex_;
    ReaderStatus status_ = ReaderStatus::unknown;
    std::string error_;
};

// exportTo runs on the caller's thread: a mixer thread decodes every track to stereo and pushes
// mixed frames into the segmented encoder, while the caller drains the encoded packets into the
// M4A file. cancelExport raises a flag that the mix checks once per frame and closes whatever
// encoder is running.
class FileExportSession final : public ExportSession {
  public:
    explicit FileExportSession(Composition composition) : composition_(std::move(composition)) {}

    bool exportTo(const std::filesystem::path& file) override {
        // An empty text means success; only a failure is stored.
        std::string err = run(file);
        if (err.empty()) return true;
        std::lock_guard lock(mutex_);
        error_ = err;
        return false;
    }

    void cancelExport() override {
        // Raised before the lock, so a mix with no encoder registered still stops at its next
        // frame.
        cancelled_.store(true);
        std::lock_guard lock(runningMutex_);
        if (running_) running_->close();  // a mix waiting for a free encoder stops at once
    }

    std::string error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    // Decoded samples of one track, positioned on the timeline.
    struct Source {
        std::unique_ptr<TrackDecoder> decoder;
        // Interleaved left and right, so frame k sits at floats 2k and 2k+1.
        std::vector<float> buffer;  // stereo; frames before `head` are already mixed
        std::size_t head = 0;
        std::int64_t bufferStart = 0;  // the frame at `head`
        bool started = false;
        bool ended = false;
        std::int64_t held() const { return static_cast<std::int64_t>(buffer.size() / 2 - head); }
        // Adds the samples of [pos, pos + n) into `mix` (stereo).
        bool mixInto(std::int64_t pos, int n, float* mix) {
            // Decodes until the buffer reaches pos + n or the decoder ends; each buffer's
            // presentation value is taken as a frame position on the mix's timeline.
            while (!ended && (!started || bufferStart + held() < pos + n)) {
                auto b = decoder->next();
                if (!b) {
                    ended = true;
                    break;
                }
                if (!b->data) continue;
                std::int64_t at = b->presentationTime.value;
                // The first buffer with data fixes where the source begins, so the mix holds
                // silence before a track that starts late.
                if (!started) {
                    started = true;
                    bufferStart = at;
                }
                // What is mixed is dropped only once it is at least what is kept, so each
                // sample is moved down at most once.
                if (head > 0 && static_cast<std::int64_t>(head) >= held()) {
                    buffer.erase(buffer.begin(),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(head * 2));
                    head = 0;
                }
                std::int64_t end = bufferStart + held();
                // A gap is filled with silence: held up to 1000 and a buffer at 1024 adds 24 zero
                // frames.
                if (at > end)
                    buffer.resize(buffer.size() + static_cast<std::size_t>(at - end) * 2, 0.0f);
                // Frames already held are skipped: held up to 1000 and a buffer at 990 drops its
                // first 10 frames, but never more than it has.
                std::size_t skip =
                    at < end
                        ? static_cast<std::size_t>(std::min<std::int64_t>(end - at, b->sampleCount))
                        : 0;
                buffer.insert(buffer.end(),
                              b->data->begin() + static_cast<std::ptrdiff_t>(skip * 2),
                              b->data->end());
                // The emptied vector goes back to the decoder for reuse.
                decoder->recycle(std::move(*b->data));
            }
            // A source that ended without any data adds nothing; it fails only if its decoder did.
            if (!started) return !decoder->failed();
            // The part of [pos, pos + n) the buffer holds, added in one run.
            const std::int64_t from = std::max<std::int64_t>(bufferStart - pos, 0);
            const std::int64_t to = std::min<std::int64_t>(bufferStart + held() - pos, n);
            if (from < to) {
                const float* src =
                    buffer.data() + 2 * (head + static_cast<std::size_t>(pos + from - bufferStart));
                float* dst = mix + 2 * from;
                const auto count = static_cast<std::size_t>(to - from) * 2;
                for (std::size_t k = 0; k < count; ++k) dst[k] += src[k];
            }
            // Forget what lies behind.
            std::int64_t done = pos + n - bufferStart;
            if (done > 0) {
                auto drop = std::min(done, held());
                head += static_cast<std::size_t>(drop);
                bufferStart += drop;
                if (held() == 0) {
                    buffer.clear();
                    head = 0;
                }
            }
            return !decoder->failed();
        }
        bool exhausted(std::int64_t pos) const {
            // True once the source has ended and holds nothing at or after pos.
            return ended && (!started || bufferStart + held() <= pos);
        }
    };

    // Mixes the sources into frames of `n` stereo samples until they all end; the error, if any.
    std::string mixFrames(std::vector<Source>& sources, int n, ff::SegmentedAac& frames) {
        // pos counts stereo frames from 0 and becomes each frame's pts.
        std::int64_t pos = 0;
        std::vector<float> mix(static_cast<std::size_t>(n) * 2);
        for (;;) {
            if (cancelled_.load()) return "the export was cancelled";
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (auto& s : sources)
                if (!s.mixInto(pos, n, mix.data())) return s.decoder->error();
            // A frame holding a source's last samples is still sent: after its drop, bufferStart
            // sits at that source's end, which lies past pos.
            bool all = std::all_of(sources.begin(), sources.end(),
                                   [&](const Source& s) { return s.exhausted(pos); });
            if (all) return {};
            ff::Frame frame = frames.blankFrame();
            if (!frame) return "out of memory";
            // The interleaved mix is split into the frame's two planes, each sample clamped to
            // [-1, 1].
            auto* l = reinterpret_cast<float*>(frame->data[0]);
            auto* r = reinterpret_cast<float*>(frame->data[1]);
            const float* m = mix.data();
            for (int i = 0; i < n; ++i) {
                l[i] = std::clamp(m[2 * i], -1.0f, 1.0f);
                r[i] = std::clamp(m[2 * i + 1], -1.0f, 1.0f);
            }
            frame->pts = pos;
            pos += n;
            // A refused push ends the mix without an error of its own.
            if (!frames.push(std::move(frame))) return {};  // the encoder has given up
        }
    }

    std::string run(const std::filesystem::path& file) {
        // Two channels per track, one decoder per composition track in order.
        auto decoders = TrackDecoder::openAll(composition_.source, composition_.tracks, 2);
        if (!decoders) return decoders.error().text;
        std::vector<Source> sources;
        for (auto& d : *decoders) {
            Source source;
            source.decoder = std::move(d);
            sources.push_back(std::move(source));
        }
        if (sources.empty()) return "nothing to export";

        ff::AacSettings settings = settings_;
        double end = 0;  // where the last track ends: the mix's length
        for (const auto& t : composition_.tracks) end = std::max(end, t.end);
        // The expected length is the latest track end times the rate: at 48000 per second, 12.5 s
        // gives 600000; zero or absurd ends leave the default.
        if (end > 0 && end < 1e9) settings.expectedSamples = std::llround(end * kRate);
        auto aac = ff::SegmentedAac::open(settings);
        if (!aac) return aac.error();
        M4aTrack track;
        track.sampleRate = kRate;
        track.channels = 2;
        // The file's track takes the encoder's configuration and priming, so it describes the
        // stream the encoder produces.
        track.audioSpecificConfig = (*aac)->audioSpecificConfig();
        track.priming = (*aac)->priming();
        auto m4a = M4aFile::create(file, std::move(track));
        if (!m4a) return m4a.error();
        // Adapts the file's add to the drain's callback: an empty text on success.
        auto write = [&](std::span<const std::uint8_t> packet, std::int64_t duration) {
            auto added = m4a->add(packet, duration);
            return added ? std::string() : added.error();
        };

        // The tracks are decoded and mixed on a thread of their own while the encoder's workers
        // take the mix a segment each, so the export takes about as long as its encoder's share.
        const int n = (*aac)->frameSize();
        // Published under runningMutex_ so cancelExport on another thread can close the encoder;
        // cleared on every way out, before the encoder is destroyed.
        auto running = [&](ff::SegmentedAac* current) {
            std::lock_guard lock(runningMutex_);
            running_ = current;
        };
        running(aac->get());
        // The mixer refers to locals of run, so each path below joins it before they go; any
        // exception in the mix is reported as out of memory, and end() hands the mix's result to
        // the encoder.
        auto mixer = qov::start_thread("qov-mix", [&] {
            std::string error;
            try {
                error = mixFrames(sources, n, **aac);
            } catch (...) {
                error = "out of memory";
            }
            (*aac)->end(std::move(error));
        });
        // When no thread starts, the registration is cleared before the encoder is destroyed on
        // return.
        if (!mixer) {
            running(nullptr);
            return "cannot start the mix: " + mixer.error().display();
        }
        std::string error;
        try {
            // Encoded packets are written on this thread as the encoder's workers finish them.
            error = (*aac)->drain(write);
        } catch (...) {  // the mixer is stopped before the failure goes on up
            (*aac)->close();
            mixer->join();
            running(nullptr);
            throw;
        }
        (*aac)->close();
        mixer->join();
        running(nullptr);
        // A cancel outranks every other error, and the file is left unfinished.
        if (cancelled_.load()) return "the export was cancelled";
        if (!error.empty()) return error;
        // The file is finished only after a clean drain.
        if (auto finished = m4a->finish(); !finished) return finished.error();
        return {};
    }

    Composition composition_;
    // Copied in run, so each export may set its own expected length.
    ff::AacSettings settings_ = ff::defaultAacSettings();
    std::atomic<bool> cancelled_{false};
    std::mutex runningMutex_;
    ff::SegmentedAac* running_ = nullptr;  // while the mix runs
    mutable std::mutex mutex_;
    std::string error_;
};

// Every way into media reading starts here, so nothing below runs without FFmpeg loaded.
std::expected<void, HostError> loadFFmpeg() {
    // A failed load is returned as a reader error.
    QOV_CHECK_AS(ff::load(), readerError);
    return {};
}

class FileAssetHost final : public AssetHost {
  public:
    std::expected<std::unique_ptr<Asset>, HostError> openAsset(
        const std::filesystem::path& file) override {
        // Each entry loads FFmpeg before it touches any media.
        QOV_CHECK(loadFFmpeg());
        QOV_TRY(asset, FileAsset::open(file));
        return std::move(asset);
    }
    std::expected<std::unique_ptr<AssetReader>, HostError> makeReader(
        const Composition& composition) override {
        QOV_CHECK(loadFFmpeg());
        // The reader keeps its own copy of the composition.
        return std::make_unique<FileAssetReader>(composition);
    }
    std::expected<std::unique_ptr<ExportSession>, HostError> makeExportSession(
        const Composition& composition) override {
        QOV_CHECK(loadFFmpeg());
        return std::make_unique<FileExportSession>(composition);
    }
};

}  // namespace

// One host for the whole process, built on its first use.
AssetHost& fileAssetHost() {
    static FileAssetHost host;
    return host;
}

}  // namespace QovmarkMac::host
