#include "app/commands.h"

#include <array>
#include <exception>
#include <utility>

#include "app/handlers.h"
#include "app/login_item.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "core/setup.h"

namespace qov::commands {
namespace {

constexpr std::string_view kTarget = "qovmark::commands";
constexpr std::string_view kClosedChannel = "sending on a closed channel";

Reply done() {
    return json::Value(nullptr);
}

// Hands the input to the orchestrator when one runs; otherwise it is dropped.
void send_to_orchestrator(const Context& context, sessions::Input input) {
    if (auto* running = context.orchestrator->get()) (void)running->send(std::move(input));
}

// --- the application commands ---

Reply take_section(const Context& context, const Args&) {
    auto section = context.pending->take();
    return section ? window::to_json(*section) : json::Value(nullptr);
}

Reply open_at_login(const Context& context, const Args&) {
    return to_json(context.platform->open_at_login());
}

Reply set_open_at_login(const Context& context, const Args& args) {
    QOV_TRY(on, args.plain<bool>("on"));
    auto held = context.settings_lock->hold();
    QOV_TRY_AS(state, context.platform->set_open_at_login(on), display);
    if (auto marked = mark_open_at_login_offered(context.paths.database); !marked) {
        log::warn(kTarget, "could not record that open at login was offered",
                  {log::error(marked.error())});
    }
    return to_json(state);
}

Reply finish_setup(const Context& context, const Args&) {
    return change_settings(
        context, [](Settings& s) { s.setup_complete = true; },
        [&](Store& store, const Settings& saved) -> Reply {
            login_item::offer_once(store, saved, *context.platform);
            context.status.update([](Status& s) { s.setup_complete = true; });
            return done();
        });
}

Reply stop_recording(const Context& context, const Args& args) {
    QOV_TRY(id, args.record<SessionId>("id", "SessionId", session_id_from_json));
    send_to_orchestrator(context, sessions::input::StopRecording{std::move(id)});
    return done();
}

Reply reveal_recordings_folder(const Context& context, const Args&) {
    QOV_CHECK_AS(folders::create(context.paths.recordings_dir), display);
    if (auto opened = context.platform->open(context.paths.recordings_dir.string()); !opened) {
        // The page says so in place; the log keeps the desktop's own words.
        log::warn(kTarget, "could not show the recordings folder", {log::error(opened.error())});
        return std::unexpected(display(opened.error()));
    }
    return done();
}

Reply set_record_unscheduled(const Context& context, const Args& args) {
    QOV_TRY(value, args.record<RecordUnscheduled>("recordUnscheduled", "struct RecordUnscheduled",
                                                record_unscheduled_from_json));
    const RecordUnscheduled wanted = value;
    return change_settings(
        context, [&](Settings& s) { s.record_unscheduled = wanted; },
        [&](Store&, const Settings&) -> Reply {
            send_to_orchestrator(context, sessions::input::SetRecordUnscheduled{wanted.slack});
            context.status.update([&](Status& s) { s.record_unscheduled = wanted; });
            return to_json(wanted);
        });
}

Reply set_watch_window(const Context& context, const Args& args) {
    QOV_TRY(minutes, args.record<WatchWindowMinutes>("watchWindow", "struct WatchWindowMinutes",
                                                   watch_window_minutes_from_json));
    QOV_TRY_AS(window, WatchWindow::try_from(minutes), display);
    const WatchWindowMinutes wanted = minutes;
    return change_settings(
        context, [&](Settings& s) { s.watch_window = wanted; },
        [&](Store&, const Settings&) -> Reply {
            send_to_orchestrator(context, sessions::input::SetWindow{window});
            context.status.update([&](Status& s) { s.watch_window = wanted; });
            return to_json(wanted);
        });
}

Reply sign_out(const Context& context, const Args&) {
    AuthHandle auth = context.auth;
    auth.sign_out();
    if (!context.calendar.send(calendar::message::SignOut{}))
        return std::unexpected(std::string(kClosedChannel));
    return done();
}

Reply sign_in(const Context& context, const Args&) {
    if (!context.calendar.send(calendar::message::SignIn{}))
        return std::unexpected(std::string(kClosedChannel));
    return done();
}

Reply request_permission(const Context& context, const Args& args) {
    QOV_TRY(permission, 
        args.record<Permission>("permission", "Permission", setup::permission_from_json));
    const auto rows = context.platform->request_permission(permission);
    context.status.wake_menu();
    return setup::to_json(rows);
}

Reply permissions(const Context& context, const Args&) {
    return setup::to_json(context.platform->permissions());
}

Reply status(const Context& context, const Args&) {
    return to_json(context.status.snapshot());
}

using Handler = Reply (*)(const Context&, const Args&);

struct Entry {
    std::string_view name;
    Handler handler;
};

constexpr std::array<Entry, 21> kTable{{
    {"acknowledge_cloud_notice", acknowledge_cloud_notice},
    {"transcribe", transcribe},
    {"skip_processing", skip_processing},
    {"rename_speaker", rename_speaker},
    {"edit_segment", edit_segment},
    {"meeting", meeting},
    {"take_section", take_section},
    {"set_open_at_login", set_open_at_login},
    {"open_at_login", open_at_login},
    {"finish_setup", finish_setup},
    {"stop_recording", stop_recording},
    {"reveal_recordings_folder", reveal_recordings_folder},
    {"reveal", reveal},
    {"recordings", recordings},
    {"set_record_unscheduled", set_record_unscheduled},
    {"set_watch_window", set_watch_window},
    {"sign_out", sign_out},
    {"sign_in", sign_in},
    {"request_permission", request_permission},
    {"permissions", permissions},
    {"status", status},
}};

}  // namespace

const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> all = [] {
        std::vector<std::string_view> out;
        for (const auto& entry : kTable) out.push_back(entry.name);
        return out;
    }();
    return all;
}

std::optional<Reply> invoke(const Context& context, std::string_view name,
                            const json::Value& args) {
    for (const auto& entry : kTable) {
        if (entry.name != name) continue;
        try {
            return entry.handler(context, Args(entry.name, args));
        } catch (const std::exception& e) {
            // A poisoned lock, or a library's failure: this call ends, the others go on.
            log::error(kTarget, "command failed",
                       {log::text("command", entry.name), log::text("error", e.what())});
            return std::unexpected(std::string(e.what()));
        }
    }
    return std::nullopt;
}

void emit_meeting_changed(const Context& context, const RecordingId& id) {
    (void)context.app->emit("meeting-changed", json::Value(id.text()));
}

void emit_recordings_changed(const Context& context) {
    (void)context.app->emit("recordings-changed", json::Value(nullptr));
}

}  // namespace qov::commands
