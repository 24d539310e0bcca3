#include "app/update/updates.h"

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "net/http.h"
#include "qov_app_build.h"

namespace qov::updates {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "qovmark::updates";

}  // namespace

std::optional<Settings> configured() {
    const std::string endpoint = QOV_UPDATE_ENDPOINT;
    const std::string pubkey = QOV_UPDATE_PUBLIC_KEY;
    if (endpoint.empty() || pubkey.empty()) return std::nullopt;
    return Settings{endpoint, pubkey, true};
}

Updater::Updater(Settings settings, PublicKey key, Version running, Limits limits,
                 bool loopback_http)
    : settings_(std::move(settings)),
      key_(key),
      running_(std::move(running)),
      limits_(limits),
      loopback_http_(loopback_http) {}

std::expected<std::shared_ptr<const Updater>, Message> Updater::create(Settings settings,
                                                                       Version running,
                                                                       Limits limits,
                                                                       bool loopback_http) {
    if (!allowed_url(settings.endpoint, loopback_http))
        return std::unexpected(Message{"the update endpoint is not an HTTPS address"});
    QOV_TRY_AS(key, read_public_key(settings.pubkey), wrap);
    return std::make_shared<const Updater>(std::move(settings), key, std::move(running), limits,
                                           loopback_http);
}

std::expected<std::string, Message> Updater::fetch(const std::string& url, std::size_t cap,
                                                   bool allow_no_content) const {
    http::Options options;
    options.connect_timeout = limits_.connect;
    options.stall_timeout = limits_.stall;
    options.total_timeout = limits_.total;
    options.max_body = cap;
    QOV_TRY_AS(answer, http::Client(options).get(url), wrap);
    if (answer.status == 204 && allow_no_content) return std::string{};
    if (answer.status != 200)
        return std::unexpected(
            Message{"the update server answered with status " + std::to_string(answer.status)});
    return std::move(answer.body);
}

std::expected<std::optional<Release>, Message> Updater::check() const {
    QOV_TRY(text, fetch(settings_.endpoint, limits_.max_manifest, true));
    if (text.empty()) return std::optional<Release>{};
    QOV_TRY_AS(release, read_manifest(text, running_, kPlatform, loopback_http_), wrap);
    return release;
}

std::expected<void, Message> Updater::verify(const Release& release,
                                             std::span<const std::uint8_t> package) const {
    std::optional<std::string_view> version;
    if (settings_.require_signed_version) version = release.version;
    QOV_CHECK_AS(updates::verify(key_, package, release.signature, version), wrap);
    return {};
}

std::expected<std::vector<std::uint8_t>, Message> Updater::download(const Release& release) const {
    if (!allowed_url(release.url, loopback_http_))
        return std::unexpected(Message{"the package address is not HTTPS"});
    QOV_TRY(body, fetch(release.url, limits_.max_package, false));
    std::vector<std::uint8_t> package(body.begin(), body.end());
    QOV_CHECK(verify(release, package));
    return package;
}

std::expected<void, Message> Updater::install(const fs::path& bundle, std::string_view program,
                                              const Release& release,
                                              std::span<const std::uint8_t> package) const {
    QOV_CHECK(verify(release, package));
    return bundle::replace(bundle, package, program, limits_.archive);
}

std::expected<std::optional<sessions::PendingUpdate>, Message> download(
    const std::shared_ptr<const Updater>& updater, const fs::path& bundle,
    const fs::path& executable) {
    QOV_TRY(release, updater->check());
    if (!release) return std::optional<sessions::PendingUpdate>{};
    log::info(kTarget, "downloading update", {log::text("version", release->version)});
    QOV_TRY(package, updater->download(*release));
    const std::string program = executable.lexically_relative(bundle).string();
    return std::optional<sessions::PendingUpdate>(
        sessions::PendingUpdate{release->version,
                                [updater, bundle, program, release = std::move(*release),
                                 bytes = std::move(package)]() -> std::expected<void, Message> {
                                    QOV_CHECK(writable(bundle));
                                    return updater->install(bundle, program, release, bytes);
                                }});
}

bool sleep_for(std::chrono::seconds span) {
    std::this_thread::sleep_for(span);
    return true;
}

void run(const Thread& thread) {
    if (!thread.wait(thread.timing.first)) return;
    while (true) {
        sessions::Running* running = thread.orchestrator->get();
        if (running == nullptr || !running->flags().idle.load()) {
            if (!thread.wait(thread.timing.postpone)) return;
            continue;
        }
        auto found = download(thread.updater, thread.bundle, thread.executable);
        if (!found) {
            log::warn(kTarget, "update check failed", {log::error(found.error())});
        } else if (!*found) {
            log::info(kTarget, "no update");
        } else if (sessions::Running* now = thread.orchestrator->get()) {
            // A closed queue hands the update back; it is dropped and found again next time.
            (void)now->send(sessions::input::UpdateReady{std::move(**found)});
        }
        if (!thread.wait(thread.timing.between)) return;
    }
}

std::thread start(Start start) {
    if (!start.settings) return {};
    auto executable = start.executable();
    std::expected<fs::path, Message> bundle =
        executable ? bundle::find(*executable) : std::unexpected(executable.error());
    if (bundle) {
        if (auto ok = writable(*bundle); !ok) bundle = std::unexpected(ok.error());
    }
    if (!bundle) {
        log::warn(kTarget, "the app cannot replace itself here; auto-update is off",
                  {log::error(bundle.error())});
        return {};
    }
    bundle::remove_leftovers(*bundle);
    auto updater = Updater::create(std::move(*start.settings), std::move(start.running),
                                   start.limits, start.loopback_http);
    if (!updater) {
        log::error(kTarget, "auto-update is off", {log::error(updater.error())});
        return {};
    }
    Thread thread{std::move(*updater), std::move(*bundle), std::move(*executable),
                  start.orchestrator,  start.timing,       std::move(start.wait)};
    auto started = start_thread("qov-update", [thread = std::move(thread)] { run(thread); });
    if (!started) {
        log::error(kTarget, "auto-update is off", {log::error(started.error())});
        return {};
    }
    return std::move(*started);
}

}  // namespace qov::updates
