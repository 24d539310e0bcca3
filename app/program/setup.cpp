#include "app/program/setup.h"

#include <date/tz.h>
#include <unistd.h>

#include <cstdlib>

#include "QovmarkMac/capture_manager.h"
#include "QovmarkMac/detection_entry.h"
#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "QovmarkMac/host/linux/autostart.h"
#include "QovmarkMac/host/linux/browser_probe.h"
#include "QovmarkMac/host/linux/desktop_capture.h"
#include "QovmarkMac/host/linux/desktop_open.h"
#include "QovmarkMac/host/linux/detection_host.h"
#include "QovmarkMac/host/linux/permission_host.h"
#include "QovmarkMac/host/linux/quit_signals.h"
#include "QovmarkMac/media_host.h"
#include "QovmarkMac/permissions.h"
#include "QovmarkMac/quit_guard.h"
#include "app/folders.h"
#include "app/leftovers.h"
#include "app/logging.h"
#include "app/login_item.h"
#include "app/media_listener.h"
#include "app/program/clock_format.h"
#include "app/program/gtk_tray.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/update/bundle.h"
#include "app/update/updates.h"
#include "base/error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "base/user_folders.h"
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

constexpr std::string_view kSetupTarget = "qovmark";

// The back-ends of the native module's facilities, chosen once for the process and only here:
// the desktop's (host/linux) and FFmpeg's media (host/ffmpeg). The screen-recording grant of a
// Wayland desktop is kept in the data folder.
void use_linux_hosts(const std::shared_ptr<GtkApp>& app, const std::filesystem::path& data,
                     Running& running) {
    QovmarkMac::useMediaHost(QovmarkMac::host::fileMedia());
    QovmarkMac::useCaptureHost(QovmarkMac::host::desktopCaptureHost(data));
    running.detection = std::make_unique<QovmarkMac::host::LinuxDetection>();
    QovmarkMac::useDetectionHost(running.detection->host());
    QovmarkMac::usePermissionHost(std::make_shared<QovmarkMac::host::LinuxPermissionHost>());
    // A system quit that the guard lets through ends the run loop.
    std::weak_ptr<GtkApp> weak = app;
    QovmarkMac::useTerminationHost(std::make_shared<QovmarkMac::host::QuitSignals>([weak] {
        if (auto a = weak.lock()) a->exit_now();
    }));
}

// The back-ends the bridge itself reaches: the login item and the desktop's applications; and
// the browser the window's page names, the one whose tabs detection reads.
void use_linux_desktop(bridge::MacOsOptions& options, GtkApp& app, const config::Config& config,
                       const std::filesystem::path& home) {
    options.login_item =
        std::make_shared<QovmarkMac::host::AutostartLoginItem>(QovmarkMac::host::AutostartEntry{
            config.identifier, config.product_name,
            bundle::executable().value_or(std::filesystem::path()), home});
    options.desktop = std::make_shared<QovmarkMac::host::GioDesktop>();
    app.set_browser_name([]() -> std::optional<std::string> {
        const char* path = std::getenv("PATH");
        const auto browser = QovmarkMac::host::installedBrowser(path != nullptr ? path : "");
        if (!browser) return std::nullopt;
        return std::string(QovmarkMac::host::browserName(*browser));
    });
}

// 1-2. The log, then the native module, and the window's way of opening links.
std::shared_ptr<bridge::MacOs> start_native(const std::shared_ptr<GtkApp>& app,
                                            const std::filesystem::path& home, Running& running) {
    const config::Config& config = app->config();
    auto main = app->main_thread();
    std::weak_ptr<GtkApp> weak = app;
    bridge::MacOsOptions options{
        main,
        [weak, main](int code) {
            auto posted = main->post([weak, code] {
                if (auto a = weak.lock()) a->request_exit(code);
            });
            if (!posted) std::exit(code);
        },
        nullptr,
        nullptr,
        home,
    };
    use_linux_desktop(options, *app, config, home);
    auto platform = std::make_shared<bridge::MacOs>(std::move(options));

    logging::init_logging(platform->log_dir());
    use_linux_hosts(app, folders::data_folder(home, config.identifier), running);
    platform->init();
    app->set_opener([platform](std::string uri) {
        (void)start_detached("qov-open-link", [platform, uri = std::move(uri)] {
            if (auto opened = platform->open(uri); !opened)
                log::warn("qovmark::window", "could not open a link", {log::error(opened.error())});
        });
    });
    return platform;
}

// 3. Self-update.
void self_update(const config::Config& config) {
    if (!config.updater) return;
    updates::Start start;
    start.settings = updates::Settings{config.updater->endpoint, config.updater->public_key,
                                       config.updater->signed_versions};
    start.running = config.version;
    // The update thread ends with the process.
    if (auto thread = updates::start(std::move(start)); thread.joinable()) thread.detach();
}

// The calendar worker's channel, which the menu's sign-in entry needs before the worker runs.
struct CalendarSlot {
    std::mutex mutex;
    std::optional<Sender<calendar::Message>> sender;
};

// What a menu entry does.
void chosen(GtkApp& app, CalendarSlot& slot, tray::MenuAction action) {
    switch (action) {
        case tray::MenuAction::Quit:
            app.request_exit(0);
            return;
        case tray::MenuAction::Setup:
            app.open(window::Section::Setup);
            return;
        case tray::MenuAction::Upcoming:
            app.open(window::Section::Upcoming);
            return;
        case tray::MenuAction::Recordings:
            app.open(window::Section::Recordings);
            return;
        case tray::MenuAction::Settings:
            app.open(window::Section::Settings);
            return;
        case tray::MenuAction::SignIn: {
            std::lock_guard lock(slot.mutex);
            if (slot.sender) (void)slot.sender->send(calendar::message::SignIn{});
            return;
        }
    }
}

// 4. The menu-bar item.
std::expected<std::shared_ptr<GtkTray>, Message> make_tray(
    const std::shared_ptr<GtkApp>& app, const std::shared_ptr<CalendarSlot>& calendar) {
    QOV_TRY(icons, runtime_folder());
    std::weak_ptr<GtkApp> weak = app;
    return GtkTray::create(app->main_thread(), icons / (app->config().identifier + "-icons"),
                           [weak, calendar](tray::MenuAction action) {
                               if (auto a = weak.lock()) chosen(*a, *calendar, action);
                           });
}

// The desktop's application list launches the program where no tray shows it (GNOME); a
// failure leaves the program running all the same.
void install_application_entry(const config::Config& config, const std::filesystem::path& home) {
    const auto icon = folders::data_folder(home, config.identifier) / "icon.png";
    std::expected<void, std::string> done;
    if (auto drawn = write_app_icon(icon); !drawn) {
        done = std::unexpected(drawn.error().text);
    } else {
        done = QovmarkMac::host::installApplicationEntry(
            {config.identifier, config.product_name,
             bundle::executable().value_or(std::filesystem::path()), home},
            icon);
    }
    if (!done)
        log::warn(kSetupTarget, "the desktop's application list does not show the program",
                  {log::text("error", done.error())});
}

// 5-6. Folders: the user's alone (not 0777 less umask: the data holds the calendar and
// transcripts).
std::expected<Paths, Message> make_folders(const config::Config& config,
                                           const std::filesystem::path& home) {
    const auto data = folders::data_folder(home, config.identifier);
    if (auto made = private_files::create_folders(data); !made)
        return std::unexpected(
            Message{"cannot create " + data.string() + ": " + made.error().message()});
    const Paths paths = folders::paths(config::flavour(), data, folders::movies_folder(home));
    // A recording makes it again when it starts, and the import copes with its absence: a
    // folder on a drive that is not there must not keep the program from starting.
    if (auto made = folders::create(paths.recordings_dir); !made)
        log::warn(kSetupTarget, "the recordings folder cannot be made; recording waits for it",
                  {log::text("folder", utf8::lossy(paths.recordings_dir.string())),
                   log::error(made.error())});
    return paths;
}

// A failure that concerns a file or folder names it: the user is the one to look at it.
auto naming(const std::filesystem::path& path) {
    return [path](const auto& error) { return Message{path.string() + ": " + display(error)}; };
}

struct Stored {
    Settings settings;
    WatchWindow watch;
};

// 7-11. Setup's own connection: the recordings on disk are catalogued and the settings read.
// The first connection reads every page before anything writes to the file.
std::expected<Stored, Message> read_settings(const Paths& paths, bridge::MacOs& platform) {
    QOV_TRY_AS(store, Store::open_checked(paths.database), naming(paths.database));
    QOV_CHECK_AS(store.import_recordings(paths.recordings_dir), naming(paths.recordings_dir));
    QOV_TRY_AS(settings, store.settings(), wrap);
    login_item::offer_once(store, settings, platform);
    QOV_TRY_AS(watch, WatchWindow::try_from(settings.watch_window), wrap);
    return Stored{std::move(settings), watch};
}

// 12-13. The Google account.
AuthHandle load_account(const std::shared_ptr<bridge::MacOs>& platform) {
    return AuthHandle::load(
        build_auth_config([platform](const std::string& url) { return platform->open(url); }),
        google::http_client(), keychain_store());
}

// 14-18. The status document.
StatusHandle make_status(const std::shared_ptr<GtkApp>& app, const Settings& settings,
                         Account account, const Paths& paths, Sender<shell::MenuWake> wake) {
    Status initial;
    initial.cloud =
        cloud::cloud(settings.cloud_notice_acknowledged, account, std::nullopt, std::nullopt);
    initial.account = account;
    initial.watch_window = settings.watch_window;
    initial.record_unscheduled = settings.record_unscheduled;
    initial.setup_complete = settings.setup_complete;
    initial.recordings_folder = utf8::lossy(paths.recordings_dir.string());
    return StatusHandle(app, initial, std::move(wake));
}

// 20. The calendar worker, handed to the menu's sign-in entry too.
std::expected<Sender<calendar::Message>, Message> start_calendar(const Paths& paths,
                                                                 const StatusHandle& status,
                                                                 const AuthHandle& auth,
                                                                 CalendarSlot& slot) {
    QOV_TRY_AS(store, Store::open(paths.database), wrap);
    QOV_TRY_AS(calendar,
               calendar::start(
                   [status](Account a, std::optional<Instant> synced,
                            const std::optional<std::string>& sign_in_failure,
                            const std::optional<std::string>& token_unreadable) {
                       status.update([&](Status& s) {
                           s.account = a;
                           s.last_synced = synced;
                           s.sign_in_failure = sign_in_failure;
                           s.token_unreadable = token_unreadable;
                       });
                   },
                   std::move(store), auth),
               wrap);
    std::lock_guard lock(slot.mutex);
    slot.sender = calendar;
    return calendar;
}

// 21-23. The work gate and the pipeline.
std::expected<std::shared_ptr<WorkGate>, Message> start_pipeline(
    const std::shared_ptr<GtkApp>& app, const StatusHandle& status, AuthHandle auth,
    const Paths& paths, const std::shared_ptr<bridge::MacOs>& platform) {
    auto gate = std::make_shared<WorkGate>([] { pipeline::wake(); });
    auth.on_change([] { pipeline::wake(); });
    QOV_TRY_AS(store, Store::open(paths.database), wrap);
    pipeline::start(
        pipeline::Setup{app, status, auth, gate, paths.audio_dir, paths.recordings_dir, platform,
                        std::make_shared<const pipeline::Service>(pipeline::build_service())},
        std::move(store));
    return gate;
}

// 24-25. The orchestrator and the quit guard.
std::expected<void, Message> start_sessions(const std::shared_ptr<GtkApp>& app,
                                            const std::shared_ptr<bridge::MacOs>& platform,
                                            const StatusHandle& status,
                                            const std::shared_ptr<WorkGate>& gate,
                                            const Paths& paths, const Stored& stored) {
    QOV_TRY_AS(store, Store::open(paths.database), wrap);
    // Before the orchestrator starts, so no capture can be writing a temporary file yet.
    const auto clock = sessions::system_clock();
    leftovers::claim(store, paths.recordings_dir, clock->utc(), clock->zone());
    QOV_CHECK_AS(sessions::start(sessions::Context{app, platform, status, gate, clock, {}},
                                 std::move(store), stored.watch,
                                 stored.settings.record_unscheduled.slack, paths.recordings_dir),
                 wrap);
    platform->guard_termination(
        [] { return sessions::may_exit(); },
        [status] {
            log::error(kSetupTarget, "quit, logout, and restart will not wait to save a recording");
            status.update([](Status& s) { s.quit_unguarded = true; });
        });
    return {};
}

// 26. The menu refresher.
std::expected<void, Message> start_menu_refresher(const Paths& paths, const StatusHandle& status,
                                                  const std::shared_ptr<GtkTray>& tray,
                                                  const std::shared_ptr<bridge::MacOs>& platform,
                                                  Receiver<shell::MenuWake> wake) {
    QOV_TRY_AS(store, Store::open(paths.database), wrap);
    tray::Refresher refresher(status, std::move(store), tray, platform);
    refresher.hours = desktop_hours();
    QOV_CHECK_AS(tray::start(std::move(refresher), std::move(wake)), wrap);
    return {};
}

// 27. The media listener the page plays from. The web engine plays media only from it: without
// it every page would get addresses that nobody serves, so, like a thread start-up needs, it is
// fatal.
std::expected<void, Message> start_media(GtkApp& app, const Paths& paths, Running& running) {
    auto started = meeting_page::MediaListener::start({paths});
    if (!started)
        return std::unexpected(Message{"the media server did not start: " + started.error().text});
    running.media = std::move(*started);
    app.set_media_origin(running.media->origin());
    return {};
}

// 28. First run opens setup; later starts check the permissions. Where no tray shows the
// program, the window is the only place it shows: it opens at every start.
void check_setup(const std::shared_ptr<GtkApp>& app, const Settings& settings,
                 const std::shared_ptr<bridge::MacOs>& platform, Account account) {
    if (!settings.setup_complete) {
        log::info(kSetupTarget, "first run; opening setup");
        app->open(window::Section::Setup);
        return;
    }
    if (!tray_shown()) {
        log::info(kSetupTarget, "no system tray shows the program; opening its window");
        app->open(window::Section::Upcoming);
    }
    std::weak_ptr<GtkApp> weak = app;
    startup::start_check(platform, account, [weak] {
        if (auto a = weak.lock()) a->open(window::Section::Setup);
    });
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

std::expected<void, Message> setup(const std::shared_ptr<GtkApp>& app, window::Launches& launches,
                                   Running& running) {
    const config::Config& config = app->config();
    QOV_TRY(home, home_folder());

    auto platform = start_native(app, home, running);
    self_update(config);
    auto calendar_slot = std::make_shared<CalendarSlot>();
    QOV_TRY(tray, make_tray(app, calendar_slot));
    app->carry_menu(tray);
    QOV_TRY(paths, make_folders(config, home));
    install_application_entry(config, home);
    QOV_TRY(stored, read_settings(paths, *platform));
    const Settings& settings = stored.settings;
    auto auth = load_account(platform);
    const Account account = auth.account();
    auto [wake_tx, wake_rx] = channel<shell::MenuWake>();
    StatusHandle status = make_status(app, settings, account, paths, std::move(wake_tx));
    QOV_TRY(calendar, start_calendar(paths, status, auth, *calendar_slot));
    running.keychain_watch =
        watch_keychain([calendar] { (void)calendar.send(calendar::message::StoreChanged{}); });
    QOV_TRY(gate, start_pipeline(app, status, auth, paths, platform));
    QOV_CHECK(start_sessions(app, platform, status, gate, paths, stored));
    QOV_CHECK(start_menu_refresher(paths, status, tray, platform, std::move(wake_rx)));
    QOV_CHECK(start_media(*app, paths, running));
    // The commands' shared state.
    app->set_commands(std::make_shared<const commands::Context>(commands::Context{
        app, platform, sessions::system_clock(), paths, status, auth, calendar,
        std::make_shared<SettingsLock>(), std::make_shared<commands::DurationCache>(),
        app->pending(), &sessions::RUNNING, running.media->address_origin()}));
    // A second launch during start-up opened nothing yet; it comes before start-up's own window.
    std::weak_ptr<GtkApp> weak = app;
    launches.ready([weak](std::string token) {
        if (auto a = weak.lock()) a->open_activated(window::Section::Upcoming, std::move(token));
    });
    check_setup(app, settings, platform, account);
    return {};
}

}  // namespace qov::program
