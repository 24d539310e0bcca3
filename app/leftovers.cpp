#include "app/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "QovmarkMac/capture_naming.h"
#include "base/fd.h"
#include "base/log.h"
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
    std::error_code ec;
    // Stepped by hand: a range-for would throw on a failed step.
    for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        const auto& file = entry.path();
        if (!QovmarkMac::isTemporaryRecording(file)) continue;
        const bool known = std::any_of(entries->begin(), entries->end(), [&](const StoredEntry& e) {
            return names(e.session.state, file);
        });
        if (known) continue;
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

    // The file of a session whose start was cut off before its path was stored; the recovery
    // then fails that session with the file, as it does for one stored while recording. Only
    // one file and one such session are a safe match.
    std::vector<const StoredEntry*> waiting;
    for (const auto& e : *entries)
        if (starting(e.session.state)) waiting.push_back(&e);
    if (unclaimed.size() == 1 && waiting.size() == 1) {
        const StoredEntry& e = *waiting.front();
        const SessionState recording = st::Recording{now, unclaimed.front()};
        auto saved = e.session.origin ? store.save_session_at(*e.session.origin, recording, now)
                                      : store.save_session_state(e.id, recording, now);
        if (saved) {
            log::info(
                kTarget, "gave a temporary recording to the session that was starting",
                {log::raw("id", diagnostic(e.id)), log::text("file", name_of(unclaimed.front()))});
            return;
        }
        log::warn(kTarget, "could not give a temporary recording to its session",
                  {log::error(saved.error())});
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
