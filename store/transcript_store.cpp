#include "store/transcript_store.h"

#include <algorithm>

#include "base/utf8.h"
#include "store/detail.h"
#include "store/store.h"

namespace qov {
namespace {

using namespace store_detail;

std::expected<void, StoreError> write_job(sqlite::Connection& db, const std::string& recording,
                                          const processing::Job& job) {
    QOV_TRY(st, prepare(db, "UPDATE jobs SET state = ?1 WHERE recording = ?2"));
    st.bind(1, json::write(processing::to_json(job))).bind(2, recording);
    return run(st);
}

std::expected<std::vector<std::pair<RecordingId, processing::Job>>, StoreError> all_jobs(
    sqlite::Connection& db) {
    QOV_TRY(st, prepare(db, "SELECT recording, state FROM jobs"));
    std::vector<std::pair<RecordingId, processing::Job>> out;
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(recording, get<std::string>(st, 0));
        QOV_TRY(state, get<std::string>(st, 1));
        QOV_TRY(id, transcript_store::parse_id(recording));
        QOV_TRY(job, transcript_store::parse_job(recording, state));
        out.emplace_back(id, std::move(job));
    }
    return out;
}

// True when the statement changed a row.
std::expected<bool, StoreError> changed(sqlite::Connection& db, sqlite::Statement& st) {
    QOV_CHECK(run(st));
    return db.changes() > 0;
}

}  // namespace

namespace transcript_store {

std::string queued_job_json() {
    return json::write(processing::to_json(processing::Job{processing::job::Queued{}}));
}

std::expected<void, StoreError> queue(sqlite::Connection& db, const std::string& recording) {
    QOV_TRY(transcribed, has_transcript(db, recording));
    if (transcribed) return {};
    QOV_TRY(st, prepare(db,
                        "INSERT INTO jobs (recording, state) "
                        "SELECT id, ?2 FROM recordings WHERE id = ?1 AND process = 'auto' "
                        "ON CONFLICT (recording) DO NOTHING"));
    st.bind(1, recording).bind(2, queued_job_json());
    return run(st);
}

std::expected<std::optional<processing::Job>, StoreError> load_job(sqlite::Connection& db,
                                                                   const RecordingId& recording) {
    const std::string key = recording.text();
    QOV_TRY(st, prepare(db, "SELECT state FROM jobs WHERE recording = ?1"));
    st.bind(1, key);
    QOV_TRY(row, step(st));
    if (!row) return std::optional<processing::Job>{};
    QOV_TRY(state, get<std::string>(st, 0));
    QOV_TRY(job, parse_job(key, state));
    return std::optional<processing::Job>(std::move(job));
}

std::expected<RecordingId, StoreError> parse_id(const std::string& text) {
    auto id = RecordingId::parse(text);
    if (!id) return std::unexpected(corrupt(text, id.error().display()));
    return *id;
}

std::expected<processing::Job, StoreError> parse_job(const std::string& recording,
                                                     const std::string& state) {
    auto job = read_json(state, "job", [](const json::Value& v, std::string_view r) {
        return processing::job_from_json(v, r);
    });
    if (!job) return std::unexpected(corrupt(recording, job.error().display()));
    return std::move(*job);
}

std::expected<bool, StoreError> has_transcript(sqlite::Connection& db,
                                               const std::string& recording) {
    QOV_TRY(st, prepare(db, "SELECT EXISTS(SELECT 1 FROM transcripts WHERE recording = ?1)"));
    st.bind(1, recording);
    return exists(st);
}

processing::Processing processing_of(const StoredRecording& recording,
                                     const std::optional<processing::Job>& job, bool transcribed) {
    namespace status = processing::status;
    namespace state = processing::job;
    if (transcribed) return status::Ready{};
    if (recording.process == ProcessingPreference::Skip) return status::Skipped{};
    if (!job) return status::NotProcessed{};
    if (std::holds_alternative<state::Queued>(*job)) return status::Queued{};
    if (const auto* r = std::get_if<state::Running>(&*job)) {
        if (r->stage == processing::Stage::Extracting) return status::Extracting{};
        return status::Transcribing{};
    }
    const auto& f = std::get<state::Failed>(*job);
    status::Failed out{f.at, std::nullopt, std::nullopt, f.attempts};
    if (const auto* retry = std::get_if<processing::failure::Retryable>(&f.failure))
        out.retry_at = retry->next_at;
    if (const auto* permanent = std::get_if<processing::failure::Permanent>(&f.failure)) {
        out.reason = permanent->reason;
        out.code = permanent->final;
    }
    return out;
}

std::expected<bool, StoreError> may_run(sqlite::Connection& db, const std::string& recording) {
    QOV_TRY(st,
            prepare(db,
                    "SELECT EXISTS(SELECT 1 FROM recordings WHERE id = ?1 AND process = 'auto') "
                    "AND NOT EXISTS(SELECT 1 FROM transcripts WHERE recording = ?1)"));
    st.bind(1, recording);
    return exists(st);
}

}  // namespace transcript_store

StoreResult<std::optional<Transcript>> Store::transcript(const RecordingId& recording) {
    const std::string key = recording.text();
    Transcript out{recording, {}, {}, {}};
    {
        QOV_TRY(st, prepare(db_, "SELECT language FROM transcripts WHERE recording = ?1"));
        st.bind(1, key);
        QOV_TRY(row, step(st));
        if (!row) return std::optional<Transcript>{};
        QOV_TRY(language, get<std::string>(st, 0));
        out.language = std::move(language);
    }
    {
        QOV_TRY(st, prepare(db_,
                            "SELECT channel, idx, name FROM speakers WHERE recording = ?1 ORDER BY "
                            "channel, idx"));
        st.bind(1, key);
        while (true) {
            QOV_TRY(row, step(st));
            if (!row) break;
            QOV_TRY(channel, get<std::uint8_t>(st, 0));
            QOV_TRY(index, get<std::uint8_t>(st, 1));
            QOV_TRY(name, get_optional<std::string>(st, 2));
            out.speakers.push_back(Speaker{SpeakerKey{channel, index}, std::move(name)});
        }
    }
    QOV_TRY(st, prepare(db_,
                        "SELECT idx, start_ms, end_ms, channel, speaker, text, words, edited "
                        "FROM segments WHERE recording = ?1 ORDER BY idx"));
    st.bind(1, key);
    while (true) {
        QOV_TRY(row, step(st));
        if (!row) break;
        QOV_TRY(index, get<std::uint32_t>(st, 0));
        QOV_TRY(start_ms, get<std::uint32_t>(st, 1));
        QOV_TRY(end_ms, get<std::uint32_t>(st, 2));
        QOV_TRY(channel, get<std::uint8_t>(st, 3));
        QOV_TRY(speaker, get<std::uint8_t>(st, 4));
        QOV_TRY(text, get<std::string>(st, 5));
        QOV_TRY(words_text, get<std::string>(st, 6));
        QOV_TRY(edited, get<std::int64_t>(st, 7));
        auto words = parse_word_times(words_text);
        if (!words) return std::unexpected(corrupt(key, words.error().display()));
        out.segments.push_back(Segment{index, start_ms, end_ms, SpeakerKey{channel, speaker},
                                       std::move(text), std::move(*words), edited != 0});
    }
    return std::optional<Transcript>(std::move(out));
}

StoreResult<void> Store::save_transcript(const Transcript& transcript) {
    const std::string key = transcript.recording.text();
    QOV_TRY(tx, begin(db_));
    {
        QOV_TRY(st, prepare(db_, "DELETE FROM jobs WHERE recording = ?1"));
        st.bind(1, key);
        QOV_CHECK(run(st));
    }
    QOV_TRY(transcribed, transcript_store::has_transcript(db_, key));
    if (transcribed) return commit(tx);
    {
        QOV_TRY(st, prepare(db_, "INSERT INTO transcripts (recording, language) VALUES (?1, ?2)"));
        st.bind(1, key).bind(2, transcript.language);
        QOV_CHECK(run(st));
    }
    for (const auto& speaker : transcript.speakers) {
        QOV_TRY(
            st,
            prepare(
                db_,
                "INSERT INTO speakers (recording, channel, idx, name) VALUES (?1, ?2, ?3, ?4)"));
        st.bind(1, key)
            .bind(2, speaker.key.channel)
            .bind(3, speaker.key.index)
            .bind(4, speaker.name);
        QOV_CHECK(run(st));
    }
    {
        QOV_TRY(st, prepare(db_,
                            "INSERT INTO segments (recording, idx, start_ms, end_ms, channel, "
                            "speaker, text, words, "
                            "edited) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        for (const auto& segment : transcript.segments) {
            json::Value words = json::Value::array();
            for (const auto& w : segment.words) words.push_back(to_json(w));
            st.reset();
            st.bind(1, key)
                .bind(2, segment.index)
                .bind(3, segment.start_ms)
                .bind(4, segment.end_ms)
                .bind(5, segment.speaker.channel)
                .bind(6, segment.speaker.index)
                .bind(7, segment.text)
                .bind(8, json::write(words))
                .bind(9, segment.edited ? 1 : 0);
            QOV_CHECK(run(st));
        }
    }
    return commit(tx);
}

StoreResult<void> Store::edit_segment(const RecordingId& recording, std::uint32_t index,
                                      const std::string& text) {
    QOV_TRY(tx, begin(db_));
    {
        QOV_TRY(
            st,
            prepare(db_,
                    "UPDATE segments SET text = ?1, edited = 1 WHERE recording = ?2 AND idx = ?3"));
        st.bind(1, text).bind(2, recording.text()).bind(3, index);
        QOV_TRY(done, changed(db_, st));
        if (!done) return std::unexpected(store_error::SegmentNotFound{recording, index});
    }
    return commit(tx);
}

StoreResult<void> Store::rename_speaker(const RecordingId& recording, SpeakerKey key,
                                        const std::optional<std::string>& name) {
    std::optional<std::string> stored;
    if (name) {
        const std::string_view t = utf8::trim(*name);
        if (!t.empty()) stored = std::string(t);
    }
    QOV_TRY(tx, begin(db_));
    {
        QOV_TRY(st, prepare(db_,
                            "UPDATE speakers SET name = ?1 WHERE recording = ?2 AND channel = ?3 "
                            "AND idx = ?4"));
        st.bind(1, stored).bind(2, recording.text()).bind(3, key.channel).bind(4, key.index);
        QOV_TRY(done, changed(db_, st));
        if (!done) return std::unexpected(store_error::SpeakerNotFound{recording, key});
    }
    return commit(tx);
}

StoreResult<processing::Processing> Store::processing(const StoredRecording& recording) {
    QOV_TRY(stored, transcript_store::load_job(db_, recording.id));
    QOV_TRY(transcribed, transcript_store::has_transcript(db_, recording.id.text()));
    return transcript_store::processing_of(recording, stored, transcribed);
}

StoreResult<std::optional<processing::Job>> Store::job(const RecordingId& recording) {
    return transcript_store::load_job(db_, recording);
}

StoreResult<std::vector<std::pair<RecordingId, processing::Job>>> Store::jobs() {
    return all_jobs(db_);
}

StoreResult<void> Store::enqueue(const RecordingId& recording) {
    const std::string key = recording.text();
    QOV_TRY(tx, begin(db_));
    {
        QOV_TRY(st, prepare(db_, "UPDATE recordings SET process = 'auto' WHERE id = ?1"));
        st.bind(1, key);
        QOV_TRY(done, changed(db_, st));
        if (!done) return std::unexpected(store_error::RecordingNotFound{recording});
    }
    QOV_TRY(stored, transcript_store::load_job(db_, recording));
    if (stored && std::holds_alternative<processing::job::Failed>(*stored)) {
        auto next = processing::advance(*stored, processing::event::Retry{},
                                        std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now()));
        if (!next) return std::unexpected(store_error::Job{next.error()});
        QOV_CHECK(write_job(db_, key, *next));
    }
    QOV_CHECK(transcript_store::queue(db_, key));
    return commit(tx);
}

StoreResult<bool> Store::skip_processing(const RecordingId& recording) {
    const std::string key = recording.text();
    QOV_TRY(tx, begin(db_));
    QOV_TRY(stored, transcript_store::load_job(db_, recording));
    if (stored) {
        const auto* running = std::get_if<processing::job::Running>(&*stored);
        if (running != nullptr && running->stage == processing::Stage::Transcribing) return false;
    }
    QOV_TRY(transcribed, transcript_store::has_transcript(db_, key));
    if (transcribed) return false;
    {
        QOV_TRY(st, prepare(db_, "DELETE FROM jobs WHERE recording = ?1"));
        st.bind(1, key);
        QOV_CHECK(run(st));
    }
    {
        QOV_TRY(st, prepare(db_, "UPDATE recordings SET process = 'skip' WHERE id = ?1"));
        st.bind(1, key);
        QOV_TRY(done, changed(db_, st));
        if (!done) return std::unexpected(store_error::RecordingNotFound{recording});
    }
    QOV_CHECK(commit(tx));
    return true;
}

StoreResult<std::optional<processing::Job>> Store::advance_job(const RecordingId& recording,
                                                               const processing::JobEvent& event,
                                                               Instant now) {
    const std::string key = recording.text();
    QOV_TRY(tx, begin(db_));
    QOV_TRY(stored, transcript_store::load_job(db_, recording));
    if (!stored) return std::optional<processing::Job>{};
    if (std::holds_alternative<processing::event::Start>(event)) {
        QOV_TRY(allowed, transcript_store::may_run(db_, key));
        if (!allowed) return std::optional<processing::Job>{};
    }
    auto next = processing::advance(*stored, event, now);
    if (!next) return std::unexpected(store_error::Job{next.error()});
    QOV_CHECK(write_job(db_, key, *next));
    QOV_CHECK(commit(tx));
    return std::optional<processing::Job>(std::move(*next));
}

StoreResult<void> Store::recover_jobs() {
    QOV_TRY(tx, begin(db_));
    QOV_TRY(all, all_jobs(db_));
    for (const auto& [id, job] : all) {
        if (const auto* r = std::get_if<processing::job::Running>(&job))
            QOV_CHECK(write_job(db_, id.text(), processing::job::Queued{r->attempts}));
    }
    return commit(tx);
}

}  // namespace qov
