#include "testing/scripted_platform.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

namespace qov::testing {

namespace {

constexpr std::string_view kQuietSnapshot = R"({"audio":{"ok":[]}})";

// Titles become file names here; keep them inside the folder.
std::string file_stem(const std::string& title, std::int64_t id) {
    std::string stem = title.empty() ? std::string("recording") : title;
    std::replace(stem.begin(), stem.end(), '/', '-');
    if (stem == "." || stem == "..") stem = "recording";
    return stem + " " + std::to_string(id);
}

// "<name>.partial.mp4" while written, "<name>.mp4" once saved.
std::filesystem::path saved_path(const std::filesystem::path& partial) {
    constexpr std::string_view kPartial = ".partial.mp4";
    std::string name = partial.filename().string();
    if (name.ends_with(kPartial))
        name.replace(name.size() - kPartial.size(), kPartial.size(), ".mp4");
    return partial.parent_path() / name;
}

}  // namespace

void ScriptedPlatform::script(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    script_.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

void ScriptedPlatform::push_snapshot(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(text));
}

void ScriptedPlatform::fail_next(Call call, std::string text,
                                 std::optional<std::filesystem::path> file) {
    std::lock_guard lock(mutex_);
    failures_[call].push_back(Failure{std::move(text), std::move(file)});
}

void ScriptedPlatform::fail_next_extract(ExtractError error) {
    std::lock_guard lock(mutex_);
    extract_failures_.push_back(std::move(error));
}

void ScriptedPlatform::delay(Call call, std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    delays_[call] = by;
}

void ScriptedPlatform::set_lost(Loss lost) {
    std::lock_guard lock(mutex_);
    lost_ = lost;
}

void ScriptedPlatform::end_capture(std::int64_t id, int code) {
    std::lock_guard lock(mutex_);
    if (running_.contains(id)) status_[id] = code;
}

void ScriptedPlatform::write_files(bool on) {
    std::lock_guard lock(mutex_);
    write_files_ = on;
}

void ScriptedPlatform::set_grants(macos::Grants grants) {
    std::lock_guard lock(mutex_);
    grants_ = grants;
}

void ScriptedPlatform::set_login_state(OpenAtLogin state) {
    std::lock_guard lock(mutex_);
    login_state_ = state;
}

void ScriptedPlatform::set_duration(const std::filesystem::path& recording,
                                    std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    durations_[recording] = duration;
}

void ScriptedPlatform::set_encoded(Encoded encoded) {
    std::lock_guard lock(mutex_);
    encoded_ = encoded;
}

void ScriptedPlatform::set_guard_installs(bool installs) {
    std::lock_guard lock(mutex_);
    guard_installs_ = installs;
}

void ScriptedPlatform::set_log_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    log_dir_ = std::move(dir);
}

int ScriptedPlatform::calls(Call call) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<Wanted> ScriptedPlatform::wanted_log() const {
    std::lock_guard lock(mutex_);
    return wanted_;
}

std::vector<ScriptedPlatform::StartCall> ScriptedPlatform::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<platform::CaptureHandle> ScriptedPlatform::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::vector<platform::CaptureHandle> ScriptedPlatform::running() const {
    std::lock_guard lock(mutex_);
    std::vector<platform::CaptureHandle> out;
    for (const auto& [id, handle] : running_) out.push_back(handle);
    return out;
}

std::vector<std::string> ScriptedPlatform::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::filesystem::path> ScriptedPlatform::revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

std::vector<setup::Permission> ScriptedPlatform::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::function<bool()> ScriptedPlatform::may_exit() const {
    std::lock_guard lock(mutex_);
    return may_exit_;
}

std::optional<ScriptedPlatform::Failure> ScriptedPlatform::enter(Call call) {
    bool cancelled = false;
    return enter(call, nullptr, cancelled);
}

std::optional<ScriptedPlatform::Failure> ScriptedPlatform::enter(Call call,
                                                                 const platform::CancelFlag& cancel,
                                                                 bool& cancelled) {
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(mutex_);
        ++counts_[call];
        if (auto it = delays_.find(call); it != delays_.end()) wait = it->second;
    }
    // Sleep in short steps so that a cancel flag is noticed while answering late.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }
    std::lock_guard lock(mutex_);
    auto& queued = failures_[call];
    if (queued.empty()) return std::nullopt;
    Failure failure = std::move(queued.front());
    queued.pop_front();
    return failure;
}

void ScriptedPlatform::init() {
    enter(Call::Init);
}

setup::Permissions ScriptedPlatform::permissions() {
    enter(Call::Permissions);
    std::lock_guard lock(mutex_);
    return macos::permissions(grants_);
}

setup::Permissions ScriptedPlatform::request_permission(setup::Permission permission) {
    enter(Call::RequestPermission);
    std::lock_guard lock(mutex_);
    requested_.push_back(permission);
    return macos::permissions(grants_);
}

std::expected<platform::CaptureHandle, platform::CaptureError> ScriptedPlatform::capture_start(
    const std::filesystem::path& folder, const std::string& title) {
    auto failure = enter(Call::CaptureStart);
    std::lock_guard lock(mutex_);
    starts_.push_back(StartCall{folder, title});
    // A failed start never leaves a file.
    if (failure) return std::unexpected(platform::CaptureError{failure->text, std::nullopt});
    const std::int64_t id = next_id_++;
    platform::CaptureHandle handle{id, folder / (file_stem(title, id) + ".partial.mp4")};
    if (write_files_) {
        std::ofstream file(handle.path, std::ios::binary);
        if (!file) {
            return std::unexpected(
                platform::CaptureError{"the recording could not be written", std::nullopt});
        }
    }
    running_[id] = handle;
    status_[id] = platform::kCaptureRunning;
    return handle;
}

std::expected<platform::CaptureSaved, platform::CaptureError> ScriptedPlatform::capture_stop(
    const platform::CaptureHandle& handle) {
    auto failure = enter(Call::CaptureStop);
    std::lock_guard lock(mutex_);
    stops_.push_back(handle);
    if (!running_.contains(handle.id)) {
        return std::unexpected(
            platform::CaptureError{"the recording was not running", std::nullopt});
    }
    running_.erase(handle.id);
    status_.erase(handle.id);
    if (failure) {
        const Loss lost = failure->file ? lost_ : Loss{};
        return std::unexpected(platform::CaptureError{failure->text, failure->file, lost});
    }

    const auto saved = saved_path(handle.path);
    if (write_files_) {
        std::error_code error;
        std::filesystem::rename(handle.path, saved, error);
        if (error) {
            return std::unexpected(
                platform::CaptureError{"the recording could not be written", handle.path, lost_});
        }
    }
    return platform::CaptureSaved{saved, lost_};
}

Loss ScriptedPlatform::capture_loss(const platform::CaptureHandle& handle) {
    enter(Call::CaptureLoss);
    std::lock_guard lock(mutex_);
    auto it = status_.find(handle.id);
    return it != status_.end() && it->second == platform::kCaptureRunning ? lost_ : Loss{};
}

int ScriptedPlatform::capture_status(const platform::CaptureHandle& handle) {
    enter(Call::CaptureStatus);
    std::lock_guard lock(mutex_);
    auto it = status_.find(handle.id);
    return it == status_.end() ? platform::kUnknownRecording : it->second;
}

std::optional<std::chrono::nanoseconds> ScriptedPlatform::recording_duration(
    const std::filesystem::path& recording) {
    enter(Call::RecordingDuration);
    std::lock_guard lock(mutex_);
    auto it = durations_.find(recording);
    if (it == durations_.end()) return std::nullopt;
    return it->second;
}

std::expected<Encoded, ExtractError> ScriptedPlatform::extract_audio(const std::filesystem::path&,
                                                                     const std::filesystem::path&,
                                                                     const std::filesystem::path&,
                                                                     platform::CancelFlag cancel) {
    bool cancelled = false;
    enter(Call::ExtractAudio, cancel, cancelled);
    if (cancelled || (cancel && cancel->load())) return std::unexpected(extract_error::Cancelled{});
    std::lock_guard lock(mutex_);
    if (!extract_failures_.empty()) {
        ExtractError error = std::move(extract_failures_.front());
        extract_failures_.pop_front();
        return std::unexpected(std::move(error));
    }
    return encoded_;
}

std::expected<Snapshot, platform::SnapshotError> ScriptedPlatform::snapshot(Wanted wanted) {
    auto failure = enter(Call::Snapshot);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        wanted_.push_back(wanted);
        if (failure) return std::unexpected(platform::SnapshotError{failure->text});
        if (script_.empty()) {
            text = kQuietSnapshot;
        } else {
            text = script_.front();
            if (script_.size() > 1) script_.pop_front();
        }
    }
    auto parsed = Snapshot::from_json(text);
    if (!parsed) {
        return std::unexpected(platform::SnapshotError{"the detection snapshot is not valid: " +
                                                       parsed.error().display()});
    }
    return std::move(*parsed);
}

void ScriptedPlatform::release_detection() {
    enter(Call::ReleaseDetection);
}

void ScriptedPlatform::guard_termination(std::function<bool()> may_exit,
                                         std::function<void()> fallback) {
    enter(Call::GuardTermination);
    bool installs = false;
    {
        std::lock_guard lock(mutex_);
        if (!may_exit_) may_exit_ = std::move(may_exit);
        installs = guard_installs_;
    }
    if (!installs && fallback) fallback();
}

void ScriptedPlatform::finish_termination() {
    enter(Call::FinishTermination);
}

OpenAtLogin ScriptedPlatform::open_at_login() {
    enter(Call::OpenAtLogin);
    std::lock_guard lock(mutex_);
    return login_state_;
}

std::expected<OpenAtLogin, Message> ScriptedPlatform::set_open_at_login(bool on) {
    auto failure = enter(Call::SetOpenAtLogin);
    std::lock_guard lock(mutex_);
    if (failure) return std::unexpected(Message{failure->text});
    login_state_ = on ? OpenAtLogin::On : OpenAtLogin::Off;
    return login_state_;
}

std::expected<void, Message> ScriptedPlatform::open(const std::string& target) {
    auto failure = enter(Call::Open);
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    if (failure) return std::unexpected(Message{failure->text});
    return {};
}

std::expected<void, Message> ScriptedPlatform::reveal(const std::filesystem::path& path) {
    auto failure = enter(Call::Reveal);
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
    if (failure) return std::unexpected(Message{failure->text});
    return {};
}

std::expected<std::filesystem::path, Message> ScriptedPlatform::log_dir() {
    auto failure = enter(Call::LogDir);
    std::lock_guard lock(mutex_);
    if (failure) return std::unexpected(Message{failure->text});
    return log_dir_;
}

}  // namespace qov::testing
