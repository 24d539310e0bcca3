// The recording and meeting commands: the recordings list, a meeting page, transcript edits,
// starting and skipping processing, revealing a file and the one-time cloud notice.
#include <filesystem>
#include <system_error>
#include <variant>

#include "app/handlers.h"
#include "app/recordings_view.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "pipeline/inbox.h"

namespace qov::commands {
namespace {

constexpr std::string_view kTarget = "qovmark::commands";

// The store and the recording the "id" argument names.
struct Found {
    Store store;
    StoredRecording recording;
};

std::expected<Found, Refusal> open_and_find(const Context& context, const std::string& id) {
    QOV_TRY_AS(store, Store::open(context.paths.database), display);
    QOV_TRY(recording, meeting_page::find(store, id));
    return Found{std::move(store), std::move(recording)};
}

// The same for a command whose only argument is the id.
std::expected<Found, Refusal> recording_named(const Context& context, const Args& args) {
    QOV_TRY(id, args.plain<std::string>("id"));
    return open_and_find(context, id);
}

RecordingView recording_row(const Context& context, ListedRecording listed) {
    StoredRecording& r = listed.recording;
    RecordingView row{r.id.text(),
                      std::move(r.title),
                      r.platform,
                      r.started_at,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      recording_status::Saved{},
                      std::move(listed.processing)};
    if (listed.file) {
        const DiskFile& disk = *listed.file;
        row.lost = std::visit([](const auto& s) { return s.lost; }, r.state);
        row.path = utf8::lossy(disk.path.native());
        row.bytes = disk.size;
        row.duration_seconds = context.durations->seconds(disk, *context.platform);
        if (const auto* incomplete = std::get_if<recording_state::Incomplete>(&r.state))
            row.status = recording_status::Incomplete{incomplete->reason, incomplete->cause};
    } else {
        row.status = recording_status::Failed{std::string(meeting_page::kMissingFile)};
    }
    return row;
}

// The row of a session that failed before it had a file; none once its origin is gone.
std::optional<RecordingView> failed_session_row(const StoredSession& session) {
    const auto* failed = std::get_if<session_state::Failed>(&session.state);
    if (failed == nullptr || failed->file || !session.origin) return std::nullopt;
    auto rows = recordings::recordings({session}, {});
    if (rows.empty()) return std::nullopt;
    auto& listed = rows.front();
    return RecordingView{"failed:" + json::write(qov::to_json(session.origin->id())),
                         std::move(listed.title),
                         listed.platform,
                         listed.started_at,
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         std::move(listed.status),
                         std::nullopt};
}

// A stored row that cannot be read, listed on its own so that it is seen and hides nothing:
// failed, with the row's name and what is wrong with it, at the start of time (the list's end).
RecordingView unreadable_row(const store_error::CorruptRow& row) {
    return RecordingView{"unreadable:" + row.event_id,
                         "Unreadable catalogue entry",
                         std::nullopt,
                         Instant{},
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         recording_status::Failed{row.display()},
                         std::nullopt};
}

}  // namespace

Reply acknowledge_cloud_notice(const Context& context, const Args&) {
    return change_settings(
        context, [](Settings& s) { s.cloud_notice_acknowledged = true; },
        [&](Store&, const Settings&) -> Reply {
            pipeline::wake();
            return json::Value(nullptr);
        });
}

Reply transcribe(const Context& context, const Args& args) {
    QOV_TRY(found, recording_named(context, args));
    QOV_CHECK_AS(found.store.enqueue(found.recording.id), display);
    emit_meeting_changed(context, found.recording.id);
    emit_recordings_changed(context);
    pipeline::wake();
    return json::Value(nullptr);
}

Reply skip_processing(const Context& context, const Args& args) {
    QOV_TRY(found, recording_named(context, args));
    QOV_TRY_AS(skipped, found.store.skip_processing(found.recording.id), display);
    if (skipped) pipeline::remove_derived(context.paths.audio_dir, found.recording.id);
    pipeline::wake();
    emit_meeting_changed(context, found.recording.id);
    emit_recordings_changed(context);
    return json::Value(skipped);
}

Reply rename_speaker(const Context& context, const Args& args) {
    QOV_TRY(id, args.plain<std::string>("id"));
    QOV_TRY(speaker, args.record<SpeakerKey>("speaker", "SpeakerKey", speaker_key_from_json));
    QOV_TRY(name, args.optional_text("name"));
    QOV_TRY(found, open_and_find(context, id));
    QOV_CHECK_AS(found.store.rename_speaker(found.recording.id, speaker, name), display);
    emit_meeting_changed(context, found.recording.id);
    return json::Value(nullptr);
}

Reply edit_segment(const Context& context, const Args& args) {
    QOV_TRY(id, args.plain<std::string>("id"));
    QOV_TRY(index, args.plain<std::uint32_t>("index"));
    QOV_TRY(text, args.plain<std::string>("text"));
    const std::string line(utf8::trim(text));
    if (line.empty()) return std::unexpected(std::string("a line cannot be empty"));
    QOV_TRY(found, open_and_find(context, id));
    QOV_CHECK_AS(found.store.edit_segment(found.recording.id, index, line), display);
    emit_meeting_changed(context, found.recording.id);
    return json::Value(nullptr);
}

Reply meeting(const Context& context, const Args& args) {
    QOV_TRY(found, recording_named(context, args));
    QOV_TRY(page, meeting_page::page(found.store, context.media_folders(), context.media_origin,
                                     found.recording));
    // The file's own length: a crash leftover's end was stored only when it was recovered.
    if (page.file)
        page.duration_seconds = context.durations->seconds(*page.file, *context.platform);
    return meeting_page::to_json(page);
}

Reply reveal(const Context& context, const Args& args) {
    QOV_TRY(path, args.plain<std::string>("path"));
    std::error_code ec;
    const auto wanted = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    QOV_TRY_AS(store, Store::open(context.paths.database), display);
    QOV_TRY_AS(recordings, store.recordings(), display);
    for (const auto& recording : recordings) {
        auto file = store.recording_file(recording);
        if (!file || !*file) continue;
        const auto resolved = std::filesystem::canonical((*file)->path, ec);
        if (ec || resolved != wanted) continue;
        if (auto shown = context.platform->reveal(wanted); !shown) {
            log::warn(kTarget, "could not show a recording's file",
                      {log::text("recording", recording.id.text()), log::error(shown.error())});
            return std::unexpected(display(shown.error()));
        }
        return json::Value(nullptr);
    }
    return std::unexpected(not_a_recording());
}

Reply recordings(const Context& context, const Args&) {
    QOV_TRY_AS(store, Store::open(context.paths.database), display);
    QOV_TRY_AS(imported, store.import_recordings(context.paths.recordings_dir), display);
    Unreadable unreadable;
    QOV_TRY_AS(listed, store.recording_listing(std::move(imported), &unreadable), display);
    const TimeRange today = TimeRange::day_of(context.clock->utc(), context.clock->zone());
    QOV_TRY_AS(meetings, store.meetings_with_sessions(today), display);
    const Permissions permissions = context.platform->permissions();

    RecordingsView view;
    view.recordings.reserve(listed.size());
    for (auto& recording : listed)
        view.recordings.push_back(recording_row(context, std::move(recording)));
    QOV_TRY_AS(sessions, store.sessions(&unreadable), display);
    for (const auto& session : sessions) {
        if (auto row = failed_session_row(session)) view.recordings.push_back(std::move(*row));
    }
    for (const auto& row : unreadable) view.recordings.push_back(unreadable_row(row));
    sort_rows(view.recordings);
    for (auto& upcoming : recordings::upcoming(meetings, permissions, context.clock->utc()))
        view.upcoming.push_back(UpcomingView{meeting_view(upcoming.meeting), upcoming.plan});
    return to_json(std::move(view));
}

}  // namespace qov::commands
