#include "engine/sessions.h"

#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "core/sync.h"
#include "engine/capture_worker.h"

namespace qov::sessions {

namespace {

constexpr std::string_view kSessionsTarget = "sessions";

class SystemClock final : public Clock {
  public:
    SystemClock() : zone_(local_zone()) {}

    Instant utc() const override {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    }
    std::chrono::steady_clock::time_point steady() const override {
        return std::chrono::steady_clock::now();
    }
    const date::time_zone* zone() const override { return zone_; }

  private:
    static const date::time_zone* local_zone() {
        try {
            return date::current_zone();
        } catch (const std::exception& e) {
            log::warn(kSessionsTarget, "the local time zone is unknown; using UTC",
                      {log::text("error", e.what())});
            return date::locate_zone("UTC");
        }
    }
    const date::time_zone* zone_;
};

bool is_final(const SessionState& state) {
    return std::holds_alternative<session_state::Saved>(state) ||
           std::holds_alternative<session_state::Failed>(state);
}

std::string commands_text(const std::vector<Command>& commands) {
    std::string out = "[";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i > 0) out += ", ";
        out += diagnostic(commands[i]);
    }
    return out + "]";
}

std::uint32_t whole_minutes(std::chrono::seconds span) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
    if (minutes < 0) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(minutes, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

// --- Running and the registry ---

Running::Running(Sender<Input> inputs, std::shared_ptr<Flags> flags, std::thread orchestrator,
                 std::thread worker)
    : inputs_(std::move(inputs)),
      flags_(std::move(flags)),
      orchestrator_(std::move(orchestrator)),
      worker_(std::move(worker)) {}

Running::~Running() {
    if (orchestrator_.joinable()) orchestrator_.detach();
    if (worker_.joinable()) worker_.detach();
}

void Running::join() {
    if (orchestrator_.joinable()) orchestrator_.join();
    if (worker_.joinable()) worker_.join();
}

void Registry::set(std::unique_ptr<Running> running) {
    owned_ = std::move(running);
    handle_.store(owned_.get(), std::memory_order_release);
}

bool may_exit(Registry& registry) {
    Running* running = registry.get();
    if (running == nullptr) return true;
    running->flags().quit_requested.store(true);
    if (running->flags().quit_done.load()) return true;
    // A queue nobody reads any more means the orchestrator has ended.
    return !running->send(input::Quit{}).has_value();
}

// --- the orchestrator ---

Orchestrator::Orchestrator(Context context, Store store, WatchWindow window, bool record_slack,
                           std::shared_ptr<Flags> flags, Sender<Job> jobs, Receiver<Input> inputs)
    : context_(std::move(context)),
      store_(std::move(store)),
      scheduler_(window, record_slack),
      jobs_(std::move(jobs)),
      inputs_(std::move(inputs)),
      flags_(std::move(flags)) {
    if (auto holds = store_.holds()) {
        scheduler_.restore_holds(*holds);
    } else {
        log::warn(kSessionsTarget, "could not read the stop holds", {log::error(holds.error())});
    }
    saved_holds_ = scheduler_.holds();
}

void Orchestrator::recover() {
    auto stored = store_.session_entries();
    if (!stored) {
        log::warn(kSessionsTarget, "could not read stored sessions to recover",
                  {log::error(stored.error())});
        return;
    }
    for (const auto& r : Scheduler::recover(*stored, context_.clock->utc())) {
        change(r.id, r.origin, r.transition);
    }
}

std::optional<std::chrono::nanoseconds> Orchestrator::pass() {
    retry_unsaved();

    const Instant now = context_.clock->utc();
    if (auto meetings = store_.meetings(sync_range(now))) {
        apply(scheduler_.refresh(
            *meetings, [this](const EventId& id) { return stored_state(id); }, now));
    } else {
        log::warn(kSessionsTarget, "could not read meetings", {log::error(meetings.error())});
    }
    apply(scheduler_.tick(context_.clock->utc()));
    detect();
    publish();
    flags_->idle.store(scheduler_.idle());
    if (!install_update()) return std::nullopt;
    return scheduler_.wait(context_.clock->utc());
}

Orchestrator::Next Orchestrator::receive_until(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto in = inputs_.recv_until(deadline);
        if (!in) return in.error() == RecvError::Timeout ? Next::Timeout : Next::Closed;
        // Reports are applied as they come; they do not cut the pass's wait short.
        if (auto* c = std::get_if<input::Captured>(&*in)) {
            captured(c->report);
            continue;
        }
        if (auto* l = std::get_if<input::Losing>(&*in)) {
            losing(*l);
            continue;
        }
        return handle(std::move(*in)) ? Next::Finished : Next::Pass;
    }
}

bool Orchestrator::handle(Input in) {
    const Instant now = context_.clock->utc();
    if (auto* c = std::get_if<input::Captured>(&in)) {
        captured(c->report);
    } else if (auto* l = std::get_if<input::Losing>(&in)) {
        losing(*l);
    } else if (auto* w = std::get_if<input::SetWindow>(&in)) {
        apply(scheduler_.set_window(w->window, now));
    } else if (auto* r = std::get_if<input::SetRecordUnscheduled>(&in)) {
        scheduler_.set_record_slack(r->slack);
    } else if (auto* s = std::get_if<input::StopRecording>(&in)) {
        if (auto update = scheduler_.stop(s->id, now)) apply({std::move(*update)});
        save_holds();
    } else if (auto* u = std::get_if<input::UpdateReady>(&in)) {
        // An installed update waits only for its relaunch; a newer download comes next time.
        if (std::holds_alternative<updating::Installed>(updating_)) return false;
        log::info(kSessionsTarget, "update ready; installs when idle",
                  {log::text("version", u->update.version)});
        updating_ = updating::Pending{std::move(u->update)};
    } else {
        quit();
        return true;
    }
    return false;
}

void Orchestrator::run() {
    recover();
    while (true) {
        const auto started = std::chrono::steady_clock::now();
        const auto wait = pass();
        if (!wait) return;
        switch (receive_until(started + *wait)) {
            case Next::Timeout:
            case Next::Pass:
                break;
            case Next::Closed:
            case Next::Finished:
                return;
        }
    }
}

void Orchestrator::apply(const std::vector<Update>& updates) {
    for (const auto& update : updates) change(update.origin.id(), update.origin, update.transition);
}

void Orchestrator::change(const SessionId& id, const std::optional<SessionOrigin>& origin,
                          const Transition& transition) {
    log::info(kSessionsTarget, "session changed",
              {log::raw("id", diagnostic(id)), log::raw("state", diagnostic(transition.state)),
               log::raw("commands", commands_text(transition.commands))});
    save(id, origin, transition.state, context_.clock->utc());
    for (const auto command : transition.commands) {
        if (command == Command::StartCapture) {
            if (!origin) continue;  // only a live session asks for a capture, and it has one
            // Background work must stop before the capture takes the machine.
            context_.gate->set_capturing(true);
            (void)jobs_.send(job::Begin{*origin});
        } else {
            (void)jobs_.send(job::End{id});
        }
    }
}

bool Orchestrator::save(const SessionId& id, const std::optional<SessionOrigin>& origin,
                        const SessionState& state, Instant at) {
    std::erase_if(unsaved_, [&](const Unsaved& u) { return u.id == id; });
    auto saved = origin ? store_.save_session_at(*origin, state, at)
                        : store_.save_session_state(id, state, at);
    if (!saved) {
        log::warn(kSessionsTarget, "could not save the session",
                  {log::raw("id", diagnostic(id)), log::error(saved.error())});
        // A final state carries the recording into the catalogue; losing it would lose the
        // recording from the list, so it is kept until a later save gets through.
        if (is_final(state)) unsaved_.push_back(Unsaved{id, origin, state, at});
        return false;
    }
    if (is_final(state)) (void)context_.app->emit("recordings-changed", nullptr);
    return true;
}

void Orchestrator::retry_unsaved() {
    auto pending = std::move(unsaved_);
    unsaved_.clear();
    for (const auto& u : pending) save(u.id, u.origin, u.state, u.at);
}

void Orchestrator::detect() {
    const auto platforms = scheduler_.detecting();
    if (platforms.empty()) {
        if (detection_on_) reset_detection();
        return;
    }
    detection_on_ = true;
    detector_.watch(platforms);
    auto snapshot = context_.platform->snapshot(detector_.wanted());
    if (!snapshot) {
        log::warn(kSessionsTarget, "no detection snapshot", {log::error(snapshot.error())});
        return;
    }
    for (const auto& event : detector_.step(*snapshot, context_.clock->steady())) {
        log::info(kSessionsTarget, "meeting app event",
                  {log::raw("event", detector::diagnostic(event))});
        auto updates = scheduler_.detected(detector::to_detection(event), context_.clock->utc(),
                                           context_.clock->zone());
        if (std::holds_alternative<detector::Joined>(event) && updates.empty()) {
            log::info(kSessionsTarget, "the join matches no single watching meeting");
        }
        apply(updates);
    }
    scheduler_.settle_holds(detector_.absent());
    save_holds();
}

void Orchestrator::reset_detection() {
    detection_on_ = false;
    detector_ = Detector();
    context_.platform->release_detection();
}

void Orchestrator::captured(const Report& report) {
    auto update = scheduler_.captured(report.id, report.event, context_.clock->utc());
    if (!update) {
        log::error(kSessionsTarget, "capture report does not fit the session",
                   {log::error(update.error())});
    } else if (*update) {
        apply({std::move(**update)});
    }
    publish();
}

void Orchestrator::losing(const input::Losing& told) {
    losing_.insert_or_assign(told.id, told.lost);
    publish();
}

void Orchestrator::publish() {
    auto activity = activity_view_of(scheduler_.activity());
    std::vector<LiveView> live;
    std::unordered_map<SessionId, Loss> still;
    for (const auto& l : scheduler_.live()) {
        live.push_back(live_view(l));
        auto told = losing_.find(live.back().id);
        if (!l.started_at || told == losing_.end()) continue;
        live.back().lost = told->second;
        still.insert(*told);
    }
    // A loss is told only while its recording runs; a later recording of the session starts anew.
    losing_ = std::move(still);
    context_.gate->set_capturing(scheduler_.capturing());
    const WatchWindowMinutes minutes{whole_minutes(scheduler_.window().before()),
                                     whole_minutes(scheduler_.window().after_start())};
    context_.status.update([&](Status& status) {
        status.activity = std::move(activity);
        status.live = std::move(live);
        status.watch_window = minutes;
    });
}

void Orchestrator::save_holds() {
    auto holds = scheduler_.holds();
    if (holds == saved_holds_) return;
    if (auto saved = store_.save_holds(holds); !saved) {
        log::warn(kSessionsTarget, "could not save the stop holds", {log::error(saved.error())});
        return;
    }
    saved_holds_ = std::move(holds);
}

bool Orchestrator::busy_elsewhere() const {
    if (context_.app->window_exists(shell::kMainWindow)) return true;
    const Account account = context_.status.snapshot().account;
    if (account == Account::SigningIn || account == Account::SigningInAgain) return true;
    return flags_->quit_requested.load();
}

bool Orchestrator::install_update() {
    if (std::holds_alternative<std::monostate>(updating_)) return true;
    if (!scheduler_.idle() || busy_elsewhere()) return true;
    if (auto* pending = std::get_if<updating::Pending>(&updating_)) {
        PendingUpdate update = std::move(pending->update);
        updating_ = std::monostate{};
        std::expected<void, Message> installed;
        try {
            installed = update.install();
        } catch (const std::exception& e) {
            installed = std::unexpected(Message{e.what()});
        }
        if (!installed) {
            log::error(kSessionsTarget, "could not install the update",
                       {log::text("version", update.version), log::error(installed.error())});
            return true;
        }
        log::info(kSessionsTarget, "update installed", {log::text("version", update.version)});
        updating_ = updating::Installed{update.version};
        if (busy_elsewhere()) return true;
    }
    relaunch(std::get<updating::Installed>(updating_).version);
    return false;
}

void Orchestrator::relaunch(const std::string& version) {
    log::info(kSessionsTarget, "relaunching into the update", {log::text("version", version)});
    // The shell's exit processing asks may_exit; marked done first, it lets the exit through
    // instead of queueing a Quit that nobody will read.
    flags_->quit_done.store(true);
    if (!context_.app->request_restart()) context_.app->restart_process();
}

void Orchestrator::quit() {
    log::info(kSessionsTarget, "quitting");
    if (detection_on_) reset_detection();
    apply(scheduler_.quit(context_.clock->utc()));
    const auto deadline = std::chrono::steady_clock::now() + context_.timing.quit_wait;
    while (scheduler_.capturing()) {
        auto in = inputs_.recv_until(deadline);
        if (!in) {
            log::warn(kSessionsTarget, "quitting before the recording was saved");
            break;
        }
        if (auto* c = std::get_if<input::Captured>(&*in)) captured(c->report);
    }
    // The last chance for a finished recording whose save failed.
    retry_unsaved();
    flags_->quit_done.store(true);
    context_.platform->finish_termination();
}

std::optional<SessionState> Orchestrator::stored_state(const EventId& id) {
    auto stored = store_.session(id);
    if (!stored) {
        log::warn(kSessionsTarget, "could not read a stored session", {log::error(stored.error())});
        return std::nullopt;
    }
    return std::move(*stored);
}

// --- start ---

std::expected<void, AlreadyRunning> start(Context context, Store store, WatchWindow window,
                                          bool record_slack,
                                          const std::filesystem::path& recordings,
                                          Registry& registry) {
    if (!registry.claim()) {
        log::error(kSessionsTarget, "the session orchestrator is already running");
        return std::unexpected(AlreadyRunning{});
    }
    auto [jobs, job_queue] = channel<Job>();
    auto [inputs, input_queue] = channel<Input>();
    auto flags = std::make_shared<Flags>();
    auto platform = context.platform;
    const auto poll = context.timing.poll;

    auto orchestrator =
        std::make_unique<Orchestrator>(std::move(context), std::move(store), window, record_slack,
                                       flags, std::move(jobs), std::move(input_queue));
    std::thread worker = start_thread_or_throw(
        "qov-capture", [platform = std::move(platform), job_queue = std::move(job_queue), inputs,
                        recordings, poll]() mutable {
            capture_worker(std::move(platform), std::move(job_queue), inputs, recordings, poll);
        });
    std::thread thread;
    try {
        thread = start_thread_or_throw(
            "qov-sessions", [orchestrator = std::move(orchestrator)] { orchestrator->run(); });
    } catch (...) {
        // The orchestrator went with the failed start, and with it the job queue: the worker ends.
        worker.join();
        throw;
    }
    registry.set(std::make_unique<Running>(std::move(inputs), std::move(flags), std::move(thread),
                                           std::move(worker)));
    return {};
}

}  // namespace qov::sessions
