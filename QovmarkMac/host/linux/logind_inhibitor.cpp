#include "QovmarkMac/host/linux/logind_inhibitor.h"

#include <gio/gunixfdlist.h>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/host/linux/gio_util.h"
#include "base/fd.h"

namespace QovmarkMac::host {

struct LogindInhibitor::State {
    gio::Connection connection;
    bool connected = false;
    bool wanted = false;  // held, or asked for
    bool asking = false;  // an Inhibit call has not answered yet
    qov::Fd lock;         // closing it releases the inhibitor
};

namespace {

using State = LogindInhibitor::State;

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(data));
    State& state = **keep;
    state.asking = false;
    GUnixFDList* raw = nullptr;
    GError* rawError = nullptr;
    gio::Variant reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                       &raw, result, &rawError));
    gio::Error error(rawError);
    std::unique_ptr<GUnixFDList, gio::Unref> fds(raw);
    if (!reply || !fds || g_unix_fd_list_get_length(fds.get()) < 1) {
        appLog.error("Shutdown inhibitor refused: " + gio::text(error));
        return;
    }
    qov::Fd lock(g_unix_fd_list_get(fds.get(), 0, nullptr));
    // Not kept when released while the answer was on its way.
    if (lock && state.wanted) state.lock = std::move(lock);
}

}  // namespace

LogindInhibitor::LogindInhibitor(std::string address)
    : address_(std::move(address)), state_(std::make_shared<State>()) {}

LogindInhibitor::~LogindInhibitor() {
    state_->wanted = false;
    state_->lock.reset();
}

void LogindInhibitor::connect() {
    if (state_->connected) return;
    gio::Error error;
    state_->connection = gio::connect(G_BUS_TYPE_SYSTEM, address_, error);
    state_->connected = true;
    if (!state_->connection)
        appLog.info("No system bus, so shutdown and sleep will not wait for a recording: " +
                    gio::text(error));
}

void LogindInhibitor::hold() {
    if (!state_->connection || state_->wanted) return;
    state_->wanted = true;
    if (state_->asking || state_->lock) return;
    state_->asking = true;
    g_dbus_connection_call_with_unix_fd_list(
        state_->connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "shutdown:sleep", "Qovmark", "A recording is being saved", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, answered,
        new std::shared_ptr<State>(state_));
}

bool LogindInhibitor::holding() const {
    return static_cast<bool>(state_->lock);
}

void LogindInhibitor::release() {
    state_->wanted = false;
    state_->lock.reset();
}

}  // namespace QovmarkMac::host
