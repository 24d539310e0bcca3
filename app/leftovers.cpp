#include "app/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "QovmarkMac/capture_naming.h"
#include "QovmarkMac/media_host.h"
#include "base/fd.h"
#include "base/log.h"
#include "core/scheduler.h"
#include "store/recordings.h"

namespace qov::leftovers {

namespace {

constexpr std::string_view kTarget = "leftovers";
namespace st = session_state;

// The file a stored state names, if any.
std::optional<std::filesystem::path> named(const SessionState& state) {
    if (const auto* r = std::get_if<st::Recording>(&state)) return r->path;
    if (const auto* f = std::get_if<st::Finalizing>(&state)) return f->path;
    if (const auto* s = std::get_if<st::Saved>(&state)) return s->path;
    if (const auto* f = std::get_if<st::Failed>(&state)) return f->file;
    return std::nullopt;
}

// Also when the stored path spells the folder another way.
bool names(const SessionState& state, const std::filesystem::path& file) {
    const auto path = named(state);
    if (!path) return false;
    if (*path == file) return true;
    std::error_code ec;
    return path->filename() == file.filename() && std::filesystem::equivalent(*path, file, ec);
}

bool starting(const SessionState& state) {
    return std::holds_alternative<st::Starting>(state) ||
           std::holds_alternative<st::LeftWhileStarting>(state);
}

std::string name_of(const std::filesystem::path& file) {
    return file.filename().native();
}

// Where another program cannot say whether it still writes a file, one changed this recently
// may still be written.
constexpr std::chrono::seconds kSettling{30};

// The size of a temporary that may be taken, or why it is left where it is: a link may lead out
// of the folder or to another name's file, anything but a regular file is no recording, and a
// file that another writer holds open is still being made.
std::expected<std::uint64_t, std::string> adoptable(const std::filesystem::path& file,
                                                    Instant now) {
    // Non-blocking, so that a FIFO answers at once.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected("it is a symbolic link");
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected("it is not a regular file");
    if (st.st_nlink != 1) return std::unexpected("it has other names (hard links)");
    // A read lease is granted only while nobody has the file open for writing.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN || errno == EBUSY) {
        return std::unexpected("another program has it open for writing");
    } else {
        const auto changed = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
        if (now - changed < kSettling) return std::unexpected("it changed moments ago");
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// What a leftover holds: the seconds of its pictures and of its shorter sound track.
struct Kept {
    double pictures = 0;
    double sound = 0;
};

std::optional<Kept> kept_in(const std::filesystem::path& file) {
    auto asset = QovmarkMac::assetHost().openAsset(file);
    if (!asset) return std::nullopt;
    Kept kept;
    // The video track is the first one the recorder adds.
    if (auto video = (*asset)->loadTimeRange(QovmarkMac::host::AssetTrack{1, 0});
        video && video->valid())
        kept.pictures = video->duration.seconds();
    auto sound = (*asset)->loadAudioTracks();
    if (!sound || sound->empty()) return kept;
    double least = std::numeric_limits<double>::max();
    for (const auto& track : *sound) {
        auto range = (*asset)->loadTimeRange(track);
        least = std::min(least, range && range->valid() ? range->duration.seconds() : 0.0);
    }
    kept.sound = least;
    return kept;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string title_of(const std::optional<SessionOrigin>& origin) {
    if (!origin) return "Recording";
    if (const auto* m = std::get_if<Meeting>(&origin->value)) return m->title;
    return std::get<Unscheduled>(origin->value).title;
}

// A capture the last run left unfinished, in its temporary file: the file gets the visible name
// of an incomplete recording, and the session fails with it, saying what the file kept and, by its
// last write (the writer's last fragment, at most a second before the end), what was lost.
// `started` is none when the session's start never reached the store.
void settle(Store& store, const StoredEntry& entry, const std::filesystem::path& file,
            std::optional<Instant> started, Instant now, const date::time_zone* zone) {
    auto info = recordings::metadata(file);
    const Instant written = info ? info->modified : now;
    const auto kept = kept_in(file);
    std::string reason(scheduler::kQuitBeforeSaved);
    Loss lost{};
    if (kept) {
        const double longest = std::max(kept->pictures, kept->sound);
        if (!started)
            started = written - std::chrono::duration_cast<Instant::duration>(
                                    std::chrono::duration<double>(longest));
        const double span =
            std::max(longest, std::chrono::duration<double>(written - *started).count());
        reason += "; it kept " + seconds_text(kept->sound) + " of sound and " +
                  seconds_text(kept->pictures) + " of pictures of " + seconds_text(span);
        lost = loss_from_seconds(span - kept->pictures, span - kept->sound);
    }
    const std::string base = QovmarkMac::recordingBaseName(started.value_or(written),
                                                           title_of(entry.session.origin), zone) +
                             " (incomplete)";
    std::filesystem::path kept_file = file;
    if (auto moved = QovmarkMac::moveRecording(file, file.parent_path(), base)) {
        kept_file = *moved;
    } else {
        log::warn(kTarget, "could not give a left recording its visible name",
                  {log::text("file", name_of(file)), log::text("error", moved.error().message())});
    }
    const SessionState failed = st::Failed{reason, kept_file, lost};
    auto saved = entry.session.origin ? store.save_session_at(*entry.session.origin, failed, now)
                                      : store.save_session_state(entry.id, failed, now);
    if (!saved) {
        log::warn(kTarget, "could not store what a left recording kept",
                  {log::error(saved.error())});
        return;
    }
    log::info(kTarget, "kept the recording the last run left unfinished",
              {log::raw("id", diagnostic(entry.id)), log::text("file", name_of(kept_file)),
               log::text("reason", reason)});
}

}  // namespace

void claim(Store& store, const std::filesystem::path& recordings, Instant now,
           const date::time_zone* zone) {
    auto entries = store.session_entries();
    if (!entries) {
        log::warn(kTarget, "could not read stored sessions; temporary recordings left as they are",
                  {log::error(entries.error())});
        return;
    }
    std::vector<std::filesystem::path> unclaimed;
    // Temporaries of captures the last run was recording or saving.
    std::vector<std::pair<const StoredEntry*, std::filesystem::path>> unfinished;
    std::error_code ec;
    // Stepped by hand: a range-for would throw on a failed step.
    for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        const auto& file = entry.path();
        if (!QovmarkMac::isTemporaryRecording(file)) continue;
        const auto known =
            std::find_if(entries->begin(), entries->end(),
                         [&](const StoredEntry& e) { return names(e.session.state, file); });
        if (known != entries->end()) {
            if (scheduler::is_active(known->session.state) && adoptable(file, now))
                unfinished.emplace_back(&*known, file);
            continue;
        }
        auto size = adoptable(file, now);
        if (!size) {
            log::warn(kTarget, "left a temporary recording where it is",
                      {log::text("file", name_of(file)), log::text("reason", size.error())});
            continue;
        }
        // A file the recorder made but never wrote to holds nothing to keep.
        if (*size == 0) {
            std::error_code removed;
            std::filesystem::remove(file, removed);
            log::info(kTarget, "removed an empty temporary recording",
                      {log::text("file", name_of(file))});
            continue;
        }
        unclaimed.push_back(file);
    }
    if (ec) {
        log::warn(kTarget, "could not list the recordings folder",
                  {log::text("error", ec.message())});
        return;
    }
    std::sort(unclaimed.begin(), unclaimed.end());
    for (const auto& [entry, file] : unfinished) {
        const auto* recording = std::get_if<st::Recording>(&entry->session.state);
        settle(store, *entry, file,
               recording ? std::optional<Instant>(recording->started_at) : std::nullopt, now, zone);
    }

    // The file of a session whose start was cut off before its path was stored: that session
    // fails with it, as one stored while recording does. Only one file and one such session are
    // a safe match.
    std::vector<const StoredEntry*> waiting;
    for (const auto& e : *entries)
        if (starting(e.session.state)) waiting.push_back(&e);
    if (unclaimed.size() == 1 && waiting.size() == 1) {
        log::info(kTarget, "gave a temporary recording to the session that was starting",
                  {log::raw("id", diagnostic(waiting.front()->id)),
                   log::text("file", name_of(unclaimed.front()))});
        settle(store, *waiting.front(), unclaimed.front(), std::nullopt, now, zone);
        return;
    }

    for (const auto& file : unclaimed) {
        auto info = recordings::metadata(file);
        const Instant at = info ? info->modified : now;
        const std::string base =
            QovmarkMac::recordingBaseName(at, "Recording", zone) + " (incomplete)";
        if (auto moved = QovmarkMac::moveRecording(file, recordings, base)) {
            log::info(kTarget, "moved a temporary recording that no session named into view",
                      {log::text("from", name_of(file)), log::text("to", name_of(*moved))});
        } else {
            log::warn(
                kTarget, "could not move a temporary recording into view",
                {log::text("file", name_of(file)), log::text("error", moved.error().message())});
        }
    }
}

}  // namespace qov::leftovers
