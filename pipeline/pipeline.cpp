#include "pipeline/pipeline.h"

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "core/cloud.h"

namespace qov::pipeline {
namespace {

constexpr std::string_view kTarget = "qovmark::pipeline";

log::Field recording_field(const RecordingId& id) {
    return log::text("recording", id.text());
}

// The statuses under which no work may run (the rest are left to the jobs' retry times).
bool blocks_work(Cloud cloud) {
    switch (cloud) {
        case Cloud::NoticePending:
        case Cloud::SignedOut:
        case Cloud::SignInAgain:
        case Cloud::OtherDomain:
        case Cloud::Checking:
            return true;
        default:
            return false;
    }
}

}  // namespace

Pipeline::Pipeline(Setup setup, Store store, Sender<Input> inbox)
    : setup_(std::move(setup)), store_(std::move(store)), inbox_(std::move(inbox)) {
    if (!setup_.start_worker) setup_.start_worker = spawn;
    check_deadline_ = steady();
}

Instant Pipeline::utc() const {
    if (setup_.utc) return setup_.utc();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point Pipeline::steady() const {
    return setup_.steady ? setup_.steady() : std::chrono::steady_clock::now();
}

Pipeline::Applied Pipeline::apply(const RecordingId& recording, const processing::JobEvent& event) {
    auto job = store_.advance_job(recording, event, utc());
    if (job) {
        if (!*job) return Applied::Ignored;
        log::info(kTarget, "transcription job changed",
                  {recording_field(recording), log::raw("job", processing::diagnostic(**job))});
        changed(recording);
        return Applied::Applied;
    }
    if (job.error().is<store_error::Job>()) {
        log::warn(kTarget, "transcription job event ignored",
                  {recording_field(recording), log::error(job.error())});
        return Applied::Ignored;
    }
    log::warn(kTarget, "transcription job not saved",
              {recording_field(recording), log::error(job.error())});
    return Applied::NotSaved;
}

void Pipeline::settle(const RecordingId& recording, const processing::JobEvent& event) {
    if (apply(recording, event) == Applied::NotSaved) deferred_.emplace_back(recording, event);
}

void Pipeline::changed(const RecordingId& recording) {
    (void)setup_.app->emit("meeting-changed", json::Value(recording.text()));
    (void)setup_.app->emit("recordings-changed", json::Value(nullptr));
}

bool Pipeline::notice_acknowledged() {
    auto settings = store_.settings();
    return settings && settings->cloud_notice_acknowledged;
}

Cloud Pipeline::cloud_now(bool notice) {
    return cloud::cloud(notice, setup_.account.account(), setup_.account.work_account(),
                        service_state_);
}

void Pipeline::pass() {
    // 1. Jobs that were running when the program last stopped go back to the queue.
    if (!recovered_) {
        if (auto recovered = store_.recover_jobs()) {
            recovered_ = true;
        } else {
            log::warn(kTarget, "could not return interrupted transcriptions to the queue",
                      {log::error(recovered.error())});
        }
    }

    // 2. Events that a store error kept back go first, in their order.
    for (auto pending = std::exchange(deferred_, {}); auto& [recording, event] : pending)
        settle(recording, event);

    // 3 to 5. The cloud status.
    const Cloud cloud = cloud_now(notice_acknowledged());
    setup_.status.update([cloud](Status& status) { status.cloud = cloud; });

    // 6, 7. The gate and the work.
    if (blocks_work(cloud) || setup_.gate->capturing()) {
        setup_.gate->cancel();
    } else if (current_) {
        auto job = store_.job(current_->second);
        if (job && !*job) setup_.gate->cancel();  // skipped while its worker runs
    } else if (recovered_) {
        if (auto next = due()) start_next(next->first, std::move(next->second));
    }

    // 8. The account check, backing off while it fails.
    if (cloud == Cloud::Checking && steady() >= check_deadline_) {
        if (auto grant = setup_.account.grant()) {
            check_interval_ = kCheckInterval;
            if (service_state_ == Cloud::Checking) service_state_.reset();
        } else {
            log::warn(kTarget, "could not check the Google account for cloud features",
                      {log::error(grant.error())});
            check_interval_ = std::min(check_interval_ * 2, kLongestCheckInterval);
        }
        check_deadline_ = steady() + check_interval_;
    }
}

std::optional<std::pair<RecordingId, Pipeline::FileCheck>> Pipeline::due() {
    const Instant now = utc();
    auto recordings = store_.recordings();
    if (!recordings) {
        log::warn(kTarget, "could not read recordings", {log::error(recordings.error())});
        return std::nullopt;
    }
    auto jobs = store_.jobs();
    if (!jobs) {
        log::warn(kTarget, "could not read transcription jobs", {log::error(jobs.error())});
        return std::nullopt;
    }
    auto find = [](const std::vector<StoredRecording>& list,
                   const RecordingId& id) -> const StoredRecording* {
        for (const auto& r : list)
            if (r.id == id) return &r;
        return nullptr;
    };
    std::vector<cloud::Candidate> candidates;
    for (const auto& [id, job] : *jobs) {
        const StoredRecording* r = find(*recordings, id);
        if (!r || r->process == ProcessingPreference::Skip) continue;
        candidates.push_back(cloud::Candidate{job, id, r->started_at, r->ended_at});
    }
    auto chosen = cloud::next_due_job(candidates, now);
    if (!chosen) return std::nullopt;

    StoredRecording recording = *find(*recordings, *chosen);
    if (auto file = store_.recording_file(recording); file && !*file) {
        // The file may have moved within the folder: look for it and read the entry again.
        if (auto imported = store_.import_recordings(setup_.recordings_folder); !imported)
            log::warn(kTarget, "could not look for a moved recording",
                      {log::error(imported.error())});
        auto again = store_.recordings();
        if (!again) return std::nullopt;
        const StoredRecording* found = find(*again, *chosen);
        if (!found) return std::nullopt;
        recording = *found;
    }

    auto identity = store_.saved_identity(recording.id);
    auto file = store_.recording_file(recording);
    FileCheck check = std::unexpected(processing::StageError(
        processing::stage_error::Permanent{"the recording file is missing or was replaced"}));
    if (!identity) {
        check = std::unexpected(processing::stage_error::Transient{identity.error().display()});
    } else if (!file) {
        check = std::unexpected(processing::stage_error::Transient{file.error().display()});
    } else if (*identity && *file) {
        check = VerifiedFile{**file, **identity};
    }
    return std::pair{recording.id, std::move(check)};
}

void Pipeline::start_next(const RecordingId& recording, FileCheck check) {
    auto claim = setup_.gate->claim();
    if (!claim) return;
    if (apply(recording, processing::event::Start{}) != Applied::Applied) return;  // releases
    if (!check) {
        claim->release();
        settle(recording, processing::event::Failed{std::move(check.error())});
        return;
    }
    Work work{inbox_,        std::move(*check), setup_.audio_folder,         setup_.account,
              claim->work(), recording,         setup_.account.generation(), setup_.platform,
              setup_.service};
    current_.emplace(std::move(*claim), recording);
    setup_.start_worker(std::move(work));
}

void Pipeline::may_upload(input::MayUpload& ask) {
    const Cloud cloud = cloud_now(notice_acknowledged());
    bool yes = false;
    if (!blocks_work(cloud) && !setup_.gate->capturing() && current_ &&
        current_->second == ask.recording && setup_.gate->may_upload(current_->first.work())) {
        yes = apply(ask.recording, processing::event::Extracted{}) == Applied::Applied;
    }
    try {
        ask.reply.set_value(yes);
    } catch (const std::future_error&) {
    }
}

void Pipeline::discard(const RecordingId& recording) {
    log::warn(kTarget, "result discarded: the job was stopped or the account changed",
              {recording_field(recording)});
    settle(recording, processing::event::Interrupted{});
}

void Pipeline::finished(Outcome outcome) {
    const RecordingId recording = outcome.recording;
    if (!current_ || current_->second != recording) {
        discard(recording);
    } else {
        auto claim = std::move(current_->first);
        current_.reset();
        const bool cancelled = claim.cancelled();
        claim.release();
        if (cancelled || setup_.account.generation() != outcome.generation) {
            discard(recording);
        } else if (auto* result = std::get_if<JobResult>(&outcome.result)) {
            if (result->service ||
                !std::holds_alternative<processing::event::Interrupted>(result->event))
                service_state_ = result->service;
            settle(recording, result->event);
        } else {
            auto& transcript = std::get<Transcript>(outcome.result);
            service_state_.reset();
            if (auto saved = store_.save_transcript(transcript)) {
                log::info(kTarget, "transcript saved",
                          {recording_field(recording),
                           log::raw("lines", std::to_string(transcript.segments.size()))});
                changed(recording);
            } else {
                log::warn(kTarget, "could not save the transcript",
                          {recording_field(recording), log::error(saved.error())});
                settle(recording, processing::event::Failed{
                                      processing::stage_error::Transient{saved.error().display()}});
            }
        }
    }
    // Neither job nor transcript: the recording's derived files have no use left.
    auto job = store_.job(recording);
    if (!job || *job) return;
    auto transcript = store_.transcript(recording);
    if (transcript && !*transcript) remove_derived(setup_.audio_folder, recording);
}

void Pipeline::handle(Input input) {
    std::visit(Overloaded{
                   [](input::Wake&) {},
                   [this](input::MayUpload& ask) { may_upload(ask); },
                   [this](input::Finished& done) { finished(std::move(done.outcome)); },
               },
               input);
}

void Pipeline::run(Receiver<Input>& inbox) {
    for (;;) {
        pass();
        const auto now = std::chrono::steady_clock::now();
        auto message = now < std::chrono::steady_clock::time_point::max() - kWait
                           ? inbox.recv_until(now + kWait)
                           : inbox.recv();
        if (!message) {
            if (message.error() == RecvError::Disconnected) return;
            continue;
        }
        handle(std::move(*message));
    }
}

bool start(Setup setup, Store store) {
    auto [sender, receiver] = channel<Input>();
    if (!register_inbox(sender)) return false;
    auto pipeline = std::make_unique<Pipeline>(std::move(setup), std::move(store), sender);
    // Without it nothing will transcribe; the registered inbox just collects wake-ups.
    (void)start_detached(
        "qov-pipeline", [pipeline = std::move(pipeline), receiver = std::move(receiver)]() mutable {
            pipeline->run(receiver);
        });
    return true;
}

}  // namespace qov::pipeline
