#include "engine/capture_worker.h"

#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

namespace qov::sessions {

namespace {

constexpr std::string_view kCaptureTarget = "capture";

std::string unexpected_text(const std::exception& e) {
    return std::string("the capture failed unexpectedly: ") + e.what();
}

std::string title_of(const SessionOrigin& origin) {
    if (const auto* m = std::get_if<Meeting>(&origin.value)) return m->title;
    return std::get<Unscheduled>(origin.value).title;
}

Report begin(platform::Platform& platform, Captures& running, const SessionOrigin& origin,
             const std::filesystem::path& recordings) {
    const SessionId id = origin.id();
    try {
        auto started = platform.capture_start(recordings, title_of(origin));
        if (!started) return failed(id, started.error());
        auto path = started->path;
        running.insert_or_assign(id, std::move(*started));
        return Report{id, session_event::CaptureStarted{std::move(path)}};
    } catch (const std::exception& e) {
        // A session must never stay Starting because this thread met something it did not
        // expect; whether a capture runs is unknown, so it counts as not started.
        log::error(kCaptureTarget, "a capture start failed unexpectedly",
                   {log::text("error", e.what())});
        return failed(id, platform::CaptureError{unexpected_text(e), std::nullopt});
    }
}

// "12.345": milliseconds as seconds for the log.
std::string seconds_text(std::chrono::milliseconds ms) {
    const auto count = ms.count();
    std::string fraction = std::to_string(count % 1000);
    return std::to_string(count / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

// Time the machine could not keep is told in the log, whatever became of the capture.
void log_loss(const SessionId& id, const Loss& lost) {
    if (!lost.any()) return;
    log::warn(
        kCaptureTarget, "part of the recording could not be saved",
        {log::raw("id", diagnostic(id)), log::raw("picture_seconds", seconds_text(lost.picture)),
         log::raw("sound_seconds", seconds_text(lost.sound))});
}

// The ids of the captures that have ended by themselves.
std::vector<SessionId> ended(platform::Platform& platform, const Captures& running) {
    std::vector<SessionId> out;
    for (const auto& [id, handle] : running) {
        try {
            if (platform.capture_status(handle) != platform::kCaptureRunning) out.push_back(id);
        } catch (const std::exception& e) {
            log::error(kCaptureTarget, "a capture status failed unexpectedly",
                       {log::text("error", e.what())});
            out.push_back(id);
        }
    }
    return out;
}

// What each capture still running has lost so far, when that changed since it was last told.
std::vector<input::Losing> losing(platform::Platform& platform, const Captures& running,
                                  std::unordered_map<SessionId, Loss>& told) {
    std::vector<input::Losing> out;
    for (const auto& [id, handle] : running) {
        Loss lost;
        try {
            lost = platform.capture_loss(handle);
        } catch (const std::exception& e) {
            log::error(kCaptureTarget, "a capture loss failed unexpectedly",
                       {log::text("error", e.what())});
            continue;
        }
        Loss& last = told[id];  // none until told
        if (last == lost) continue;
        last = lost;
        out.push_back(input::Losing{id, lost});
    }
    std::erase_if(told, [&](const auto& entry) { return !running.contains(entry.first); });
    return out;
}

}  // namespace

Report failed(const SessionId& id, const platform::CaptureError& error) {
    return Report{
        id, session_event::CaptureFailed{error.display(), error.file, error.lost, error.cause}};
}

std::optional<Report> stop_capture(platform::Platform& platform, Captures& running,
                                   const SessionId& id) {
    auto entry = running.find(id);
    if (entry == running.end()) return std::nullopt;
    const platform::CaptureHandle handle = std::move(entry->second);
    running.erase(entry);
    try {
        auto saved = platform.capture_stop(handle);
        if (!saved) {
            log_loss(id, saved.error().lost);
            return failed(id, saved.error());
        }
        log_loss(id, saved->lost);
        return Report{id, session_event::CaptureFinished{std::move(saved->path), saved->lost}};
    } catch (const std::exception& e) {
        log::error(kCaptureTarget, "a capture stop failed unexpectedly",
                   {log::text("error", e.what())});
        // Whatever was written so far is kept with the failed session.
        std::error_code error;
        std::optional<std::filesystem::path> file;
        if (std::filesystem::exists(handle.path, error)) file = handle.path;
        return failed(id, platform::CaptureError{unexpected_text(e), std::move(file)});
    }
}

void capture_worker(std::shared_ptr<platform::Platform> platform, Receiver<Job> jobs,
                    Sender<Input> reports, std::filesystem::path recordings,
                    std::chrono::nanoseconds poll) {
    try {
        Captures running;
        std::unordered_map<SessionId, Loss> told;  // what each capture's loss was last told as
        auto next_poll = std::chrono::steady_clock::now() + poll;
        while (true) {
            // Polls keep their own rhythm, so a stream of jobs cannot hold them off.
            auto job = running.empty() ? jobs.recv() : jobs.recv_until(next_poll);
            std::vector<Report> out;
            std::vector<input::Losing> telling;
            if (!job) {
                if (job.error() == RecvError::Disconnected) return;
                for (const auto& id : ended(*platform, running)) {
                    if (auto report = stop_capture(*platform, running, id))
                        out.push_back(std::move(*report));
                }
                telling = losing(*platform, running, told);
                next_poll = std::chrono::steady_clock::now() + poll;
            } else if (auto* b = std::get_if<job::Begin>(&*job)) {
                const bool first = running.empty();
                out.push_back(begin(*platform, running, b->origin, recordings));
                if (first) next_poll = std::chrono::steady_clock::now() + poll;
            } else {
                const auto& e = std::get<job::End>(*job);
                if (auto report = stop_capture(*platform, running, e.id))
                    out.push_back(std::move(*report));
            }
            for (auto& report : out) {
                log::info(kCaptureTarget, "capture finished a job",
                          {log::raw("id", diagnostic(report.id)),
                           log::raw("event", diagnostic(report.event))});
                if (!reports.send(input::Captured{std::move(report)})) return;
            }
            for (auto& t : telling) {
                if (!reports.send(std::move(t))) return;
            }
        }
    } catch (const std::exception& e) {
        log::error(kCaptureTarget, "the capture worker stopped", {log::text("error", e.what())});
    } catch (...) {
        log::error(kCaptureTarget, "the capture worker stopped",
                   {log::text("error", "unknown failure")});
    }
}

}  // namespace qov::sessions
