// Each exchange with the portal runs on its caller's thread, over a private connection whose
// signals come to a main context of the exchange's own; once a cast is handed out, a thread of
// its own runs that context to hear the session end.
#include "QovmarkMac/host/linux/screencast_portal.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/gio_util.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "base/utf8.h"

namespace QovmarkMac::host {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kUntilRevoked = 2;

// A connection of our own, never the process's shared one: its signals, its closing and its
// exit-on-close setting concern nobody else.
gio::Connection privateBus(const std::string& address, gio::Error& error) {
    std::string resolved = address;
    if (resolved.empty()) {
        GError* raw = nullptr;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        error.reset(raw);
        if (!found) return nullptr;
        resolved = found;
        g_free(found);
    }
    auto connection = gio::connect(G_BUS_TYPE_SESSION, resolved, error);
    if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

HostError portalError(std::string text, std::int64_t code = 0) {
    return HostError{HostError::Domain::captureStream, code, std::move(text)};
}

// The portal's answer to one request.
struct Answer {
    std::uint32_t response = 2;  // 0 granted, 1 cancelled by the user, 2 ended otherwise
    gio::Variant results;        // a{sv}
};

enum class Waited { answered, timedOut, failed };

std::string lookupString(GVariant* results, const char* key) {
    gio::Variant value(results ? g_variant_lookup_value(results, key, nullptr) : nullptr);
    if (value && (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return g_variant_get_string(value.get(), nullptr);
    return {};
}

class Conversation {
  public:
    explicit Conversation(const std::string& address) : context_(g_main_context_new()) {
        gio::Error error;
        connection_ = privateBus(address, error);
        if (!connection_) {
            problem_ = "The session bus does not answer: " + gio::text(error);
            return;
        }
        std::string sender = g_dbus_connection_get_unique_name(connection_.get()) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        sender_ = sender;
    }

    ~Conversation() {
        stopWatching();
        close();
        g_main_context_unref(context_);
    }

    const std::string& problem() const { return problem_; }
    GDBusConnection* connection() const { return connection_.get(); }
    const std::string& session() const { return session_; }

    // Calls `method` with `arguments` built around the options dictionary holding our request
    // token, and waits for the request's answer until `limit`; a request not answered by then is
    // closed, which takes its dialog away.
    Waited ask(const char* method, const std::function<GVariant*(GVariant* options)>& arguments,
               GVariantBuilder* options, std::chrono::milliseconds limit, Answer& answer) {
        const std::string token = "qov" + std::to_string(++requests_);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        const std::string request = std::string(kPath) + "/request/" + sender_ + "/" + token;
        struct Heard {
            bool answered = false;
            Answer* answer;
        } heard{false, &answer};
        g_main_context_push_thread_default(context_);
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection_.get(), kPortal, "org.freedesktop.portal.Request", "Response",
            request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                auto* h = static_cast<Heard*>(data);
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &h->answer->response, &results);
                h->answer->results.reset(results);
                h->answered = true;
            },
            &heard, nullptr);
        GError* raw = nullptr;
        gio::Variant reply(g_dbus_connection_call_sync(
            connection_.get(), kPortal, kPath, kScreenCast, method,
            arguments(g_variant_builder_end(options)), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, callMilliseconds(), nullptr, &raw));
        gio::Error error(raw);
        Waited waited = Waited::failed;
        if (!reply) {
            problem_ =
                std::string("The screen-sharing portal does not answer: ") + gio::text(error);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
            g_source_set_callback(
                timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
            while (!heard.answered && std::chrono::steady_clock::now() < deadline &&
                   !g_dbus_connection_is_closed(connection_.get()))
                g_main_context_iteration(context_, TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
            if (heard.answered) {
                waited = Waited::answered;
            } else if (g_dbus_connection_is_closed(connection_.get())) {
                problem_ = "The screen-sharing portal went away";
            } else {
                waited = Waited::timedOut;
                g_dbus_connection_call(connection_.get(), kPortal, request.c_str(),
                                       "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            }
        }
        g_dbus_connection_signal_unsubscribe(connection_.get(), subscription);
        g_main_context_pop_thread_default(context_);
        return waited;
    }

    // CreateSession; false with problem() set when it failed.
    bool createSession() {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string("qov"));
        Answer answer;
        const auto waited = ask(
            "CreateSession", [](GVariant* o) { return g_variant_new("(@a{sv})", o); }, &options,
            limits_.call, answer);
        if (waited != Waited::answered || answer.response != 0) {
            if (problem_.empty()) problem_ = "The screen-sharing portal made no session";
            return false;
        }
        session_ = lookupString(answer.results.get(), "session_handle");
        if (session_.empty()) problem_ = "The screen-sharing portal named no session";
        return !session_.empty();
    }

    // SelectSources then Start, with `token` if any; Start waits up to `startLimit`.
    Waited choose(const std::optional<std::string>& token, std::chrono::milliseconds startLimit,
                  Answer& started) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(kUntilRevoked));
        if (token)
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(token->c_str()));
        const std::string session = session_;
        auto withSession = [&session](GVariant* o) {
            return g_variant_new("(o@a{sv})", session.c_str(), o);
        };
        Answer selected;
        const auto waited = ask("SelectSources", withSession, &options, limits_.call, selected);
        if (waited != Waited::answered) return waited;
        if (selected.response != 0) {
            started.response = selected.response;
            return Waited::answered;
        }
        GVariantBuilder startOptions;
        g_variant_builder_init(&startOptions, G_VARIANT_TYPE_VARDICT);
        return ask(
            "Start",
            [&session](GVariant* o) { return g_variant_new("(os@a{sv})", session.c_str(), "", o); },
            &startOptions, startLimit, started);
    }

    // The connection to PipeWire the session's streams are reached on; none on failure.
    qov::Fd openPipeWireRemote() {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        GUnixFDList* list = nullptr;
        GError* raw = nullptr;
        gio::Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection_.get(), kPortal, kPath, kScreenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, callMilliseconds(), nullptr, &list, nullptr, &raw));
        gio::Error error(raw);
        qov::Fd fd;
        if (reply && list) {
            gint32 handle = -1;
            g_variant_get(reply.get(), "(h)", &handle);
            fd = qov::Fd(g_unix_fd_list_get(list, handle, nullptr));
        }
        if (list) g_object_unref(list);
        if (!fd)
            problem_ =
                std::string("The screen-sharing portal handed out no PipeWire connection: ") +
                gio::text(error);
        return fd;
    }

    // Ends the session, and with it the cast.
    void close() {
        if (session_.empty() || !connection_) return;
        GError* raw = nullptr;
        gio::Variant reply(g_dbus_connection_call_sync(
            connection_.get(), kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, callMilliseconds(), nullptr, &raw));
        gio::Error error(raw);
        session_.clear();
    }

    // From now on a thread hears the session end (closed by the desktop or the user, or the
    // portal gone) and tells `ended`, once.
    void startWatching() {
        g_main_context_push_thread_default(context_);
        auto closed = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer data) {
            static_cast<Conversation*>(data)->end("The screen-sharing session was closed");
        };
        watches_[0] = g_dbus_connection_signal_subscribe(
            connection_.get(), kPortal, "org.freedesktop.portal.Session", "Closed",
            session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, closed, this, nullptr);
        auto owner = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
            const gchar* now = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &now);
            if (now && !*now)
                static_cast<Conversation*>(data)->end("The screen-sharing portal went away");
        };
        watches_[1] = g_dbus_connection_signal_subscribe(
            connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, owner, this, nullptr);
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = qov::start_thread_or_throw("qov-portal", [loop = loop_, context = context_] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
    }

    void watch(std::function<void(const HostError&)> ended) {
        std::lock_guard lock(endedMutex_);
        ended_ = std::move(ended);
        if (ended_ && endedWith_) ended_(*endedWith_);
    }

    struct Limits {
        std::chrono::milliseconds call{10000};
    } limits_;

  private:
    int callMilliseconds() const { return static_cast<int>(limits_.call.count()); }

    void end(const std::string& text) {
        std::lock_guard lock(endedMutex_);
        if (endedWith_) return;
        endedWith_ = portalError(text);
        if (ended_) ended_(*endedWith_);
    }

    void stopWatching() {
        if (loop_) {
            // Quit from inside the loop: a quit that came before the thread entered it would
            // be forgotten there, and the join would wait for ever.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
            if (thread_.joinable()) thread_.join();
            g_main_loop_unref(loop_);
            loop_ = nullptr;
        }
        for (guint& w : watches_) {
            if (w) g_dbus_connection_signal_unsubscribe(connection_.get(), w);
            w = 0;
        }
        // Unsubscribed callbacks may still be queued on the context: let them run out.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

    GMainContext* context_;
    gio::Connection connection_;
    std::string problem_;
    std::string sender_;
    std::string session_;
    unsigned requests_ = 0;
    guint watches_[2] = {0, 0};
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex endedMutex_;
    std::function<void(const HostError&)> ended_;
    std::optional<HostError> endedWith_;
};

class PortalCast final : public ScreenCast {
  public:
    PortalCast(std::unique_ptr<Conversation> conversation, qov::Fd fd, std::uint32_t node)
        : conversation_(std::move(conversation)), fd_(std::move(fd)), node_(node) {}
    qov::Fd takeConnection() override { return std::move(fd_); }
    std::uint32_t node() const override { return node_; }
    void watch(std::function<void(const HostError&)> ended) override {
        conversation_->watch(std::move(ended));
    }

  private:
    std::unique_ptr<Conversation> conversation_;
    qov::Fd fd_;
    std::uint32_t node_;
};

// The first stream's node, or none.
std::optional<std::uint32_t> firstNode(GVariant* results) {
    gio::Variant streams(
        results ? g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))
                : nullptr);
    if (!streams || g_variant_n_children(streams.get()) == 0) return std::nullopt;
    std::uint32_t node = 0;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, nullptr);
    return node;
}

}  // namespace

bool screenCastPortalPresent(const std::string& busAddress) {
    gio::Error error;
    auto connection = privateBus(busAddress, error);
    if (!connection) return false;
    GError* raw = nullptr;
    gio::Variant reply(g_dbus_connection_call_sync(
        connection.get(), kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, "AvailableSourceTypes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    gio::Error failed(raw);
    if (!reply) return false;
    gio::Variant types;
    {
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        types.reset(inner);
    }
    return types && g_variant_is_of_type(types.get(), G_VARIANT_TYPE_UINT32) &&
           (g_variant_get_uint32(types.get()) & kMonitor) != 0;
}

ScreenCastPortal::ScreenCastPortal(ScreenCastPortalOptions options)
    : options_(std::move(options)) {}

// A restore token is a short text; anything else in the grant's place is no grant.
constexpr std::size_t kMaxGrantBytes = 4096;

std::optional<std::string> ScreenCastPortal::token() {
    std::lock_guard lock(mutex_);
    // Without following a link and without waiting: every status poll asks.
    auto text = qov::private_files::read_small_file(options_.grantFile, kMaxGrantBytes);
    if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    std::string problem;
    if (!text) {
        problem = text.error() == std::errc::too_many_symbolic_link_levels ? "it is a symbolic link"
                                                                           : text.error().message();
    } else if (text->empty()) {
        problem = "it is empty";
    } else if (!qov::utf8::valid(*text) || std::any_of(text->begin(), text->end(), [](char c) {
                   return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
               })) {
        problem = "it is not a token's text";
    } else {
        return std::move(*text);
    }
    // Gone, the next cast asks again, and this is said once.
    std::error_code ec;
    std::filesystem::remove(options_.grantFile, ec);
    appLog.error("The screen-recording grant was dropped: " + problem);
    return std::nullopt;
}

void ScreenCastPortal::keep(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (auto made = qov::private_files::create_folders(options_.grantFile.parent_path()); !made) {
        appLog.error("The screen-recording grant cannot be kept: " + made.error().message());
        return;
    }
    if (auto kept = qov::private_files::write_file_atomically(options_.grantFile, token); !kept)
        appLog.error("The screen-recording grant cannot be kept: " + kept.error().message());
}

void ScreenCastPortal::forget() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::remove(options_.grantFile, ec);
}

bool ScreenCastPortal::granted() {
    return token().has_value();
}

bool ScreenCastPortal::request() {
    if (granted()) return true;
    Conversation conversation(options_.busAddress);
    conversation.limits_.call = options_.callLimit;
    if (!conversation.problem().empty() || !conversation.createSession()) {
        appLog.error("Screen recording not asked for: " + conversation.problem());
        return false;
    }
    Answer started;
    const auto waited = conversation.choose(std::nullopt, options_.dialogLimit, started);
    if (waited == Waited::failed) {
        appLog.error("Screen recording not asked for: " + conversation.problem());
        return false;
    }
    if (waited == Waited::timedOut || started.response != 0) return false;
    const std::string token = lookupString(started.results.get(), "restore_token");
    if (token.empty()) {
        appLog.error("The screen-sharing portal keeps no grant: every recording would ask");
        return false;
    }
    keep(token);
    return true;
}

std::expected<std::unique_ptr<ScreenCast>, HostError> ScreenCastPortal::cast() {
    auto held = token();
    if (!held)
        return std::unexpected(
            portalError("Screen recording is not granted", kCaptureStreamUserDeclined));
    auto conversation = std::make_unique<Conversation>(options_.busAddress);
    conversation->limits_.call = options_.callLimit;
    if (!conversation->problem().empty() || !conversation->createSession())
        return std::unexpected(portalError(conversation->problem()));
    Answer started;
    const auto waited = conversation->choose(held, options_.restoreLimit, started);
    if (waited == Waited::failed) return std::unexpected(portalError(conversation->problem()));
    if (waited == Waited::timedOut || started.response != 0) {
        // The portal asks the user again, or refused: the grant is gone, and the next request
        // for the permission shows the dialog, not this start.
        forget();
        captureLog.error("The screen-sharing portal no longer honours the grant");
        return std::unexpected(portalError("The screen-recording grant is no longer honoured",
                                           kCaptureStreamUserDeclined));
    }
    // Each session answers the token that the next one restores.
    if (auto next = lookupString(started.results.get(), "restore_token"); !next.empty()) keep(next);
    auto node = firstNode(started.results.get());
    if (!node) return std::unexpected(portalError("The screen-sharing portal cast no screen"));
    qov::Fd fd = conversation->openPipeWireRemote();
    if (!fd) return std::unexpected(portalError(conversation->problem()));
    conversation->startWatching();
    return std::make_unique<PortalCast>(std::move(conversation), std::move(fd), *node);
}

}  // namespace QovmarkMac::host
