// Qovmark: the program's entry. The configuration is made first, on a thread of its own; then
// the single-instance guard, the shell, and the run loop, with setup once the loop is ready.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "QovmarkMac/host/linux/glib_main_thread.h"
#include "app/config.h"
#include "app/instance.h"
#include "app/logging.h"
#include "app/program/gtk_app.h"
#include "app/program/setup.h"
#include "app/program/web_engine.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/thread_heaps.h"
#include "base/user_folders.h"
#include "bridge/macos.h"

namespace {

using qov::config::Config;

// The configuration holds the whole interface; its creation gets a stack of 8 MiB.
std::expected<Config, qov::Message> create_config() {
    std::expected<Config, qov::Message> made = std::unexpected(qov::Message{"not created"});
    if (auto ran = qov::run_with_stack("qov-context", 8 * 1024 * 1024,
                                       [&made] { made = qov::config::create(); });
        !ran)
        return std::unexpected(qov::Message{"the context thread did not start"});
    return made;
}

struct Started {
    std::shared_ptr<qov::program::GtkApp> app;
    qov::window::Launches& launches;
    bool failed = false;
    qov::program::Running running{};  // kept until the process ends
};

// The log file, where it could be had; none when the failure came before the home folder was
// known or the log could not be written there.
std::optional<std::filesystem::path> log_file() {
    auto home = qov::home_folder();
    if (!home) return std::nullopt;
    auto file = qov::bridge::log_folder(*home) / qov::logging::kFileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

// Started from the desktop, the program has no terminal: the reason must be on screen, with the
// log that holds what led to it. Closing the dialog ends the program.
void show_failure(const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "Qovmark could not start");
    std::string shown = text;
    if (auto file = log_file()) shown += "\n\nThe log is in " + file->string();
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shown.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Qovmark could not start");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// A failure before the toolkit is up reaches the log, where it can be written, and the user in
// the same dialog, where a display answers; it ends as a failed set-up ends, without the exit
// handlers of what the toolkit loaded.
[[noreturn]] void fail_before_setup(int& argc, char**& argv, const std::string& text, int status) {
    if (auto home = qov::home_folder()) {
        if (auto sink = qov::logging::open_log(qov::bridge::log_folder(*home)))
            qov::log::install(std::move(*sink));
    }
    if (qov::log::has_sink())
        qov::log::error("qovmark", "could not start", {qov::log::text("error", text)});
    if (gtk_init_check(&argc, &argv)) show_failure(text);
    std::fflush(nullptr);
    std::_Exit(status);
}

gboolean run_setup(gpointer data) {
    auto* started = static_cast<Started*>(data);
    std::expected<void, qov::Message> done;
    try {
        done = qov::program::setup(started->app, started->launches, started->running);
    } catch (const std::exception& e) {
        done = std::unexpected(qov::Message{e.what()});
    }
    if (!done) {
        std::fprintf(stderr, "Qovmark could not start: %s\n", done.error().text.c_str());
        qov::log::error("qovmark", "could not start", {qov::log::error(done.error())});
        show_failure(done.error().text);
        started->failed = true;
        gtk_main_quit();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a thread keeps the heap it was given, and the configuration starts one.
    qov::cap_thread_heaps();
    auto config = create_config();
    if (!config) {
        std::fprintf(stderr, "could not create the application context: %s\n",
                     config.error().text.c_str());
        fail_before_setup(argc, argv, config.error().text, 101);
    }
    config->identifier = qov::Build(qov::config::flavour()).identifier(config->identifier);

    auto main_thread = std::make_shared<QovmarkMac::host::GlibMainThread>();
    std::shared_ptr<qov::program::GtkApp> app;

    // A second launch hands over to the first and ends.
    qov::instance::Handover mine;
    for (int i = 1; i < argc; ++i) mine.args.emplace_back(argv[i]);
    // The launcher's leave for the first copy's window to take the focus: a Wayland compositor's
    // token, else an X11 startup id.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* token = std::getenv(name);
        if (token != nullptr && *token != '\0') {
            mine.activation_token = token;
            break;
        }
    }
    std::error_code ec;
    mine.working_folder = std::filesystem::current_path(ec).string();
    auto socket = qov::instance::socket_path(config->identifier);
    if (!socket) {
        std::fprintf(stderr, "Failed to build Qovmark: %s\n", socket.error().text.c_str());
        fail_before_setup(argc, argv, socket.error().text, 1);
    }
    // Declared before the guard, so it outlives the guard's thread, which calls it.
    qov::window::Launches launches;
    auto guard =
        qov::instance::acquire(*socket, mine, [&launches](qov::instance::Handover handover) {
            launches.handed_over(std::move(handover.activation_token));
        });
    if (!guard) {
        const std::string text = socket->string() + ": " + guard.error().text;
        std::fprintf(stderr, "Failed to build Qovmark: %s\n", text.c_str());
        fail_before_setup(argc, argv, text, 1);
    }
    if (std::holds_alternative<qov::instance::HandedOver>(*guard)) return 0;

    const bool first_start = qov::program::first_start(*config);

    // GTK's X11 side loads the GL driver (tens of megabytes) when the display opens; the page
    // draws without it, and a program that mostly sits in the menu bar should stay small.
    g_setenv("GDK_GL", "disable", FALSE);
    // Without GL the window takes the page's frames through memory anyway; the engine's GPU
    // buffer path would only set up the GL driver first, which delays the first page.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The window's application id (Wayland) and class (X11) name the program's desktop entry,
    // so task managers show its icon.
    g_set_prgname(config->identifier.c_str());
    gdk_set_program_class(config->identifier.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Failed to build Qovmark: no display to show the window on\n");
        return 1;
    }
    app = std::make_shared<qov::program::GtkApp>(std::move(*config), main_thread);
    // The engine loads while the program starts, so the first window, opened at the end of a first
    // start or later from the menu bar, waits only for its page; until then the program keeps of
    // the engine only what its loading wrote. Begun only now: the toolkit's start changes the
    // environment, which another thread must not read meanwhile.
    qov::program::load_web_engine_early([program = std::weak_ptr(app), first_start] {
        if (auto loaded = program.lock(); loaded && !first_start) loaded->engine_loaded();
    });

    Started started{app, launches};
    g_idle_add(run_setup, &started);
    gtk_main();

    const bool relaunch = app->relaunch_requested();
    main_thread->close();
    // The name is free for the next copy, the relaunched one included.
    std::get<std::unique_ptr<qov::instance::Guard>>(*guard).reset();
    if (relaunch && !started.failed) app->restart_process();
    // Threads that still run (workers, refresher, or those a failed setup had started) end with
    // the process.
    std::fflush(nullptr);
    std::_Exit(started.failed ? 1 : 0);
}
