#include "QovmarkMac/host/linux/screen_stream.h"

#include "QovmarkMac/host/capture_clock.h"
#include "QovmarkMac/host/linux/pulse_capture.h"
#include "base/error.h"

namespace QovmarkMac::host {
namespace {

// Sound held back until the first frame is handed over: 10 s of 10 ms blocks of both sources.
constexpr std::size_t kEarlySamples = 2000;

}  // namespace

ScreenStream::ScreenStream(std::string soundServer, StreamConfiguration configuration,
                           std::shared_ptr<StreamDelegate> delegate,
                           std::shared_ptr<ScreenCounts> counts)
    : soundServer_(std::move(soundServer)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      counts_(std::move(counts)) {}

ScreenStream::~ScreenStream() {
    if (sound_) sound_->stop();
}

std::expected<void, HostError> ScreenStream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                             OutputType type) {
    if (started_)
        return std::unexpected(HostError{HostError::Domain::captureStream, 0,
                                         "outputs are added before the capture starts"});
    outputs_[type] = std::move(output);
    return {};
}

std::expected<void, HostError> ScreenStream::startCapture() {
    if (configuration_.width <= 0 || configuration_.height <= 0)
        return std::unexpected(
            HostError{HostError::Domain::captureStream, 0, "The screen has no size"});
    frames_ = std::make_unique<ScreenFrames>(configuration_.width, configuration_.height);
    QOV_CHECK(openScreen());
    started_ = true;
    if (configuration_.capturesAudio || configuration_.captureMicrophone) {
        PulseCapture::Handlers handlers;
        handlers.deliver = [this](OutputType type, const SampleBuffer& s) { deliver(type, s); };
        handlers.failed = [this](const HostError& e) { fail(e); };
        QOV_TRY(sound, PulseCapture::start(
                           PulseCapture::Options{soundServer_, configuration_.capturesAudio,
                                                 configuration_.captureMicrophone,
                                                 configuration_.excludesCurrentProcessAudio},
                           std::move(handlers), hostClock()));
        sound_ = std::move(sound);
    }
    runScreen();
    return {};
}

std::expected<void, HostError> ScreenStream::stopCapture() {
    halt();
    return {};
}

void ScreenStream::halt() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    haltScreen();
    if (sound_) sound_->stop();
}

bool ScreenStream::ends(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return stopping_ || failed_.load(); });
}

bool ScreenStream::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_ || failed_.load();
}

std::shared_ptr<const VideoFrame> ScreenStream::convert(const ScreenPicture& picture,
                                                        std::optional<ScreenArea> changed) {
    return frames_->convert(picture, changed);
}

void ScreenStream::deliverFrame(std::shared_ptr<const VideoFrame> frame, HostTime at) {
    if (!frame) return;
    SampleBuffer sample;
    sample.presentationTime = at;
    sample.attachments.push_back(FrameInfo{kFrameStatusComplete});
    sample.video = std::move(frame);
    deliver(OutputType::screen, sample);
    counts_->framesGrabbed.fetch_add(1);
}

void ScreenStream::deliver(OutputType type, const SampleBuffer& sample) {
    if (failed_.load()) return;
    // The writer starts at its first frame and drops sound that comes before it, but a frame
    // is handed over only after its conversion: sound of the same moments waits for it.
    std::lock_guard lock(soundMutex_);
    if (type != OutputType::screen && !frameDelivered_) {
        if (early_.size() < kEarlySamples) early_.emplace_back(type, sample);
        return;
    }
    to(type, sample);
    if (type == OutputType::screen && !frameDelivered_) {
        frameDelivered_ = true;
        for (const auto& [t, s] : early_) to(t, s);
        early_.clear();
    }
}

void ScreenStream::to(OutputType type, const SampleBuffer& sample) {
    auto it = outputs_.find(type);
    if (it != outputs_.end()) it->second->streamDidOutput(sample, type);
}

void ScreenStream::fail(const HostError& error) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || failed_.exchange(true)) return;
    }
    wake_.notify_all();
    if (delegate_) delegate_->streamDidStop(error);
}

}  // namespace QovmarkMac::host
