#include "app/meeting_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "core/cloud.h"
#include "core/json_forms.h"
#include "pipeline/inbox.h"

namespace qov::meeting_page {
namespace {

constexpr std::string_view kTarget = "qovmark::meeting";

std::string io_text(int error) {
    return std::generic_category().message(error);
}

struct Target {
    RecordingId id;
    bool audio = false;
};

// "/<id>/<kind>" exactly: two segments, the kind in lower case.
std::optional<Target> parse_path(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view kind = path.substr(slash + 1);
    if (kind != "video" && kind != "audio") return std::nullopt;
    auto id = RecordingId::parse(path.substr(0, slash));
    if (!id) return std::nullopt;
    return Target{*id, kind == "audio"};
}

// Visible ASCII and tabs only; anything else counts as no header.
std::optional<std::string_view> range_header(const loopback::Request& request) {
    auto value = request.header("range");
    if (!value) return std::nullopt;
    const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (!plain) return std::nullopt;
    return value;
}

loopback::Response answer(std::uint16_t status) {
    loopback::Response response;
    response.status = status;
    return response;
}

void could_not_read(const RecordingId& id, const std::string& error) {
    log::warn(kTarget, "could not read media",
              {log::raw("error", error), log::raw("recording", id.text())});
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Only an entry directly in its folder is served, so the page offers no other.
bool served(const MediaFolders& folders, const std::filesystem::path& path, bool audio) {
    const auto& folder = audio ? folders.paths.audio_dir : folders.paths.recordings_dir;
    const auto name = path.filename();
    return !name.empty() && name != "." && name != ".." && same_folder(path.parent_path(), folder);
}

// The file a request found, as the store and the folder told it before the file is opened.
using Located = Lookups::Found;

std::optional<Located> locate(const MediaFolders& folders, const Target& target) {
    auto store = Store::open(folders.paths.database);
    if (!store) return std::nullopt;
    auto recording = find(*store, target.id.text());
    if (!recording) return std::nullopt;
    auto path = media_file(*store, folders, *recording, target.audio);
    if (!path) return std::nullopt;
    Located located{std::move(*path), std::nullopt};
    if (!target.audio) {
        auto identity = store->saved_identity(recording->id);
        if (!identity || !*identity) return std::nullopt;
        located.identity = std::move(*identity);
    }
    return located;
}

struct NotThere {};
struct Unreadable {
    std::string error;
};
using OpenError = std::variant<NotThere, Unreadable>;

// Opens the entry beneath its folder without following a link, and only a regular file that
// is still the one the store catalogued.
std::expected<Fd, OpenError> open_media(const MediaFolders& folders, const Target& target,
                                        const Located& located) {
    if (!served(folders, located.path, target.audio)) return std::unexpected(NotThere{});
    const auto& folder = target.audio ? folders.paths.audio_dir : folders.paths.recordings_dir;
    const auto name = located.path.filename();
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(Unreadable{io_text(errno)});
    // Non-blocking, so that a pipe put in the file's place cannot hold the open.
    Fd file(::openat(dir.get(), name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        if (error == ELOOP || error == ENXIO) return std::unexpected(NotThere{});
        return std::unexpected(Unreadable{io_text(error)});
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(Unreadable{io_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(NotThere{});
    if (located.identity) {
        auto identity = recording_store::file_identity(file.get());
        if (!identity) return std::unexpected(Unreadable{identity.error().display()});
        if (*identity != *located.identity) return std::unexpected(NotThere{});
    }
    return file;
}

}  // namespace

std::expected<StoredRecording, commands::Refusal> find(Store& store, std::string_view id) {
    auto parsed = RecordingId::parse(id);
    if (!parsed) return std::unexpected(commands::not_a_recording());
    // One row by its key: the same answer as searching every recording, at any catalogue size.
    QOV_TRY_AS(recording, store.recording(*parsed), display);
    if (!recording) return std::unexpected(commands::not_a_recording());
    return std::move(*recording);
}

std::optional<std::filesystem::path> media_file(Store& store, const MediaFolders& folders,
                                                const StoredRecording& recording, bool audio) {
    if (audio) {
        auto path = pipeline::derived_files(folders.paths.audio_dir, recording.id).playback;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return path;
    }
    auto file = store.recording_file(recording);
    if (!file || !*file) return std::nullopt;
    return (*file)->path;
}

std::string address(std::string_view origin, const RecordingId& id, bool audio) {
    return std::string(origin) + "/" + id.text() + (audio ? "/audio" : "/video");
}

json::Value to_json(const Media& media) {
    json::Value v = json::Value::object();
    v["video"] = media.video ? json::Value(*media.video) : json::Value(nullptr);
    v["audio"] = media.audio ? json::Value(*media.audio) : json::Value(nullptr);
    return v;
}

json::Value to_json(const MeetingPage& page) {
    const auto& r = page.recording;
    json::Value v = json::Value::object();
    v["id"] = r.id.text();
    v["title"] = r.title;
    v["platform"] = r.platform ? meeting::to_json(*r.platform) : json::Value(nullptr);
    v["startedAt"] = forms::write_instant(r.started_at);
    v["endedAt"] = forms::write_instant(r.ended_at);
    v["durationSeconds"] =
        page.duration_seconds ? json::Value(*page.duration_seconds) : json::Value(nullptr);
    v["attendees"] = qov::to_json(r.attendees);
    v["status"] = qov::to_json(page.status);
    v["lost"] = loss_view_json(std::visit([](const auto& s) { return s.lost; }, r.state));
    v["processing"] = processing::to_json(page.processing);
    v["transcript"] = page.transcript ? qov::to_json(*page.transcript) : json::Value(nullptr);
    v["media"] = to_json(page.media);
    return v;
}

std::expected<MeetingPage, std::string> page(Store& store, const MediaFolders& folders,
                                             std::string_view origin,
                                             const StoredRecording& recording) {
    // A store error about the file counts as a missing file.
    auto file = store.recording_file(recording);
    const bool has_file = file && *file;
    Media media;
    if (has_file && served(folders, (*file)->path, false))
        media.video = address(origin, recording.id, false);
    if (media_file(store, folders, recording, true))
        media.audio = address(origin, recording.id, true);

    QOV_TRY_AS(processing, store.processing(recording), display);
    QOV_TRY_AS(transcript, store.transcript(recording.id), display);

    RecordingStatus status = recording_status::Saved{};
    if (!has_file) {
        status = recording_status::Failed{std::string(kMissingFile)};
    } else if (const auto* incomplete =
                   std::get_if<recording_state::Incomplete>(&recording.state)) {
        status = recording_status::Incomplete{incomplete->reason, incomplete->cause};
    }
    return MeetingPage{recording,
                       std::move(status),
                       std::move(processing),
                       std::move(transcript),
                       std::move(media),
                       has_file ? std::optional<DiskFile>(**file) : std::nullopt,
                       std::nullopt};
}

std::optional<Lookups::Found> Lookups::get(const RecordingId& id, bool audio) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({id, audio});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void Lookups::put(const RecordingId& id, bool audio, Found found) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign({id, audio}, std::move(found));
}

void Lookups::forget(const RecordingId& id, bool audio) {
    std::lock_guard lock(mutex_);
    entries_.erase({id, audio});
}

loopback::Response serve(const MediaFolders& folders, const loopback::Request& request,
                         std::string_view path, Lookups* lookups, AnswerLimits limits) {
    auto target = parse_path(path);
    if (!target) return answer(404);
    const auto range = range_header(request);
    std::optional<Located> located;
    if (lookups) located = lookups->get(target->id, target->audio);
    const bool remembered = located.has_value();
    // The store connection lives only for the lookup.
    if (!located) located = locate(folders, *target);
    if (!located) return answer(404);
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return answer(405);

    auto file = open_media(folders, *target, *located);
    if (!file && remembered) {
        // Moved or replaced since: what the store says now decides.
        lookups->forget(target->id, target->audio);
        located = locate(folders, *target);
        if (!located) return answer(404);
        file = open_media(folders, *target, *located);
    }
    if (!file) {
        if (const auto* unreadable = std::get_if<Unreadable>(&file.error())) {
            could_not_read(target->id, unreadable->error);
            return answer(500);
        }
        return answer(404);
    }
    if (lookups && !remembered) lookups->put(target->id, target->audio, *located);
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
        could_not_read(target->id, io_text(errno));
        return answer(500);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);

    loopback::Response response;
    response.headers = {{"Content-Type", target->audio ? "audio/mp4" : "video/mp4"},
                        {"Accept-Ranges", "bytes"},
                        {"Cache-Control", "no-store"}};
    if (head) {
        response.headers.emplace_back("Content-Length", std::to_string(size));
        return response;
    }
    cloud::ByteRange bytes{0, size == 0 ? 0 : size - 1};
    if (size > limits.whole_file || range) {
        auto asked = cloud::byte_range(range, size, limits.slice);
        if (!asked) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return response;
        }
        bytes = *asked;
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(bytes.first) +
                                                           "-" + std::to_string(bytes.last) + "/" +
                                                           std::to_string(size));
    }
    const std::uint64_t length = size == 0 ? 0 : bytes.last - bytes.first + 1;
    if (length > 0) {
        // One byte read before the answer starts, so that an unreadable file is still a 500.
        char probe;
        const ssize_t got = ::pread(file->get(), &probe, 1, static_cast<off_t>(bytes.first));
        if (got != 1) {
            could_not_read(target->id,
                           got < 0 ? io_text(errno) : "the file is shorter than its size");
            return answer(500);
        }
    }
    response.file = loopback::FileSlice{
        std::move(*file), bytes.first, length,
        [id = target->id](const std::string& error) { could_not_read(id, error); }};
    return response;
}

}  // namespace qov::meeting_page
