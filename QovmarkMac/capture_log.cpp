#include "QovmarkMac/capture_log.h"

#include <syslog.h>

#include <mutex>

#include "base/log.h"

namespace QovmarkMac {
namespace {

std::mutex g_logMutex;
int g_recorders = 0;
std::vector<std::string> g_lines;

void write(const LogChannel& channel, int priority, std::string_view level,
           std::string_view message) {
    {
        std::lock_guard lock(g_logMutex);
        if (g_recorders > 0) {
            g_lines.push_back(std::string(channel.category()) + " " + std::string(level) + ": " +
                              std::string(message));
        }
    }
    // Many desktops keep no system log: the program's own log has every line too.
    if (qov::log::has_sink())
        qov::log::event(
            priority == LOG_ERR ? qov::log::Level::Error : qov::log::Level::Info, "QovmarkMac",
            "native log",
            {qov::log::raw("channel", channel.category()), qov::log::text("message", message)});
    // Every channel shares the module's subsystem, which names the process in the system log.
    static const std::string ident(channel.subsystem());
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(ident.c_str(), LOG_PID, LOG_USER); });
    // The message is an argument, never the format.
    syslog(LOG_USER | priority, "[%.*s] %.*s", static_cast<int>(channel.category().size()),
           channel.category().data(), static_cast<int>(message.size()), message.data());
}

}  // namespace

void LogChannel::error(std::string_view message) const {
    write(*this, LOG_ERR, "error", message);
}
void LogChannel::info(std::string_view message) const {
    write(*this, LOG_INFO, "info", message);
}

LogRecorder::LogRecorder() {
    std::lock_guard lock(g_logMutex);
    if (g_recorders++ == 0) g_lines.clear();
}

LogRecorder::~LogRecorder() {
    std::lock_guard lock(g_logMutex);
    --g_recorders;
}

std::vector<std::string> LogRecorder::lines() const {
    std::lock_guard lock(g_logMutex);
    return g_lines;
}

bool LogRecorder::contains(std::string_view needle) const {
    std::lock_guard lock(g_logMutex);
    for (const auto& l : g_lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace QovmarkMac
