#pragma once
// The interface commands: a table of 21 names, each a plain function of its JSON arguments and
// the shared state that start-up registers, answering one JSON value or a refusal. The
// web-view shell plugs the table in; tests call every command without a window. The names
// are also in app/commands.json, which the page's tests check their side against.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/duration_cache.h"
#include "app/folders.h"
#include "app/locks.h"
#include "app/meeting_page.h"
#include "app/refusal.h"
#include "app/window_section.h"
#include "base/channel.h"
#include "base/json_fwd.h"
#include "core/settings.h"
#include "engine/platform.h"
#include "engine/sessions.h"
#include "engine/shell.h"
#include "engine/status.h"
#include "google/auth.h"
#include "google/calendar.h"

namespace qov::commands {

// What the handlers reach besides their arguments. Start-up fills it once; every call shares
// the same objects.
struct Context {
    std::shared_ptr<shell::Shell> app;  // events to the interface
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<const sessions::Clock> clock;  // today's meetings in the local zone
    Paths paths;
    StatusHandle status;
    AuthHandle auth;
    Sender<calendar::Message> calendar;
    std::shared_ptr<SettingsLock> settings_lock;
    std::shared_ptr<DurationCache> durations;
    std::shared_ptr<window::Pending> pending;
    // The running orchestrator's registration; inputs are dropped while none is registered.
    sessions::Registry* orchestrator = &sessions::RUNNING;
    // Where the meeting page's media addresses point: "media://localhost", or the loopback
    // listener's address origin.
    std::string media_origin = "media://localhost";

    meeting_page::MediaFolders media_folders() const { return {paths}; }
};

using Reply = std::expected<json::Value, Refusal>;

// The command names in the table's order.
const std::vector<std::string_view>& names();

// Runs the command of exactly that name; none when the table has no such name, which the shell
// answers with its own unknown-command error. An argument that is missing or unreadable fails
// before the handler does anything, with a text naming the command and the key. A handler
// that meets a poisoned lock or another exception ends with that exception's text.
std::optional<Reply> invoke(const Context& context, std::string_view name, const json::Value& args);

// The events the commands send to the whole interface; a failed emit is ignored.
void emit_meeting_changed(const Context& context, const RecordingId& id);
void emit_recordings_changed(const Context& context);

}  // namespace qov::commands
