#include "QovmarkMac/capture_recorder.h"

#include <cmath>
#include <exception>
#include <system_error>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_naming.h"
#include "base/error.h"
#include "base/private_files.h"

namespace QovmarkMac {

namespace {
int evenPixels(double points, double scale) {
    double pixels = std::trunc(points * scale);
    if (!(pixels > 0) || pixels > 1e9) return 0;
    auto whole = static_cast<int>(pixels);
    return whole - whole % 2;
}
}  // namespace

host::StreamConfiguration streamConfiguration(const host::Display& display) {
    host::StreamConfiguration c;
    c.width = evenPixels(display.width, display.pointPixelScale);
    c.height = evenPixels(display.height, display.pointPixelScale);
    c.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
    c.capturesAudio = true;
    c.excludesCurrentProcessAudio = true;
    c.captureMicrophone = true;
    return c;
}

Recorder::Recorder(RecorderEnvironment environment) : environment_(std::move(environment)) {}

// A machine without a configured zone must still record; its names then carry UTC.
const date::time_zone* Recorder::localZone() const {
    try {
        return environment_.timeZone ? environment_.timeZone() : date::current_zone();
    } catch (const std::exception& e) {
        captureLog.error(std::string("Local time zone unknown, naming in UTC: ") + e.what());
        return nullptr;
    }
}

host::HostTime Recorder::hostNow() const {
    return environment_.writer.clock ? environment_.writer.clock->now() : host::hostClock().now();
}

namespace {
std::unexpected<StartFailure> refused(CaptureError error, std::string cause = {},
                                      int systemError = 0) {
    return std::unexpected(StartFailure{error, std::move(cause), systemError});
}
std::unexpected<StartFailure> refused(const host::HostError& error) {
    return refused(captureError(error), error.text);
}
}  // namespace

std::expected<host::Display, StartFailure> Recorder::mainDisplay() {
    auto displays = environment_.capture->shareableDisplays();
    if (!displays) {
        captureLog.error("Shareable content unavailable: " + displays.error().text);
        return refused(displays.error());
    }
    const auto mainID = environment_.capture->mainDisplayID();
    for (const auto& d : *displays)
        if (d.displayID == mainID) return d;
    return refused(CaptureError::noDisplay);
}

std::expected<StartedRecording, StartFailure> Recorder::start(
    const std::filesystem::path& outputDirectory, std::string_view title) {
    auto& capture = *environment_.capture;
    const qov::Instant now = environment_.now
                                 ? environment_.now()
                                 : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now());
    const std::string baseName = recordingBaseName(now, title, localZone());

    // Without any display there is nothing to ask permission for: that is the answer.
    QOV_TRY(display, mainDisplay());
    // The query may have opened the screen for the stream; a start that ends before the stream
    // is made hands it back rather than keeping it until the next start.
    bool streamMade = false;
    struct Abandon {
        host::CaptureHost& capture;
        const bool& streamMade;
        ~Abandon() {
            if (!streamMade) capture.startAbandoned();
        }
    } abandon{capture, streamMade};

    if (!capture.preflightScreenCaptureAccess()) return refused(CaptureError::noPermission);
    auto mic = capture.microphoneAuthorization();
    if (mic == host::MicrophoneAuthorization::restricted ||
        mic == host::MicrophoneAuthorization::denied)
        return refused(CaptureError::noPermission);

    // Recordings are their owner's alone: folders made here are 0700 whatever the umask.
    std::error_code ec;
    if (auto made = qov::private_files::create_folders(outputDirectory); !made) ec = made.error();
    if (ec || !std::filesystem::is_directory(outputDirectory)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        captureLog.error("Cannot create " + outputDirectory.string() + ": " + ec.message());
        return refused(CaptureError::writeFailed, ec.message(), ec.value());
    }

    const auto settings = streamConfiguration(display);
    const auto temporary = temporaryRecordingURL(outputDirectory);

    auto writer = RecordingWriter::create(temporary, settings.width, settings.height, 30, {},
                                          environment_.writer);
    if (!writer) {
        captureLog.error("Cannot create writer: " + writer.error().text);
        return refused(CaptureError::writeFailed, writer.error().text);
    }

    auto stream = capture.makeStream(display, settings, *writer);
    streamMade = stream.has_value();
    if (!stream) {
        captureLog.error("Capture did not start: " + stream.error().text);
        return refused(stream.error());
    }
    for (auto type :
         {host::OutputType::screen, host::OutputType::audio, host::OutputType::microphone}) {
        if (auto added = (*stream)->addStreamOutput(*writer, type); !added) {
            captureLog.error("Capture did not start: " + added.error().text);
            return refused(added.error());
        }
    }
    if (auto running = (*stream)->startCapture(); !running) {
        captureLog.error("Capture did not start: " + running.error().text);
        return refused(running.error());
    }

    auto first =
        (*writer)->started.wait(environment_.firstFrameTimeout, CaptureError::captureFailed);
    if (!first) {
        (void)(*stream)->stopCapture();
        auto cause = (*writer)->cause();
        if (cause.empty() && first.error() == CaptureError::captureFailed)
            cause = "no picture came from the screen within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       environment_.firstFrameTimeout)
                                       .count()) +
                    " s";
        (void)(*writer)->finish(hostNow());
        std::filesystem::remove(temporary, ec);
        return refused(first.error(), std::move(cause), (*writer)->systemError());
    }

    std::lock_guard lock(mutex_);
    RecordingID id{nextID_++};
    recordings_.emplace(
        id, Recording{std::move(*stream), *writer, temporary, outputDirectory, baseName});
    return StartedRecording{id, temporary};
}

std::optional<std::filesystem::path> Recorder::keepIncomplete(const Recording& recording) {
    // What is at the path now is someone else's, and keeps its name.
    if (!recording.writer->holdsItsFile()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(recording.temporaryURL, ec)))
        return std::nullopt;
    auto moved = moveRecording(recording.temporaryURL, recording.directory,
                               recording.baseName + " (incomplete)");
    return moved ? *moved : recording.temporaryURL;
}

StopOutcome Recorder::stop(RecordingID id) {
    Recording recording;
    {
        std::lock_guard lock(mutex_);
        auto it = recordings_.find(id);
        if (it == recordings_.end())
            return Failed{CaptureError::unknownRecording, std::nullopt, {}, {}};
        recording = std::move(it->second);
        recordings_.erase(it);
    }
    // The recording ends when it was asked to: a stream that takes a while to stop on a busy
    // machine must not stretch the last picture past the last sound.
    const auto end = hostNow();
    if (auto stopped = recording.stream->stopCapture(); !stopped)
        captureLog.error("Stop capture failed: " + stopped.error().text);

    auto finished = recording.writer->finish(end);
    const Loss lost = recording.writer->loss();
    if (!finished)
        return Failed{finished.error(), keepIncomplete(recording), lost, recording.writer->cause(),
                      recording.writer->systemError()};

    auto moved = moveRecording(recording.temporaryURL, recording.directory, recording.baseName);
    if (!moved) {
        captureLog.error("Cannot rename " + recording.temporaryURL.string() + ": " +
                         moved.error().message());
        return Failed{CaptureError::writeFailed, recording.temporaryURL, lost,
                      moved.error().message(), moved.error().value()};
    }
    return Saved{*moved, lost};
}

std::shared_ptr<RecordingWriter> Recorder::writerOf(RecordingID id) {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(id);
    return it == recordings_.end() ? nullptr : it->second.writer;
}

// The writer is asked outside the lock: it answers from its own queue.
std::optional<CaptureError> Recorder::failure(RecordingID id) {
    auto writer = writerOf(id);
    if (!writer) return CaptureError::unknownRecording;
    return writer->failure();
}

std::optional<Loss> Recorder::loss(RecordingID id) {
    auto writer = writerOf(id);
    if (!writer) return std::nullopt;
    return writer->loss();
}

}  // namespace QovmarkMac
