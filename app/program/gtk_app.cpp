#include "app/program/gtk_app.h"

#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "app/launch_clock.h"
#include "app/program/clock_format.h"
#include "app/program/gtk_tray.h"
#include "app/program/web_engine.h"
#include "app/quit.h"
#include "app/update/bundle.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace qov::program {

namespace {

constexpr std::string_view kWindowTarget = "qovmark::window";

// The engine's teardown ends on later turns of the loop, when its processes' connections close
// and the processes end (their pages of the engine's files are shared until then): asked early,
// and once more for what a slow ending left.
constexpr guint kGiveBackSeconds[] = {2, 7};

// Defined before any script of the page runs, in the asset page only: the page's one way in.
// It tells the page it runs on Linux, which browser's tabs detection reads (BROWSER is
// replaced by the name as JSON, or null), whether the desktop's clock has 12 hours (HOUR12) and
// whether the desktop shows a system tray (TRAY).
constexpr std::string_view kHostScript = R"js(
(() => {
  const handlers = window.webkit.messageHandlers;
  window.qovmark = {
    os: 'linux',
    browser: BROWSER,
    hour12: HOUR12,
    tray: TRAY,
    // A refusal arrives as an Error whose message is the JSON of { message, code? }.
    invoke(command, args) {
      return handlers.qovmark.postMessage({ command, args: args ?? {} }).catch((e) => {
        let refusal;
        try {
          refusal = JSON.parse(e.message);
        } catch {
          throw e;
        }
        throw refusal;
      });
    },
    startDragging() {
      handlers.qovmarkDrag.postMessage(null);
    },
  };
  // Start-up's measures: the frames after the ones that first show the page's frame, then its
  // content (which waits for the program's first answers); each with the milliseconds since the
  // page's navigation began in the web process, which tell the page's share from the process's.
  const marks = [['frame', '#root > *'], ['content', 'main > *']];
  const first = new MutationObserver(() => {
    while (marks.length > 0 && document.querySelector(marks[0][1])) {
      const [name] = marks.shift();
      requestAnimationFrame(() =>
        requestAnimationFrame(() =>
          handlers.qovmarkPainted.postMessage([name, Math.round(performance.now())])));
    }
    if (marks.length === 0) first.disconnect();
  });
  first.observe(document, { childList: true, subtree: true });
})();
)js";

std::string host_script(const std::optional<std::string>& browser) {
    const json::Value name = browser ? json::Value(*browser) : json::Value(nullptr);
    std::string script(kHostScript);
    constexpr std::string_view kMarker = "BROWSER";
    script.replace(script.find(kMarker), kMarker.size(), json::write(name));
    constexpr std::string_view kHours = "HOUR12";
    script.replace(script.find(kHours), kHours.size(),
                   desktop_hours() == Hours::Twelve ? "true" : "false");
    constexpr std::string_view kTray = "TRAY";
    script.replace(script.find(kTray), kTray.size(), tray_shown() ? "true" : "false");
    return script;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    const WebEngine& web = app->web();
    char* text = web.jsc_value_to_json(value, 0);
    std::string json = text != nullptr ? text : "null";
    g_free(text);
    JSCContext* context = web.jsc_value_get_context(value);
    web.webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    app->invoke(std::move(json), reply, context);
    return TRUE;
}

void on_drag(WebKitUserContentManager*, JSCValue*, gpointer self) {
    static_cast<GtkApp*>(self)->start_dragging();
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    const WebEngine& web = app->web();
    char* text = web.jsc_value_to_json(web.webkit_javascript_result_get_js_value(result), 0);
    auto mark = json::parse(text != nullptr ? text : "", "painted mark");
    g_free(text);
    if (!mark || !mark->is_array() || mark->size() != 2 || !(*mark)[0].is_string() ||
        !(*mark)[1].is_number_integer())
        return;
    const auto name = (*mark)[0].get<std::string>();
    const auto page_ms = (*mark)[1].get<std::int64_t>();
    if (name == "frame")
        app->painted(false, page_ms);
    else if (name == "content")
        app->painted(true, page_ms);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve(request);
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer self) {
    return static_cast<GtkApp*>(self)->decide(decision, static_cast<int>(type)) ? TRUE : FALSE;
}

void on_menu_button(GtkWidget* button, gpointer self) {
    static_cast<GtkApp*>(self)->pop_up_menu(button);
}

void on_destroy(GtkWidget*, gpointer self) {
    static_cast<GtkApp*>(self)->window_destroyed();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self) {
    static_cast<GtkApp*>(self)->web_process_ended(static_cast<int>(reason));
}

gboolean on_key(GtkAccelGroup*, GObject*, guint key, GdkModifierType modifiers, gpointer self) {
    return static_cast<GtkApp*>(self)->key(key, modifiers) ? TRUE : FALSE;
}

// The window's keys, as GTK's accelerators, which match on any keyboard layout and come before
// the page sees the key.
void add_keys(GtkWidget* window, GtkApp* app) {
    GtkAccelGroup* keys = gtk_accel_group_new();
    const std::pair<guint, GdkModifierType> bound[] = {
        {GDK_KEY_F10, GdkModifierType{}},
        {GDK_KEY_q, GDK_CONTROL_MASK},
        {GDK_KEY_w, GDK_CONTROL_MASK},
    };
    for (const auto& [key, modifiers] : bound)
        gtk_accel_group_connect(keys, key, modifiers, GtkAccelFlags{},
                                g_cclosure_new(G_CALLBACK(on_key), app, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), keys);
    g_object_unref(keys);
}

// The web view takes every key and hands back to the window, a moment later, the ones the page left
// alone. A Tab that leaves the page does both: the engine moves the focus out of the view itself,
// then hands the key back, and the window would move the focus on again, past the title bar's
// menu button (and, going back, into the page once more). A Tab handed back is the one the window
// saw last, with the same time; it is dropped once the focus has left the view.
// A Tab from the menu button goes into the page at its first control (Shift+Tab: its last): the
// view, given the focus alone, would resume where the page's own focus left it, and Tab from the
// page's last control would go straight back out to the button.
constexpr std::string_view kFocusPageEdge = R"js(
(() => {
  const controls = [...document.querySelectorAll(
    'button:not(:disabled), [href], input:not(:disabled), textarea:not(:disabled), ' +
    'select:not(:disabled), [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.closest('[inert]') && e.getClientRects().length > 0);
  controls.at(FIRST ? 0 : -1)?.focus();
})();
)js";

gboolean on_window_key(GtkWidget* window, GdkEventKey* event, gpointer self) {
    return static_cast<GtkApp*>(self)->window_key(window, event) ? TRUE : FALSE;
}

// A page whose web process ends more often than this is left as it is: loading it again would
// only end it again.
constexpr std::size_t kWebEndsKept = 3;
constexpr auto kWebEndsSpan = std::chrono::minutes(1);

std::string_view termination_reason(int reason) {
    switch (static_cast<WebKitWebProcessTerminationReason>(reason)) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "ended by the program";
    }
    return "unknown";
}

}  // namespace

GtkApp::GtkApp(config::Config config, std::shared_ptr<QovmarkMac::host::GlibMainThread> main)
    : config_(std::move(config)),
      main_(std::move(main)),
      program_(bundle::executable().value_or("/proc/self/exe")) {}

GtkApp::~GtkApp() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

std::expected<void, Message> GtkApp::emit(std::string_view event, const json::Value& payload) {
    json::Value name = std::string(event);
    const std::string script = "window.qovmark && window.qovmark.emit && window.qovmark.emit(" +
                               json::write(name) + ", " + json::write(payload) + ");";
    auto self = shared_from_this();
    auto posted = main_->post([self, script] {
        if (self->view_ == nullptr) return;
        self->web_->webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
    });
    if (!posted) return std::unexpected(Message{posted.error()});
    return {};
}

bool GtkApp::window_exists(std::string_view label) {
    return label == config_.granted_window && window_open_.load();
}

bool GtkApp::request_restart() {
    auto self = shared_from_this();
    auto posted = main_->post([self] {
        self->relaunch_ = true;
        self->exit_now();
    });
    return posted.has_value();
}

void GtkApp::restart_process() {
    std::fflush(nullptr);
    const Message failed = bundle::relaunch(program_, {"qovmark"});
    log::error("qovmark", "the program could not start again", {log::error(failed)});
    std::_Exit(1);
}

void GtkApp::request_exit(std::optional<int> code) {
    if (quit::on_exit_requested(code) == quit::Decision::Exit) exit_now();
}

void GtkApp::exit_now() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkApp::open(window::Section section) {
    window::open(*main_, shared_from_this(), *pending_, section);
}

void GtkApp::open_activated(window::Section section, std::string token) {
    // Posted before the opening, so that the showing finds it.
    if (!token.empty()) {
        auto posted = main_->post(
            [self = shared_from_this(), token = std::move(token)] { self->activation_ = token; });
        if (!posted)
            log::warn(kWindowTarget, "could not pass on the launch's activation",
                      {log::text("error", posted.error())});
    }
    open(section);
}

void GtkApp::take_activation() {
    if (activation_.empty() || window_ == nullptr) return;
    const std::string token = std::exchange(activation_, {});
    log::info(kWindowTarget, "the window takes the launch's activation",
              {log::text("token", token)});
#ifdef GDK_WINDOWING_WAYLAND
    // The compositor's token goes with the next focus request, which the presenting makes.
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        return;
    }
#endif
    // On X11 the id ends the launcher's startup notification and carries the time of the user's
    // launch, which lets the window manager give the window the focus.
    gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
}

void GtkApp::set_commands(std::shared_ptr<const commands::Context> context) {
    std::lock_guard lock(mutex_);
    commands_ = std::move(context);
}

void GtkApp::set_media_origin(std::string origin) {
    std::lock_guard lock(mutex_);
    media_origin_ = std::move(origin);
}

std::shared_ptr<const commands::Context> GtkApp::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::expected<void, Message> GtkApp::show(window::Section section) {
    if (window_ == nullptr) return create_window();
    if (auto sent = emit("navigate", window::to_json(section)); !sent) return sent;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    take_activation();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Message> GtkApp::create_window() {
    opened_at_ = std::chrono::steady_clock::now();
    window_painted_ = false;
    // The engine's load began at start on a thread of its own (load_web_engine_early); the first
    // window waits here for what is left of it, and makes its context.
    if (web_ == nullptr) {
        QOV_TRY(engine, web_engine());
        web_ = engine;
    }
    if (web_context_ == nullptr) {
        // The page keeps nothing between windows (what it shows is the program's), so the engine
        // keeps no cache, cookies or storage on disk, and the network process that starts with
        // each window has none to open.
        web_context_ = web_->webkit_web_context_new_ephemeral();
        WebKitSecurityManager* security =
            web_->webkit_web_context_get_security_manager(web_context_);
        web_->webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
        web_->webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
        web_->webkit_web_context_register_uri_scheme(web_context_, kScheme.data(), on_scheme, this,
                                                     nullptr);
    }
    WebKitUserContentManager* content = web_->webkit_user_content_manager_new();
    const gchar* allow[] = {"qovmark://localhost/*", nullptr};
    const std::string host = host_script(browser_name_ ? browser_name_() : std::nullopt);
    WebKitUserScript* script =
        web_->webkit_user_script_new(host.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    web_->webkit_user_content_manager_add_script(content, script);
    web_->webkit_user_script_unref(script);
    web_->webkit_user_content_manager_register_script_message_handler_with_reply(content, "qovmark",
                                                                                 nullptr);
    web_->webkit_user_content_manager_register_script_message_handler(content, "qovmarkDrag");
    web_->webkit_user_content_manager_register_script_message_handler(content, "qovmarkPainted");
    g_signal_connect(content, "script-message-with-reply-received::qovmark", G_CALLBACK(on_invoke),
                     this);
    g_signal_connect(content, "script-message-received::qovmarkDrag", G_CALLBACK(on_drag), this);
    g_signal_connect(content, "script-message-received::qovmarkPainted", G_CALLBACK(on_painted),
                     this);

    view_ = static_cast<WebKitWebView*>(g_object_new(web_->webkit_web_view_get_type(),
                                                     "web-context", web_context_,
                                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    watch_release(view_);
    watch_release(web_context_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // The load starts the web process, whose start is most of the first frame's wait: asked before
    // the window is built, so the two overlap.
    load_page();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    watch_release(window_);
    gtk_window_set_title(GTK_WINDOW(window_), config_.product_name.c_str());
    // Wide enough for the recordings table to show every status cell on one line.
    gtk_window_set_default_size(GTK_WINDOW(window_), 1040, 640);
    GdkGeometry minimum{};
    minimum.min_width = 800;
    minimum.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), reinterpret_cast<GtkWidget*>(view_));
    if (!tray_shown()) carry_menu_bar();
    add_keys(window_, this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_window_key), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    window_open_ = true;

    // Realized first, so that the activation's time and id are on the window when it maps.
    gtk_widget_realize(window_);
    take_activation();
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

void GtkApp::load_page() {
    web_->webkit_web_view_load_uri(
        view_, (std::string(window::kPageOrigin) + std::string(assets::kEntry)).c_str());
}

bool GtkApp::key(unsigned key, unsigned modifiers) {
    if (window_ == nullptr) return false;
    if (key == GDK_KEY_F10 && modifiers == 0) {
        if (menu_button_ == nullptr) return false;
        pop_up_menu(menu_button_);
        return true;
    }
    if (modifiers != GDK_CONTROL_MASK) return false;
    if (key == GDK_KEY_q) {
        // The menu's own Quit, which the quit guard answers.
        if (auto tray = tray_.lock())
            tray->chosen(tray::MenuAction::Quit);
        else
            request_exit(0);
        return true;
    }
    if (key == GDK_KEY_w) {
        gtk_window_close(GTK_WINDOW(window_));
        return true;
    }
    return false;
}

bool GtkApp::window_key(GtkWidget* window, void* key_event) {
    const auto* event = static_cast<const GdkEventKey*>(key_event);
    if (event->keyval != GDK_KEY_Tab && event->keyval != GDK_KEY_ISO_Left_Tab &&
        event->keyval != GDK_KEY_KP_Tab)
        return false;
    const LastKey key{event->time, event->hardware_keycode};
    const bool handed_back = key == last_tab_;
    last_tab_ = key;
    auto* view = reinterpret_cast<GtkWidget*>(view_);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (handed_back) {
        if (focus == view || view == nullptr) return false;
        // The view lets the next key it is given pass, taking it for the one it handed back: it
        // is given this one, or it would let the page's next Tab go to the window.
        gtk_widget_event(view, reinterpret_cast<GdkEvent*>(const_cast<GdkEventKey*>(event)));
        return true;
    }
    if (focus == nullptr || focus != menu_button_ || view == nullptr) return false;
    const bool first =
        (event->state & GDK_SHIFT_MASK) == 0 && event->keyval != GDK_KEY_ISO_Left_Tab;
    std::string script(kFocusPageEdge);
    constexpr std::string_view kFirst = "FIRST";
    script.replace(script.find(kFirst), kFirst.size(), first ? "true" : "false");
    gtk_widget_grab_focus(view);
    web_->webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
    return true;
}

void GtkApp::web_process_ended(int reason) {
    if (view_ == nullptr || static_cast<WebKitWebProcessTerminationReason>(reason) ==
                                WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(web_ends_, [&](auto at) { return now - at > kWebEndsSpan; });
    web_ends_.push_back(now);
    if (web_ends_.size() > kWebEndsKept) {
        log::error(kWindowTarget,
                   "the page's web process keeps ending; the page is not loaded again",
                   {log::text("reason", termination_reason(reason))});
        return;
    }
    log::warn(kWindowTarget, "the page's web process ended; loading the page again",
              {log::text("reason", termination_reason(reason))});
    opened_at_ = now;
    window_painted_ = false;
    load_page();
}

void GtkApp::carry_menu_bar() {
    header_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), config_.product_name.c_str());
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_), state_.c_str());
    GtkWidget* button = gtk_button_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON);
    menu_button_ = button;
    gtk_widget_set_tooltip_text(button, "Menu");
    atk_object_set_name(gtk_widget_get_accessible(button), "Menu");
    g_signal_connect(button, "clicked", G_CALLBACK(on_menu_button), this);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header_), button);
    gtk_window_set_titlebar(GTK_WINDOW(window_), header_);
}

void GtkApp::pop_up_menu(GtkWidget* button) {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    auto tray = tray_.lock();
    if (!tray) return;
    menu_ = tray->window_menu(button);
    gtk_popover_popup(GTK_POPOVER(menu_));
}

void GtkApp::carry_menu(const std::shared_ptr<GtkTray>& tray) {
    tray_ = tray;
    tray->on_state([weak = weak_from_this()](const std::string& state) {
        auto app = weak.lock();
        if (!app) return;
        app->state_ = state;
        if (app->header_ != nullptr)
            gtk_header_bar_set_subtitle(GTK_HEADER_BAR(app->header_), state.c_str());
    });
}

void GtkApp::window_destroyed() {
    window_ = nullptr;
    header_ = nullptr;
    menu_ = nullptr;  // attached to the window's button, it went with it
    menu_button_ = nullptr;
    view_ = nullptr;
    window_open_ = false;
    // A menu-bar program runs for days with its window closed: the engine's context goes with
    // its view, and with it the web and network processes. The next window pays a first paint.
    if (web_context_ != nullptr) {
        g_object_unref(web_context_);
        web_context_ = nullptr;
    }
    give_back_memory_soon();
    // The last window closed: the run loop is asked, and the program stays in the menu bar.
    request_exit(std::nullopt);
}

// A reference kept anywhere to the window, its view or the engine's context would keep the whole
// engine's side of the window (tens of megabytes) for the rest of the run, once per opening.
// Object data goes when the object is finalized; a weak reference would be told already when a
// widget is destroyed, which disposes it whatever references are still held.
void GtkApp::watch_release(void* object) {
    ++window_objects_;
    static const GQuark key = g_quark_from_static_string("qov-window-release");
    g_object_set_qdata_full(G_OBJECT(object), key, new std::weak_ptr<GtkApp>(weak_from_this()),
                            [](gpointer self) {
                                auto* weak = static_cast<std::weak_ptr<GtkApp>*>(self);
                                if (auto app = weak->lock()) app->window_object_released();
                                delete weak;
                            });
}

void GtkApp::window_object_released() {
    if (--window_objects_ == 0 && window_ == nullptr) log::info(kWindowTarget, "window released");
}

void GtkApp::engine_loaded() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
            if (auto app = static_cast<std::weak_ptr<GtkApp>*>(self)->lock())
                app->give_back_memory_soon();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkApp>(weak_from_this()),
        [](gpointer self) { delete static_cast<std::weak_ptr<GtkApp>*>(self); });
}

void GtkApp::give_back_memory_soon() {
    for (const guint seconds : kGiveBackSeconds)
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, seconds,
            [](gpointer self) -> gboolean {
                auto app = static_cast<std::weak_ptr<GtkApp>*>(self)->lock();
                if (app && !app->window_open_) give_back_engine_memory();
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<GtkApp>(weak_from_this()),
            [](gpointer self) { delete static_cast<std::weak_ptr<GtkApp>*>(self); });
}

void GtkApp::painted(bool content, std::int64_t page_ms) {
    if (!content && !window_painted_) {
        window_painted_ = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - opened_at_);
        // The rest of the wait is the web process's start, before the page could begin.
        log::info(kWindowTarget, "window painted",
                  {log::raw("since_open_ms", std::to_string(ms.count())),
                   log::raw("page_ms", std::to_string(page_ms))});
    }
    bool& logged = content ? content_painted_ : painted_;
    if (logged) return;
    logged = true;
    // Only the process's first page says how long start-up took.
    if (auto ms = launch_clock::since_launch_ms())
        log::info(kWindowTarget, content ? "page content painted" : "first painted page",
                  {log::raw("since_launch_ms", std::to_string(*ms))});
}

void GtkApp::start_dragging() {
    if (window_ == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkApp::invoke(std::string message_json, void* reply_ptr, void* js_context) {
    auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
    auto* context = static_cast<JSCContext*>(js_context);
    auto answer_error = [web = web_, reply, context](const std::string& text) {
        const std::string refusal = commands::to_json_text(text);
        web->webkit_script_message_reply_return_error_message(reply, refusal.c_str());
        web->webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    // Only the asset page may run commands.
    const char* uri = view_ != nullptr ? web_->webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || !window::may_invoke(uri)) {
        log::warn(kWindowTarget, "refused a command from another page");
        answer_error("commands are only for Qovmark's own page");
        return;
    }
    auto parsed = json::parse(message_json, "command message");
    if (!parsed || !parsed->is_object() || !parsed->contains("command") ||
        !(*parsed)["command"].is_string()) {
        answer_error("the command message is not readable");
        return;
    }
    std::string name = (*parsed)["command"].get<std::string>();
    json::Value args =
        parsed->contains("args") ? (*parsed)["args"] : json::Value(json::Value::object());
    auto table = commands();
    if (!table) {
        answer_error("Qovmark is still starting");
        return;
    }
    // Handlers block on the store and the native module: never on the main thread.
    const bool queued = runner_.post([main = main_, web = web_, table, name = std::move(name),
                                      args = std::move(args), reply, context] {
        std::optional<commands::Reply> result;
        try {
            result = commands::invoke(*table, name, args);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        std::string ok;
        std::string error;
        bool failed = false;
        if (!result) {
            failed = true;
            error = commands::to_json_text("unknown command " + name);
        } else if (!*result) {
            failed = true;
            error = commands::to_json_text(result->error());
        } else {
            ok = json::write(**result);
        }
        auto posted = main->post([web, reply, context, failed, ok, error] {
            if (failed) {
                web->webkit_script_message_reply_return_error_message(reply, error.c_str());
            } else {
                JSCValue* value = web->jsc_value_new_from_json(context, ok.c_str());
                web->webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            }
            web->webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
        if (!posted) log::warn(kWindowTarget, "a command's answer found no main thread");
    });
    if (!queued) answer_error("Qovmark could not run the command");
}

void GtkApp::serve(void* request_ptr) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    std::string origin;
    {
        std::lock_guard lock(mutex_);
        origin = media_origin_;
    }
    const char* path = web_->webkit_uri_scheme_request_get_path(request);
    auto served =
        assets::serve(*config_.assets, path != nullptr ? path : "/", config_.policy, origin);
    if (!served) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().text.c_str());
        web_->webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = web_->webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string type(served->content_type);
    web_->webkit_uri_scheme_response_set_content_type(response, type.c_str());
    web_->webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = web_->soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    web_->soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (served->policy)
        web_->soup_message_headers_append(headers, "Content-Security-Policy",
                                          served->policy->c_str());
    web_->webkit_uri_scheme_response_set_http_headers(response, headers);
    web_->webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

bool GtkApp::decide(void* decision_ptr, int type) {
    auto* decision = static_cast<WebKitPolicyDecision*>(decision_ptr);
    const auto kind = static_cast<WebKitPolicyDecisionType>(type);
    if (kind != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        kind != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return false;
    // A navigation or new-window decision is a navigation policy decision.
    WebKitNavigationAction* action = web_->webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const char* target =
        web_->webkit_uri_request_get_uri(web_->webkit_navigation_action_get_request(action));
    const std::string uri = target != nullptr ? target : "";
    switch (window::navigation(uri, kind == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                               web_->webkit_navigation_action_is_user_gesture(action))) {
        case window::Navigation::Load:
            web_->webkit_policy_decision_use(decision);
            return true;
        case window::Navigation::OpenInBrowser:
            web_->webkit_policy_decision_ignore(decision);
            if (open_link_) open_link_(uri);
            return true;
        case window::Navigation::Refuse:
            web_->webkit_policy_decision_ignore(decision);
            return true;
    }
    return true;
}

}  // namespace qov::program
