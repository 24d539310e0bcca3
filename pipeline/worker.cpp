#include "pipeline/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>

#include "base/fd.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "core/cloud.h"
#include "google/oauth.h"
#include "net/http.h"
#include "net/reason_phrase.h"
#include "store/recording_store.h"

namespace qov::pipeline {
namespace {

constexpr std::string_view kWorkerTarget = "qovmark::pipeline";

using processing::StageError;
namespace se = processing::stage_error;
namespace ev = processing::event;

JobResult failed(StageError error, std::optional<Cloud> service = std::nullopt) {
    return JobResult{ev::Failed{std::move(error)}, service};
}
JobResult transient(std::string text) {
    return failed(se::Transient{std::move(text)});
}
// A failure the recording itself decides, named where it is found.
JobResult permanent(processing::Final final, std::string text) {
    return failed(se::Permanent{std::move(text), final});
}
JobResult permanent(processing::Final final) {
    return permanent(final, std::string(processing::reason_of(final)));
}
JobResult interrupted(std::optional<Cloud> service = std::nullopt) {
    return JobResult{ev::Interrupted{}, service};
}

std::string status_text(std::uint16_t status) {
    std::string text = std::to_string(status);
    if (auto phrase = http::reason_phrase(status); !phrase.empty())
        text += " " + std::string(phrase);
    return text;
}

// Visible ASCII and tabs only, as a header value is to be trusted.
bool plain_header(std::string_view value) {
    for (char c : value)
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    return true;
}

struct Credential {
    std::string id_token;
    std::string access_token;
};

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

template <class T>
using Step = std::expected<T, JobResult>;

class Runner {
  public:
    explicit Runner(Work& work)
        : w_(work), files_(derived_files(work.audio_folder, work.recording)) {}

    std::variant<JobResult, Transcript> run() {
        auto outcome = steps();
        if (!outcome) return std::move(outcome.error());
        return std::move(*outcome);
    }

  private:
    Step<Transcript> steps() {
        // 1. Duration.
        auto duration = w_.platform->recording_duration(w_.file.file.path);
        if (!duration) return std::unexpected(permanent(processing::Final::Unreadable));
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
        if (whole < 30) return std::unexpected(permanent(processing::Final::TooShort));
        const auto seconds = static_cast<std::uint64_t>(whole);

        // 2, 3. Credential and budget.
        QOV_TRY(credential, this->credential());
        QOV_CHECK(budget(credential, seconds));

        // 4 to 8. The derived audio, from the file the pipeline verified.
        QOV_CHECK(same_file());
        if (auto made = private_files::create_folders(w_.audio_folder); !made)
            return std::unexpected(transient(made.error().message()));
        auto encoded = w_.platform->extract_audio(w_.file.file.path, files_.pending, files_.upload,
                                                  w_.work.flag());
        if (!encoded) return std::unexpected(extraction_failed(encoded.error()));
        QOV_CHECK(same_file());
        if (auto moved = private_files::replace(files_.pending, files_.playback); !moved)
            return std::unexpected(transient(moved.error().message()));

        // 9. Permission.
        if (!may_upload()) return std::unexpected(interrupted());

        // 10, 11. The upload file and its limits.
        const Fd fd(::open(files_.upload.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(transient(errno_text(errno)));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(transient(errno_text(errno)));
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (auto refusal = cloud::upload_refusal(size, encoded->seconds))
            return std::unexpected(failed(std::move(*refusal)));

        // 12 to 15. A fresh credential, the upload and its answer.
        QOV_TRY(fresh, this->credential());
        return upload(fresh, fd.get(), size, encoded->seconds);
    }

    Step<Credential> credential() {
        auto grant = w_.account.grant();
        if (!grant) {
            const bool gone = grant.error().is<auth_error::SignedOut>() ||
                              grant.error().is<auth_error::Revoked>();
            return std::unexpected(
                interrupted(gone ? std::nullopt : std::optional(Cloud::Checking)));
        }
        const auto& domain = w_.service->organisation_domain;
        if (!grant->id_token || !grant->id_token->hd || domain.empty() ||
            *grant->id_token->hd != domain)
            return std::unexpected(interrupted());
        return Credential{grant->id_token->raw, grant->access_token};
    }

    Step<void> budget(const Credential& credential, std::uint64_t seconds) {
        QOV_TRY(base, service_base());
        http::Client client({w_.service->connect_timeout, w_.service->budget_timeout});
        auto response =
            client.get_bearer(base + "/v1/me", credential.id_token, w_.service->budget_answer_cap);
        if (!response) return std::unexpected(no_answer(response.error()));
        QOV_CHECK(answered(credential, *response));
        auto budget = cloud::parse_budget(response->body);
        if (!budget) return {};  // not the expected answer: go on unchecked
        if (budget->daily_limit && budget->today >= *budget->daily_limit)
            return std::unexpected(
                failed(cloud::upload_error(402, std::nullopt), Cloud::DailyLimit));
        const std::uint64_t cost = budget_cost(seconds);
        if (budget->spent > budget->cap || cost > budget->cap - budget->spent)
            return std::unexpected(
                failed(cloud::upload_error(402, std::nullopt), Cloud::LimitReached));
        return {};
    }

    Step<Transcript> upload(const Credential& credential, int fd, std::uint64_t size,
                            std::uint64_t seconds) {
        QOV_TRY(base, service_base());
        http::Client client({w_.service->connect_timeout, w_.service->upload_limit(size)});
        http::Request request;
        request.method = "POST";
        request.url = base + "/v1/transcribe";
        request.headers = {http::bearer(credential.id_token),
                           {"Content-Type", "audio/ogg"},
                           {"X-Audio-Duration-Seconds", std::to_string(seconds)}};
        request.max_body = w_.service->transcript_answer_cap;
        // The body is read from the file as it goes; a cancelled work ends it at the next read.
        request.stream = http::StreamedBody{
            size, [this, fd](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
                if (w_.work.cancelled()) return std::unexpected(std::string("a call started"));
                for (;;) {
                    ssize_t n = ::read(fd, buffer.data(), buffer.size());
                    if (n >= 0) return static_cast<std::size_t>(n);
                    if (errno != EINTR) return std::unexpected(errno_text(errno));
                }
            }};
        auto response = client.send(request);
        if (!response) {
            if (response.error().timed_out && !w_.work.cancelled())
                return std::unexpected(transient(response.error().text));
            return std::unexpected(no_answer(response.error()));
        }
        QOV_CHECK(answered(credential, *response));
        auto transcript = transcript::parse_deepgram(w_.recording, response->body);
        if (!transcript) return std::unexpected(transient(display(transcript.error())));
        return std::move(*transcript);
    }

    // A build without the service's address behaves as if the service never answered.
    Step<std::string> service_base() {
        if (w_.service->base) return *w_.service->base;
        return std::unexpected(
            no_answer(http::HttpError{"no transcription service is configured in this build"}));
    }

    // A request without an answer, or whose answer could not be read.
    JobResult no_answer(const http::HttpError& error) {
        if (w_.work.cancelled()) return interrupted();
        // An answer past its cap is the service's fault, not the network's: counted as an
        // attempt, so it is not retried forever.
        if (error.answer_too_long) return transient(error.text);
        log::warn(kWorkerTarget, "no answer from the server",
                  {log::text("recording", w_.recording.text()), log::error(error)});
        return failed(se::Offline{}, Cloud::Offline);
    }

    Step<void> answered(const Credential& credential, const http::Response& response) {
        if (response.status >= 200 && response.status <= 299) return {};
        log::warn(kWorkerTarget, "the server refused the request",
                  {log::text("recording", w_.recording.text()),
                   log::raw("status", status_text(response.status))});
        if (response.status == 401) {
            w_.account.reject(credential.access_token);
            return std::unexpected(interrupted(Cloud::Checking));
        }
        std::optional<std::string> retry_after = response.header("retry-after");
        if (retry_after && !plain_header(*retry_after)) retry_after.reset();
        StageError error = cloud::upload_error(response.status, retry_after);
        std::optional<Cloud> service = cloud::limit_answer(response.status, response.body);
        if (!service && response.status == 503) service = Cloud::ServiceOff;
        return std::unexpected(failed(std::move(error), service));
    }

    Step<void> same_file() {
        const auto& path = w_.file.file.path;
        auto identity = recording_store::file_identity(path);
        if (!identity) return std::unexpected(transient(identity.error().display()));
        if (!*identity) return std::unexpected(interrupted());
        auto metadata = recordings::metadata(path);
        if (!metadata) return std::unexpected(transient(metadata.error().display()));
        if (**identity != w_.file.identity || metadata->size != w_.file.file.size ||
            metadata->modified != w_.file.file.modified)
            return std::unexpected(interrupted());
        return {};
    }

    JobResult extraction_failed(const ExtractError& error) {
        return std::visit(
            Overloaded{
                [](const extract_error::Cancelled&) { return interrupted(); },
                [](const extract_error::NoAudio&) { return permanent(processing::Final::NoAudio); },
                [](const extract_error::Unreadable&) {
                    return permanent(processing::Final::Unreadable);
                },
                [](const extract_error::TooLong& e) {
                    return permanent(processing::Final::TooLong, e.display());
                },
                [](const auto& e) { return transient(e.display()); },
            },
            error);
    }

    bool may_upload() {
        std::promise<bool> reply;
        auto answer = reply.get_future();
        // A send that fails drops the promise unanswered, which reads as no.
        (void)w_.inbox.send(input::MayUpload{w_.recording, std::move(reply)});
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

    Work& w_;
    DerivedFiles files_;
};

Outcome outcome_of(const Work& work, std::variant<JobResult, Transcript> result) {
    return Outcome{work.recording, work.generation, std::move(result)};
}

}  // namespace

std::uint64_t budget_cost(std::uint64_t seconds) {
    // 130 cents a 100 minutes; the seconds of a recording are far below any overflow.
    const std::uint64_t scaled = seconds * 130;
    return std::max<std::uint64_t>(1, scaled / 6000 + (scaled % 6000 != 0 ? 1 : 0));
}

std::variant<JobResult, Transcript> transcribe(Work& work) {
    return Runner(work).run();
}

void run(Work work) {
    std::variant<JobResult, Transcript> result = transient("the transcription worker failed");
    try {
        result = transcribe(work);
    } catch (const std::exception& e) {
        result = transient(std::string("the transcription worker failed: ") + e.what());
    } catch (...) {
    }
    // Neither the upload file nor a playback copy that never passed the file checks outlives
    // the run; every attempt makes them anew.
    const DerivedFiles files = derived_files(work.audio_folder, work.recording);
    std::error_code ignored;
    std::filesystem::remove(files.upload, ignored);
    std::filesystem::remove(files.pending, ignored);
    (void)work.inbox.send(input::Finished{outcome_of(work, std::move(result))});
}

void spawn(Work work) {
    // The thread gets its own copy, so the report below still has everything when none starts.
    auto started = start_detached("qov-transcribe", [work]() mutable { run(std::move(work)); });
    if (!started)
        (void)work.inbox.send(input::Finished{
            outcome_of(work, transient("the transcription worker could not start: " +
                                       started.error().code.message()))});
}

}  // namespace qov::pipeline
