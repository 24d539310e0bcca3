#include "app/program/setup.h"

#include <date/tz.h>
#include <glib.h>
#include <unistd.h>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/detection_entry.h"
#include "QovmarkMac/host/linux/autostart.h"
#include "QovmarkMac/host/linux/desktop_capture.h"
#include "QovmarkMac/host/linux/detection_host.h"
#include "QovmarkMac/host/linux/permission_host.h"
#include "QovmarkMac/host/linux/quit_signals.h"
#include "QovmarkMac/permissions.h"
#include "QovmarkMac/quit_guard.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "app/logging.h"
#include "app/login_item.h"
#include "app/media_listener.h"
#include "app/program/gtk_tray.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/updates.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "bridge/macos.h"
#include "core/cloud.h"
#include "google/auth.h"
#include "google/calendar.h"
#include "google/token_store.h"
#include "pipeline/inbox.h"
#include "pipeline/pipeline.h"
#include "pipeline/service.h"
#include "store/store.h"

namespace qov::program {

namespace {

constexpr std::string_view kTarget = "qovmark";

template <class T, class E>
std::expected<T, Message> message(std::expected<T, E> value) {
    if (!value) return std::unexpected(Message{display(value.error())});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*value);
}

// $HOME as the desktop's own programs take it, else the password database.
std::expected<std::filesystem::path, Message> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
    return bridge::home_folder();
}

// The desktop's facilities that the native module reaches, chosen once for the process; the
// screen-recording grant of a Wayland desktop is kept in the data folder.
void use_linux_hosts(const std::shared_ptr<GtkApp>& app, const std::filesystem::path& data) {
    QovmarkMac::useCaptureHost(QovmarkMac::host::desktopCaptureHost(data));
    static QovmarkMac::host::LinuxDetection detection;
    QovmarkMac::useDetectionHost(detection.host());
    QovmarkMac::usePermissionHost(std::make_shared<QovmarkMac::host::LinuxPermissionHost>());
    // A system quit that the guard lets through ends the run loop.
    std::weak_ptr<GtkApp> weak = app;
    QovmarkMac::useTerminationHost(std::make_shared<QovmarkMac::host::QuitSignals>([weak] {
        if (auto a = weak.lock()) a->exit_now();
    }));
}

void self_update(const config::Config& config) {
    if (!config.updater) return;
    updates::Start start;
    start.settings = updates::Settings{config.updater->endpoint, config.updater->public_key,
                                       config.updater->signed_versions};
    start.running = config.version;
    // The update thread ends with the process.
    if (auto thread = updates::start(std::move(start)); thread.joinable()) thread.detach();
}

}  // namespace

bool first_start(const config::Config& config) {
    auto home = home_folder();
    if (!home) return false;
    const auto data = folders::data_folder(*home, config.identifier);
    std::error_code ec;
    const auto database =
        folders::paths(config::flavour(), data, folders::movies_folder(*home)).database;
    return !std::filesystem::exists(database, ec) && !ec;
}

std::expected<void, Message> setup(const std::shared_ptr<GtkApp>& app, bool first_start) {
    const config::Config& config = app->config();
    auto main = app->main_thread();
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());

    auto login_item =
        std::make_shared<QovmarkMac::host::AutostartLoginItem>(QovmarkMac::host::AutostartEntry{
            config.identifier, config.product_name,
            bundle::executable().value_or(std::filesystem::path()), *home});
    std::weak_ptr<GtkApp> weak = app;
    auto platform = std::make_shared<bridge::MacOs>(bridge::MacOsOptions{
        main,
        [weak, main](int code) {
            auto posted = main->post([weak, code] {
                if (auto a = weak.lock()) a->request_exit(code);
            });
            if (!posted) std::exit(code);
        },
        login_item,
        std::nullopt,
        *home,
    });

    // 1-2. The log, then the native module.
    logging::init_logging(platform->log_dir());
    use_linux_hosts(app, folders::data_folder(*home, config.identifier));
    platform->init();
    app->set_opener([platform](std::string uri) {
        std::thread([platform, uri = std::move(uri)] {
            if (auto opened = platform->open(uri); !opened)
                log::warn("qovmark::window", "could not open a link", {log::error(opened.error())});
        }).detach();
    });

    // The first start's window comes first: the web engine's processes start while the rest
    // comes up.
    if (first_start) {
        app->pending()->set(window::Section::Setup);
        if (auto shown = app->show(window::Section::Setup); !shown)
            log::warn(kTarget, "could not open the window", {log::error(shown.error())});
    }

    // 3. Self-update.
    self_update(config);

    // 4. The menu-bar item.
    auto calendar_slot = std::make_shared<std::optional<Sender<calendar::Message>>>();
    auto calendar_mutex = std::make_shared<std::mutex>();
    const auto icons =
        std::filesystem::path(g_get_user_runtime_dir()) / (config.identifier + "-icons");
    auto tray =
        GtkTray::create(main, icons, [weak, calendar_slot, calendar_mutex](const std::string& id) {
            auto a = weak.lock();
            if (!a) return;
            if (id == "quit")
                a->request_exit(0);
            else if (id == "setup")
                a->open(window::Section::Setup);
            else if (id == "upcoming")
                a->open(window::Section::Upcoming);
            else if (id == "recordings")
                a->open(window::Section::Recordings);
            else if (id == "settings")
                a->open(window::Section::Settings);
            else if (id == "sign-in") {
                std::lock_guard lock(*calendar_mutex);
                if (*calendar_slot) (void)(*calendar_slot)->send(calendar::message::SignIn{});
            }
        });
    if (!tray) return std::unexpected(tray.error());

    // 5-6. Folders: the user's alone (not 0777 less umask: the data holds the calendar and
    // transcripts).
    const auto data = folders::data_folder(*home, config.identifier);
    if (auto made = private_files::create_folders(data); !made)
        return std::unexpected(
            Message{"cannot create " + data.string() + ": " + made.error().message()});
    const auto movies = folders::movies_folder(*home);
    const Paths paths = folders::paths(config::flavour(), data, movies);
    // A recording makes it again when it starts, and the import copes with its absence: a
    // folder on a drive that is not there must not keep the program from starting.
    if (auto made = folders::create(paths.recordings_dir); !made)
        log::warn(kTarget, "the recordings folder cannot be made; recording waits for it",
                  {log::text("folder", utf8::lossy(paths.recordings_dir.string())),
                   log::error(made.error())});

    // 7-11. Setup's own connection.
    // The first connection reads every page before anything writes to the file.
    auto store = message(Store::open_checked(paths.database));
    if (!store) return std::unexpected(store.error());
    if (auto imported = message(store->import_recordings(paths.recordings_dir)); !imported)
        return std::unexpected(imported.error());
    auto settings = message(store->settings());
    if (!settings) return std::unexpected(settings.error());
    login_item::offer_once(*store, *settings, *platform);
    auto watch = WatchWindow::try_from(settings->watch_window);
    if (!watch) return std::unexpected(Message{display(watch.error())});

    // 12-13. The Google account.
    auto auth = AuthHandle::load(
        build_auth_config([platform](const std::string& url) { return platform->open(url); }),
        google::http_client(), keychain_store());
    const Account account = auth.account();

    // 14-18. The status document.
    auto [wake_tx, wake_rx] = channel<shell::MenuWake>();
    Status initial;
    initial.cloud =
        cloud::cloud(settings->cloud_notice_acknowledged, account, std::nullopt, std::nullopt);
    initial.account = account;
    initial.watch_window = settings->watch_window;
    initial.record_unscheduled = settings->record_unscheduled;
    initial.setup_complete = settings->setup_complete;
    initial.recordings_folder = utf8::lossy(paths.recordings_dir.string());
    StatusHandle status(app, initial, std::move(wake_tx));

    // 20. The calendar worker.
    auto calendar_store = message(Store::open(paths.database));
    if (!calendar_store) return std::unexpected(calendar_store.error());
    auto calendar = calendar::start(
        [status](Account a, std::optional<Instant> synced,
                 const std::optional<std::string>& sign_in_failure) {
            status.update([&](Status& s) {
                s.account = a;
                s.last_synced = synced;
                s.sign_in_failure = sign_in_failure;
            });
        },
        std::move(*calendar_store), auth);
    {
        std::lock_guard lock(*calendar_mutex);
        *calendar_slot = calendar;
    }

    // 21-23. The work gate and the pipeline.
    auto gate = std::make_shared<WorkGate>([] { pipeline::wake(); });
    auth.on_change([] { pipeline::wake(); });
    auto pipeline_store = message(Store::open(paths.database));
    if (!pipeline_store) return std::unexpected(pipeline_store.error());
    pipeline::start(
        pipeline::Setup{app, status, auth, gate, paths.audio_dir, paths.recordings_dir, platform,
                        std::make_shared<const pipeline::Service>(pipeline::build_service())},
        std::move(*pipeline_store));

    // 24-25. The orchestrator and the quit guard.
    auto sessions_store = message(Store::open(paths.database));
    if (!sessions_store) return std::unexpected(sessions_store.error());
    if (auto started = message(sessions::start(
            sessions::Context{app, platform, status, gate, sessions::system_clock(), {}},
            std::move(*sessions_store), *watch, settings->record_unscheduled.slack,
            paths.recordings_dir));
        !started)
        return std::unexpected(started.error());
    platform->guard_termination(
        [] { return sessions::may_exit(); },
        [status] {
            log::error(kTarget, "quit, logout, and restart will not wait to save a recording");
            status.update([](Status& s) { s.quit_unguarded = true; });
        });

    // 26. The menu refresher.
    auto tray_store = message(Store::open(paths.database));
    if (!tray_store) return std::unexpected(tray_store.error());
    tray::start(tray::Refresher(status, std::move(*tray_store), *tray, platform),
                std::move(wake_rx));

    // 27. The commands' shared state, with the media listener the page plays from.
    // The web engine plays media only from it: without it every page would get addresses
    // that nobody serves, so, like a thread start-up needs, it is fatal.
    static std::unique_ptr<meeting_page::MediaListener> listener;
    auto started = meeting_page::MediaListener::start({paths});
    if (!started)
        return std::unexpected(Message{"the media server did not start: " + started.error().text});
    listener = std::move(*started);
    const std::string media_origin = listener->address_origin();
    app->set_media_origin(listener->origin());
    app->set_commands(std::make_shared<const commands::Context>(commands::Context{
        app, platform, sessions::system_clock(), paths, status, auth, calendar,
        std::make_shared<SettingsLock>(), std::make_shared<commands::DurationCache>(),
        app->pending(), &sessions::RUNNING, media_origin}));

    // 28. First run opens setup; later starts check the permissions.
    if (!settings->setup_complete) {
        log::info(kTarget, "first run; opening setup");
        if (!first_start) app->open(window::Section::Setup);
    } else {
        startup::start_check(platform, account, [weak] {
            if (auto a = weak.lock()) a->open(window::Section::Setup);
        });
    }
    return {};
}

}  // namespace qov::program
