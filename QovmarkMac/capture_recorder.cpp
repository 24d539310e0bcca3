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

std::expected<host::Display, CaptureError> Recorder::mainDisplay() {
    auto displays = environment_.capture->shareableDisplays();
    if (!displays) {
        captureLog.error("Shareable content unavailable: " + displays.error().text);
        return std::unexpected(captureError(displays.error()));
    }
    const auto mainID = environment_.capture->mainDisplayID();
    for (const auto& d : *displays)
        if (d.displayID == mainID) return d;
    return std::unexpected(CaptureError::noDisplay);
}

std::expected<StartedRecording, CaptureError> Recorder::start(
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

    if (!capture.preflightScreenCaptureAccess()) return std::unexpected(CaptureError::noPermission);
    auto mic = capture.microphoneAuthorization();
    if (mic == host::MicrophoneAuthorization::restricted ||
        mic == host::MicrophoneAuthorization::denied)
        return std::unexpected(CaptureError::noPermission);

    // Recordings are their owner's alone: folders made here are 0700 whatever the umask.
    std::error_code ec;
    if (auto made = qov::private_files::create_folders(outputDirectory); !made) ec = made.error();
    if (ec || !std::filesystem::is_directory(outputDirectory)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        captureLog.error("Cannot create " + outputDirectory.string() + ": " + ec.message());
        return std::unexpected(CaptureError::writeFailed);
    }

    const auto settings = streamConfiguration(display);
    const auto temporary = temporaryRecordingURL(outputDirectory);

    auto writer = RecordingWriter::create(temporary, settings.width, settings.height, 30, {},
                                          environment_.writer);
    if (!writer) {
        captureLog.error("Cannot create writer: " + writer.error().text);
        return std::unexpected(CaptureError::writeFailed);
    }

    auto stream = capture.makeStream(display, settings, *writer);
    streamMade = stream.has_value();
    if (!stream) {
        captureLog.error("Capture did not start: " + stream.error().text);
        return std::unexpected(captureError(stream.error()));
    }
    for (auto type :
         {host::OutputType::screen, host::OutputType::audio, host::OutputType::microphone}) {
        if (auto added = (*stream)->addStreamOutput(*writer, type); !added) {
            captureLog.error("Capture did not start: " + added.error().text);
            return std::unexpected(captureError(added.error()));
        }
    }
    if (auto running = (*stream)->startCapture(); !running) {
        captureLog.error("Capture did not start: " + running.error().text);
        return std::unexpected(captureError(running.error()));
    }

    auto first =
        (*writer)->started.wait(environment_.firstFrameTimeout, CaptureError::captureFailed);
    if (!first) {
        (void)(*stream)->stopCapture();
        (void)(*writer)->finish(hostNow());
        std::filesystem::remove(temporary, ec);
        return std::unexpected(first.error());
    }

    std::lock_guard lock(mutex_);
    RecordingID id{nextID_++};
    recordings_.emplace(
        id, Recording{std::move(*stream), *writer, temporary, outputDirectory, baseName});
    return StartedRecording{id, temporary};
}

std::optional<std::filesystem::path> Recorder::keepIncomplete(const Recording& recording) {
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
        if (it == recordings_.end()) return Failed{CaptureError::unknownRecording, std::nullopt};
        recording = std::move(it->second);
        recordings_.erase(it);
    }
    if (auto stopped = recording.stream->stopCapture(); !stopped)
        captureLog.error("Stop capture failed: " + stopped.error().text);

    auto finished = recording.writer->finish(hostNow());
    if (!finished) return Failed{finished.error(), keepIncomplete(recording)};

    auto moved = moveRecording(recording.temporaryURL, recording.directory, recording.baseName);
    if (!moved) {
        captureLog.error("Cannot rename " + recording.temporaryURL.string() + ": " +
                         moved.error().message());
        return Failed{CaptureError::writeFailed, recording.temporaryURL};
    }
    return Saved{*moved};
}

std::optional<CaptureError> Recorder::failure(RecordingID id) {
    std::shared_ptr<RecordingWriter> writer;
    {
        std::lock_guard lock(mutex_);
        auto it = recordings_.find(id);
        if (it == recordings_.end()) return CaptureError::unknownRecording;
        writer = it->second.writer;
    }
    return writer->failure();
}

}  // namespace QovmarkMac
