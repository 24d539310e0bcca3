/*
 * Builds the data of the recordings page: the JSON forms of a recording's status and a meeting's
 * plan, the platform, start and title read from a session origin or a file name, and file metadata
 * from stat. recordings() pairs each finished session with the file it names among the listed
 * files, adds every unclaimed visible file as saved, then sorts newest first. upcoming() turns
 * each meeting's session state into a plan. Apart from metadata's stat call, every function works
 * only on its arguments.
 */
#include "store/recordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qov {
namespace {

// The system's message for an errno value, such as the one stat leaves on failure.
std::string io_text(int error) {
    return std::generic_category().message(error);
}

bool has_date_prefix(std::string_view stem) {
    constexpr std::string_view kShape = "0000-00-00 0000 ";
    // The stem must be strictly longer than the 16-character prefix, so a match always leaves at
    // least one character of title for title_of's substr(16).
    if (stem.size() <= kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = stem[i];
        if (kShape[i] == '0') {
            if (c < '0' || c > '9') return false;
        } else if (c != kShape[i]) {
            return false;
        }
    }
    return true;
}

// A name that is not valid UTF-8 never counts as hidden, even when it starts with a dot.
bool hidden(std::string_view name) {
    return utf8::valid(name) && !name.empty() && name.front() == '.';
}

bool hidden_name(const std::filesystem::path& path) {
    return hidden(path.filename().native());
}

// Exact path equality, linear in the list; the pointer stays valid only while `files` is alive and
// unchanged.
const DiskFile* find_file(const std::vector<DiskFile>& files, const std::filesystem::path& path) {
    for (const auto& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

}  // namespace

json::Value to_json(const RecordingStatus& status) {
    json::Value out = json::Value::object();
    std::visit(Overloaded{
                   [&](const recording_status::Saved&) { out["kind"] = "saved"; },
                   [&](const recording_status::Incomplete& s) {
                       out["kind"] = "incomplete";
                       out["reason"] = s.reason;
                       out["cause"] = json_name(s.cause);
                   },
                   [&](const recording_status::Failed& s) {
                       out["kind"] = "failed";
                       out["reason"] = s.reason;
                   },
               },
               status);
    return out;
}

json::Value to_json(const Plan& p) {
    constexpr const char* kKinds[] = {"willRecord", "watching", "recording", "saving",
                                      "missed",     "blocked",  "failed"};
    json::Value out = json::Value::object();
    // The index of the variant's alternative picks the name, so this array's order must match
    // Plan's alternatives: WillRecord is 0 and Failed is 6.
    out["kind"] = kKinds[p.index()];
    if (const auto* b = std::get_if<plan::Blocked>(&p))
        out["permission"] = setup::to_json(b->permission);
    if (const auto* f = std::get_if<plan::Failed>(&p)) out["reason"] = f->reason;
    return out;
}

namespace recordings {

std::optional<Instant> file_time(const struct timespec& t) {
    using Rep = Instant::rep;
    constexpr Rep kPerSecond = 1'000'000'000;
    const auto sec = static_cast<Rep>(t.tv_sec);
    // Rejects seconds whose nanosecond count plus tv_nsec would pass the rep's maximum; with a
    // 64-bit rep that is about 9.2e9 seconds.
    if (sec > (std::numeric_limits<Rep>::max() - t.tv_nsec) / kPerSecond) return std::nullopt;
    // The lower bound keeps sec * kPerSecond from going below the rep's minimum.
    if (sec < std::numeric_limits<Rep>::min() / kPerSecond + 1) return std::nullopt;
    return Instant(std::chrono::nanoseconds(sec * kPerSecond + t.tv_nsec));
}

meeting::Platform platform_of(const Meeting& meeting) {
    // Any meeting whose link has no Meet room code counts as Zoom.
    return meeting.join_url.meet_code() ? meeting::Platform::Meet : meeting::Platform::Zoom;
}

meeting::Platform platform_of(const SessionOrigin& origin) {
    // A scheduled meeting takes its platform from its link; otherwise the origin is read as an
    // Unscheduled call.
    if (const auto* m = std::get_if<Meeting>(&origin.value)) return platform_of(*m);
    return std::get<Unscheduled>(origin.value).platform;
}

Instant start_of(const SessionOrigin& origin) {
    if (const auto* m = std::get_if<Meeting>(&origin.value)) return m->range.start;
    return std::get<Unscheduled>(origin.value).started_at;
}

const std::string& title_of(const SessionOrigin& origin) {
    if (const auto* m = std::get_if<Meeting>(&origin.value)) return m->title;
    return std::get<Unscheduled>(origin.value).title;
}

std::optional<meeting::Platform> platform_named(std::string_view name) {
    for (auto p : {meeting::Platform::Zoom, meeting::Platform::Meet, meeting::Platform::Slack}) {
        if (meeting::json_name(p) == name) return p;
    }
    return std::nullopt;
}

bool recording_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that is only ".mp4" has no extension.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != ".mp4") return false;
    return !hidden(name);
}

std::expected<DiskFile, IoError> metadata(const std::filesystem::path& path) {
    struct stat st {};
    // ::stat follows symbolic links, so the size and time are those of the target.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError{io_text(errno)});
    auto modified = file_time(st.st_mtim);
    if (!modified) return std::unexpected(IoError{"modification time is out of range"});
    return DiskFile{path, static_cast<std::uint64_t>(st.st_size), *modified};
}

std::string title_of(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // A path ending in "." or "..", or with no file name, has no title.
    if (name.empty() || name == "." || name == "..") return {};
    std::string stem = path.stem().native();
    if (stem.empty() || !utf8::valid(stem)) return {};
    // Drops the 16-character date prefix: a stem of that shape followed by "Weekly sync" becomes
    // "Weekly sync".
    if (has_date_prefix(stem)) return stem.substr(16);
    return stem;
}

std::vector<Recording> recordings(const std::vector<StoredSession>& sessions,
                                  const std::vector<DiskFile>& files) {
    namespace st = session_state;
    std::vector<Recording> out;
    std::vector<std::filesystem::path> claimed;
    for (const auto& session : sessions) {
        std::optional<RecordingStatus> status;
        const DiskFile* file = nullptr;
        // A saved session claims its path even when the file is gone; it then gets no status and
        // is left out, and the file is not listed again below.
        if (const auto* saved = std::get_if<st::Saved>(&session.state)) {
            claimed.push_back(saved->path);
            file = find_file(files, saved->path);
            if (file != nullptr) status = recording_status::Saved{};
        } else if (const auto* failed = std::get_if<st::Failed>(&session.state)) {
            // A failed session is Incomplete when its partial file is still listed, and Failed
            // otherwise, even when it has no file at all.
            if (failed->file) {
                claimed.push_back(*failed->file);
                file = find_file(files, *failed->file);
            }
            if (file != nullptr) {
                status = recording_status::Incomplete{failed->reason, failed->cause};
            } else {
                status = recording_status::Failed{failed->reason};
            }
        }
        // Sessions in any other state, and saved ones whose file is missing, are not listed.
        if (!status) continue;
        if (session.origin) {
            out.push_back(Recording{std::move(*status), title_of(*session.origin),
                                    file != nullptr ? std::optional<DiskFile>(*file) : std::nullopt,
                                    start_of(*session.origin), platform_of(*session.origin)});
        } else if (file != nullptr) {
            out.push_back(Recording{std::move(*status), title_of(file->path), *file, file->modified,
                                    std::nullopt});
        }
    }
    // Files that no session names are listed as saved, titled from their names and timed by
    // modification, unless they are hidden.
    for (const auto& file : files) {
        if (std::find(claimed.begin(), claimed.end(), file.path) != claimed.end()) continue;
        if (hidden_name(file.path)) continue;
        out.push_back(Recording{recording_status::Saved{}, title_of(file.path), file, file.modified,
                                std::nullopt});
    }
    // Newest start first, with equal starts ordered by title; the sort is stable, so entries equal
    // in both keep their input order.
    std::stable_sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
        if (a.started_at != b.started_at) return a.started_at > b.started_at;
        return a.title < b.title;
    });
    return out;
}

bool done(const std::optional<SessionState>& state) {
    return state && (std::holds_alternative<session_state::Saved>(*state) ||
                     std::holds_alternative<session_state::Failed>(*state));
}

std::vector<Upcoming> upcoming(
    const std::vector<std::pair<Meeting, std::optional<SessionState>>>& meetings,
    const Permissions& permissions, Instant now) {
    namespace st = session_state;
    std::vector<Upcoming> out;
    for (const auto& [meeting, state] : meetings) {
        const auto* failed = state ? std::get_if<st::Failed>(&*state) : nullptr;
        // A failure stays visible only while the meeting runs: with an end of 10:00, a failed
        // session shows at 09:30 but is dropped at 10:00 by done() below.
        if (failed != nullptr && now < meeting.range.end) {
            out.push_back(Upcoming{meeting, plan::Failed{failed->reason}});
            continue;
        }
        if (done(state)) continue;
        std::optional<Plan> p;
        // With no session or a scheduled one, the plan depends only on permissions, and a blocked
        // plan names the first one missing.
        if (!state || std::holds_alternative<st::Scheduled>(*state)) {
            auto missing = permissions.missing_for(platform_of(meeting));
            if (missing.empty()) {
                p = plan::WillRecord{};
            } else {
                p = plan::Blocked{missing.front()};
            }
        } else {
            // The catch-all lambda covers the remaining states, which have no plan, so their
            // meetings are left out at the push below.
            p = std::visit(
                Overloaded{
                    [](const st::Watching&) -> std::optional<Plan> { return plan::Watching{}; },
                    [](const st::Starting&) -> std::optional<Plan> { return plan::Watching{}; },
                    [](const st::Recording&) -> std::optional<Plan> { return plan::Recording{}; },
                    [](const st::LeftWhileStarting&) -> std::optional<Plan> {
                        return plan::Saving{};
                    },
                    [](const st::Finalizing&) -> std::optional<Plan> { return plan::Saving{}; },
                    [](const st::Missed&) -> std::optional<Plan> { return plan::Missed{}; },
                    [](const auto&) -> std::optional<Plan> { return std::nullopt; },
                },
                *state);
        }
        if (p) out.push_back(Upcoming{meeting, std::move(*p)});
    }
    return out;
}

}  // namespace recordings
}  // namespace qov
