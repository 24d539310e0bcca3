#include "QovmarkMac/writer.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <utility>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/media_host.h"
#include "base/error.h"

namespace QovmarkMac {

using host::OutputType;

namespace {
std::shared_ptr<const host::HostClock> defaultClock() {
    return std::shared_ptr<const host::HostClock>(&host::hostClock(),
                                                  [](const host::HostClock*) {});
}
}  // namespace

host::AudioSettings aacSettings(int channels, std::int64_t bitRate) {
    return host::AudioSettings{48000, channels, bitRate};
}

bool isCompleteFrame(const host::SampleBuffer& sample) {
    if (sample.attachments.empty()) return false;
    const auto& status = sample.attachments.front().status;
    return status.has_value() && *status == host::kFrameStatusComplete;
}

std::expected<std::shared_ptr<RecordingWriter>, host::HostError> RecordingWriter::create(
    const std::filesystem::path& writingTo, int width, int height, int framesPerSecond,
    CanAppend canAppend, WriterEnvironment environment) {
    const auto makeAssetWriter =
        environment.makeAssetWriter ? environment.makeAssetWriter : assetWriterFactory();
    QOV_TRY(made, makeAssetWriter(writingTo, fragmentInterval));
    auto writer = std::move(made);
    const Input video =
        writer->addInput(host::VideoSettings{width, height, 6'000'000, framesPerSecond,
                                             /*allowFrameReordering=*/false},
                         true);
    const Input systemAudio = writer->addInput(aacSettings(2, 128'000), true);
    const Input microphone = writer->addInput(aacSettings(1, 64'000), true);
    if (!canAppend) {
        canAppend = [](const host::AssetWriter& w, Input input) {
            return w.isReadyForMoreMediaData(input);
        };
    }
    std::shared_ptr<RecordingWriter> self(
        new RecordingWriter(writingTo, std::move(writer), std::move(canAppend),
                            std::move(environment), framesPerSecond));
    self->video_ = video;
    self->systemAudio_ = systemAudio;
    self->microphone_ = microphone;
    return self;
}

RecordingWriter::RecordingWriter(std::filesystem::path file,
                                 std::unique_ptr<host::AssetWriter> writer, CanAppend canAppend,
                                 WriterEnvironment environment, int framesPerSecond)
    : file_(std::move(file)),
      writer_(std::move(writer)),
      canAppend_(std::move(canAppend)),
      clock_(environment.clock ? environment.clock : defaultClock()),
      idleFrameInterval_(environment.idleFrameInterval),
      frameInterval_(std::chrono::nanoseconds(std::chrono::seconds(1)) /
                     std::max(1, framesPerSecond)),
      holdLimit_(environment.holdLimit) {}

RecordingWriter::~RecordingWriter() = default;

namespace {
std::chrono::nanoseconds soundLength(const host::SampleBuffer& sample) {
    if (!sample.audio || sample.audio->sampleRate <= 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds(sample.audio->frames() * 1'000'000'000 /
                                    sample.audio->sampleRate);
}

// What a sample keeps alive while it is held: its pictures or its sound.
std::int64_t bytesOf(const host::SampleBuffer& sample) {
    std::int64_t bytes = 0;
    if (sample.video) bytes += static_cast<std::int64_t>(sample.video->data.size());
    if (sample.audio)
        bytes += static_cast<std::int64_t>(sample.audio->samples.size() * sizeof(float));
    return bytes;
}
}  // namespace

void RecordingWriter::holdBytes(OutputType type, std::int64_t bytes) {
    auto& budget = type == OutputType::screen ? pictureBytes_ : soundBytes_;
    const auto now = budget.fetch_add(bytes) + bytes +
                     (type == OutputType::screen ? soundBytes_ : pictureBytes_).load();
    auto peak = peakHeldBytes_.load();
    while (now > peak && !peakHeldBytes_.compare_exchange_weak(peak, now)) {
    }
}

void RecordingWriter::streamDidOutput(const host::SampleBuffer& sample, OutputType type) {
    const auto arrival = clock_->now();
    std::weak_ptr<RecordingWriter> weak = weak_from_this();
    const auto bytes = bytesOf(sample);
    // A queue that falls behind would otherwise keep all that is handed to it.
    const bool picture = type == OutputType::screen;
    const auto limit = picture ? pictureHoldLimit(holdLimit_) : soundHoldLimit(holdLimit_);
    const auto held = (picture ? pictureBytes_ : soundBytes_).load();
    if (held > 0 && held + bytes > limit) {
        queue.post([weak, type, at = sample.presentationTime, length = soundLength(sample)] {
            if (auto self = weak.lock()) self->dropped(type, at, length);
        });
        return;
    }
    holdBytes(type, bytes);
    queue.post([weak, sample, type, arrival, bytes] {
        auto self = weak.lock();
        if (!self) return;
        self->receive(sample, type, arrival);
        self->holdBytes(type, -bytes);
    });
}

void RecordingWriter::dropped(OutputType type, host::HostTime presentation,
                              std::chrono::nanoseconds length) {
    auto* writing = std::get_if<Writing>(&state_);
    if (!writing) return;
    if (type == OutputType::screen) {
        ++dropped_[type];
        if (!picturesLostSince_) picturesLostSince_ = presentation;
    } else if (presentation >= writing->since) {
        ++dropped_[type];
        loss_.sound += length;
    }
}

void RecordingWriter::streamDidStop(const host::HostError& error) {
    captureLog.error("Stream stopped: " + error.text);
    streamStopped(captureError(error), error.text);
}

void RecordingWriter::streamStopped(CaptureError error, std::string cause) {
    started.resolve(std::unexpected(error));
    std::weak_ptr<RecordingWriter> weak = weak_from_this();
    queue.post([weak, error, cause = std::move(cause)] {
        auto self = weak.lock();
        if (!self) return;
        self->cancelIdleFrames();
        if (std::holds_alternative<Waiting>(self->state_)) {
            self->state_ = Failed{error};
            self->cause_ = cause;
        } else if (auto* w = std::get_if<Writing>(&self->state_); w && !w->interruption) {
            w->interruption = error;
            self->cause_ = cause;
        }
    });
}

void RecordingWriter::receive(const host::SampleBuffer& sample, OutputType type,
                              host::HostTime arrival) {
    if (!sample.valid) return;
    if (std::holds_alternative<Waiting>(state_)) {
        if (type != OutputType::screen || !isCompleteFrame(sample)) return;
        if (!writer_->startWriting()) {
            fail(CaptureError::writeFailed);
            return;
        }
        writer_->startSession(sample.presentationTime);
        state_ = Writing{sample.presentationTime, std::nullopt};
        leastDelay_ = arrival - sample.presentationTime;
        if (append(sample, video_, OutputType::screen)) lastFrame_ = LastFrame{sample, arrival};
        if (std::holds_alternative<Writing>(state_)) {
            started.resolve({});
            repeatIdleFrames();
        }
        return;
    }
    auto* writing = std::get_if<Writing>(&state_);
    if (!writing) return;
    switch (type) {
        case OutputType::audio:
        case OutputType::microphone:
            for (const auto& lost : sample.lost) {
                const auto from = std::max(lost.from, writing->since);
                soundLost_.add(from, lost.from + lost.length - from);
            }
            if (sample.presentationTime >= writing->since) hold(sample, type);
            return;
        case OutputType::screen:
            if (!isCompleteFrame(sample)) return;
            leastDelay_ = std::min(*leastDelay_, arrival - sample.presentationTime);
            // Sound held while the file writer was busy goes first, so that it keeps its place.
            if (!flushSound()) return;
            if (lastFrame_ && sample.presentationTime <= lastFrame_->sample.presentationTime) {
                ++dropped_[OutputType::screen];
                return;
            }
            repeatUntil(sample.presentationTime, arrival);
            if (append(sample, video_, type)) {
                if (picturesLostSince_)
                    loss_.pictures += sample.presentationTime - *picturesLostSince_;
                picturesLostSince_.reset();
                lastFrame_ = LastFrame{sample, arrival};
            } else if (!picturesLostSince_ && std::holds_alternative<Writing>(state_)) {
                picturesLostSince_ = sample.presentationTime;
            }
            return;
    }
}

bool RecordingWriter::append(const host::SampleBuffer& sample, Input input, OutputType type) {
    if (!canAppend_(*writer_, input)) {
        if (writer_->status() == host::AssetWriterStatus::failed) {
            fail(CaptureError::writeFailed);
        } else {
            ++dropped_[type];  // a picture is never held back: the next one will do
        }
        return false;
    }
    if (writer_->append(input, sample)) return true;
    fail(CaptureError::writeFailed);
    return false;
}

RecordingWriter::Input RecordingWriter::inputOf(OutputType type) const {
    switch (type) {
        case OutputType::screen:
            return video_;
        case OutputType::audio:
            return systemAudio_;
        case OutputType::microphone:
            return microphone_;
    }
    return video_;
}

void RecordingWriter::hold(const host::SampleBuffer& sample, OutputType type) {
    auto& held = heldSound_[type];
    held.samples.push_back(sample);
    held.length += soundLength(sample);
    holdBytes(type, bytesOf(sample));
    heldSoundBytes_ += bytesOf(sample);
    while (heldSoundBytes_ > soundHoldLimit(holdLimit_) && held.samples.size() > 1) {
        const auto& oldest = held.samples.front();
        held.length -= soundLength(oldest);
        loss_.sound += soundLength(oldest);
        holdBytes(type, -bytesOf(oldest));
        heldSoundBytes_ -= bytesOf(oldest);
        ++dropped_[type];
        held.samples.pop_front();
    }
    flushSound();
}

bool RecordingWriter::waitForInput(Input input,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (canAppend_(*writer_, input)) return true;
    if (!deadline || !writer_->waitUntilReady(input, *deadline)) return false;
    return canAppend_(*writer_, input);
}

bool RecordingWriter::flushSound(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (auto& [type, held] : heldSound_) {
        const Input input = inputOf(type);
        while (!held.samples.empty()) {
            if (!waitForInput(input, deadline)) {
                if (writer_->status() != host::AssetWriterStatus::failed) break;
                fail(CaptureError::writeFailed);
                return false;
            }
            if (!writer_->append(input, held.samples.front())) {
                fail(CaptureError::writeFailed);
                return false;
            }
            held.length -= soundLength(held.samples.front());
            holdBytes(type, -bytesOf(held.samples.front()));
            heldSoundBytes_ -= bytesOf(held.samples.front());
            held.samples.pop_front();
        }
    }
    return true;
}

void RecordingWriter::repeatIdleFrames() {
    idleFrames_ = true;
    idleFrameDue();
}

// One check is pending at a time. It follows the last picture, timed from its arrival rather
// than from when the queue took it up (the first one waits for the file to open), and rather
// than on a fixed period: a period set by the first picture repeated a picture that came just
// after a tick only at the tick after the next, up to two intervals later.
void RecordingWriter::armIdleFrame(std::chrono::nanoseconds delay) {
    std::weak_ptr<RecordingWriter> weak = weak_from_this();
    queue.postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->idleFrameDue();
    });
}

void RecordingWriter::idleFrameDue() {
    const auto* writing = std::get_if<Writing>(&state_);
    if (!idleFrames_ || !writing || writing->interruption || !flushSound()) return;
    // The first picture found the file writer busy: the next one to be written starts the repeats.
    if (!lastFrame_) return armIdleFrame(idleFrameInterval_);
    const auto now = clock_->now();
    const auto due = lastFrame_->received + idleFrameInterval_;
    if (now < due) return armIdleFrame(due - now);
    // While the file writer has no room the repeat waits, a frame at a time: it is no picture the
    // screen gave, to be counted as dropped.
    if (!canAppend_(*writer_, video_) && writer_->status() != host::AssetWriterStatus::failed)
        return armIdleFrame(frameInterval_);
    repeatLastFrame(now);
    if (!idleFrames_) return;  // the repeat failed the writer
    // A repeat that found no room after all is tried again a frame later.
    armIdleFrame(lastFrame_->received == now ? idleFrameInterval_ : frameInterval_);
}

// The screen showed the last picture until this one came. Its repeats are timed by arrival, so
// that they never stand before a picture still on its way; but a picture that took long to come
// (the first one's conversion on a busy machine) put them late, while the next came sooner: the
// second between is filled here, a picture each second, as the screen was.
void RecordingWriter::repeatUntil(host::HostTime next, host::HostTime arrival) {
    // Where pictures were lost meanwhile, the screen did change: the last one only stands.
    while (lastFrame_ && !picturesLostSince_ &&
           next - lastFrame_->sample.presentationTime > idleFrameInterval_ + frameInterval_ &&
           canAppend_(*writer_, video_)) {
        const auto before = lastFrame_->sample.presentationTime;
        repeatLastFrameAt(before + idleFrameInterval_, arrival);
        if (!lastFrame_ || lastFrame_->sample.presentationTime == before) return;
    }
}

void RecordingWriter::cancelIdleFrames() {
    idleFrames_ = false;
}

void RecordingWriter::repeatLastFrame(host::HostTime at) {
    if (!lastFrame_) return;
    const auto elapsed = at - lastFrame_->received;
    if (elapsed < idleFrameInterval_) return;
    repeatLastFrameAt(lastFrame_->sample.presentationTime + elapsed, at);
}

void RecordingWriter::repeatLastFrameAt(host::HostTime presentation, host::HostTime at) {
    auto* writing = std::get_if<Writing>(&state_);
    if (!writing || writing->interruption || !lastFrame_) return;
    if (!lastFrame_->sample.video) {
        fail(CaptureError::writeFailed);
        return;
    }
    host::SampleBuffer copy = lastFrame_->sample;
    copy.presentationTime = presentation;
    if (append(copy, video_, OutputType::screen)) lastFrame_ = LastFrame{std::move(copy), at};
}

std::string RecordingWriter::writerErrorText() const {
    auto text = writer_->error();
    return text ? *text : "no error from the file writer";
}

void RecordingWriter::fail(CaptureError error) {
    captureLog.error("Write failed: " + writerErrorText());
    cancelIdleFrames();
    if (auto text = writer_->error()) cause_ = *text;
    state_ = Failed{error};
    started.resolve(std::unexpected(error));
}

void RecordingWriter::logIncomplete(CaptureError error) {
    captureLog.error("Recording " + file_.string() + " ended with " + std::string(caseName(error)) +
                     ": " + writerErrorText());
}

std::optional<CaptureError> RecordingWriter::failure() {
    auto self = shared_from_this();
    return queue.sync([self]() -> std::optional<CaptureError> {
        if (auto* f = std::get_if<Failed>(&self->state_)) return f->error;
        if (auto* w = std::get_if<Writing>(&self->state_)) return w->interruption;
        return std::nullopt;
    });
}

Loss RecordingWriter::lossSoFar() const {
    return Loss{loss_.pictures, loss_.sound + soundLost_.total()};
}

void RecordingWriter::logLoss() {
    const Loss lost = lossSoFar();
    if (lost == Loss{}) return;
    auto seconds = [](std::chrono::nanoseconds d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
        return std::string(text);
    };
    captureLog.error("Recording " + file_.string() + " could not save " + seconds(lost.pictures) +
                     " of pictures and " + seconds(lost.sound) + " of sound");
}

std::string RecordingWriter::cause() {
    auto self = shared_from_this();
    return queue.sync([self] { return self->cause_; });
}

Loss RecordingWriter::loss() {
    auto self = shared_from_this();
    return queue.sync([self] { return self->lossSoFar(); });
}

std::int64_t RecordingWriter::droppedCount(OutputType type) {
    auto self = shared_from_this();
    return queue.sync([self, type] {
        auto it = self->dropped_.find(type);
        return it == self->dropped_.end() ? std::int64_t{0} : it->second;
    });
}

CaptureResult RecordingWriter::finish(host::HostTime at) {
    auto self = shared_from_this();
    auto answer = std::make_shared<std::promise<CaptureResult>>();
    auto future = answer->get_future();
    queue.post([self, at, answer] {
        self->cancelIdleFrames();
        if (std::holds_alternative<Writing>(self->state_)) {
            // The file runs to the stop: what is held goes in, and the last picture stands until
            // the end even when a busy machine dropped the ones after it.
            const auto deadline = std::chrono::steady_clock::now() + finishWait;
            // No later picture can come, so the stop is placed on the pictures' timeline by the
            // least delay any picture had: a last picture handed over late, by a busy machine,
            // would otherwise end the file before the stop.
            if (self->flushSound(deadline) && self->lastFrame_ &&
                self->waitForInput(self->video_, deadline)) {
                const auto end = at - *self->leastDelay_;
                if (end - self->lastFrame_->sample.presentationTime >= self->frameInterval_)
                    self->repeatLastFrameAt(end, at);
            }
            for (auto& [type, held] : self->heldSound_) {
                self->loss_.sound += held.length;  // the file writer never took it
                for (const auto& sample : held.samples) {
                    self->holdBytes(type, -bytesOf(sample));
                    self->heldSoundBytes_ -= bytesOf(sample);
                }
                held = {};
            }
            if (self->picturesLostSince_ && at > *self->picturesLostSince_)
                self->loss_.pictures += at - *self->picturesLostSince_;
            self->picturesLostSince_.reset();
            self->logLoss();
        }
        auto count = [&](OutputType t) {
            auto it = self->dropped_.find(t);
            return it == self->dropped_.end() ? 0L : static_cast<long>(it->second);
        };
        char text[160];
        std::snprintf(text, sizeof text, "Dropped buffers: %ld screen, %ld audio, %ld microphone",
                      count(OutputType::screen), count(OutputType::audio),
                      count(OutputType::microphone));
        captureLog.info(text);
        State previous = std::exchange(self->state_, Finished{});
        if (auto* f = std::get_if<Failed>(&previous)) {
            self->logIncomplete(f->error);
            answer->set_value(std::unexpected(f->error));
            return;
        }
        auto* writing = std::get_if<Writing>(&previous);
        if (!writing) {
            answer->set_value(std::unexpected(CaptureError::captureFailed));
            return;
        }
        self->writer_->markAsFinished(self->video_);
        self->writer_->markAsFinished(self->systemAudio_);
        self->writer_->markAsFinished(self->microphone_);
        auto interruption = writing->interruption;
        // The session's end is not set: the file ends with its last sample.
        self->writer_->finishWriting([self, interruption, answer] {
            if (self->writer_->status() == host::AssetWriterStatus::completed) {
                if (!interruption) {
                    answer->set_value({});
                } else {
                    self->logIncomplete(*interruption);
                    answer->set_value(std::unexpected(*interruption));
                }
            } else {
                self->logIncomplete(CaptureError::writeFailed);
                if (auto text = self->writer_->error(); text && self->cause_.empty())
                    self->cause_ = *text;
                answer->set_value(std::unexpected(CaptureError::writeFailed));
            }
        });
    });
    return future.get();
}

}  // namespace QovmarkMac
