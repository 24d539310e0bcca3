#pragma once
// The session orchestrator: the thread that runs the recording engine. It owns the scheduler,
// the meeting-app detector, a store connection and the capture worker's job queue; other
// threads reach it only through its input queue and three atomic flags, held in the
// process-wide registration `RUNNING`.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"
#include "core/hold.h"
#include "core/origin.h"
#include "core/scheduler.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/work_gate.h"
#include "detection/detector.h"
#include "engine/platform.h"
#include "engine/shell.h"
#include "engine/status.h"
#include "store/store.h"

namespace date {
class time_zone;
}

namespace qov::sessions {

// --- the capture worker's messages ---

namespace job {
struct Begin {
    SessionOrigin origin;
    bool operator==(const Begin&) const = default;
};
struct End {
    SessionId id;
    bool operator==(const End&) const = default;
};
}  // namespace job

using Job = std::variant<job::Begin, job::End>;

// What became of a capture: CaptureStarted, CaptureFinished or CaptureFailed.
struct Report {
    SessionId id;
    SessionEvent event;
    bool operator==(const Report&) const = default;
};

// --- the orchestrator's inputs ---

// A downloaded update waiting to be installed while the recorder is idle.
struct PendingUpdate {
    std::string version;
    // Installs once; does not relaunch.
    std::move_only_function<std::expected<void, Message>()> install;
};

namespace input {
struct Captured {
    Report report;
};
struct SetWindow {
    WatchWindow window;
};
struct SetRecordUnscheduled {
    bool slack = false;
};
struct StopRecording {
    SessionId id;
};
struct UpdateReady {
    PendingUpdate update;
};
struct Quit {};
// What a running capture could not save so far, sent by the capture worker when it changes.
struct Losing {
    SessionId id;
    Loss lost;
};
}  // namespace input

using Input = std::variant<input::Captured, input::SetWindow, input::SetRecordUnscheduled,
                           input::StopRecording, input::UpdateReady, input::Quit, input::Losing>;

namespace updating {
struct Pending {
    PendingUpdate update;
};
struct Installed {
    std::string version;
};
}  // namespace updating

// None, a pending update, or an installed one waiting for its relaunch.
using Updating = std::variant<std::monostate, updating::Pending, updating::Installed>;

// --- the process-wide handle ---

// Shared with other threads; sequentially consistent loads and stores only.
struct Flags {
    std::atomic<bool> quit_done{false};
    std::atomic<bool> idle{false};
    std::atomic<bool> quit_requested{false};
};

class Running {
  public:
    Running(Sender<Input> inputs, std::shared_ptr<Flags> flags, std::thread orchestrator = {},
            std::thread worker = {});
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Threads still running at the end of the process are left to it.
    ~Running();

    // Fails, handing the input back, once the orchestrator has ended.
    std::expected<void, Input> send(Input input) const { return inputs_.send(std::move(input)); }
    Flags& flags() const { return *flags_; }

    // Waits for the orchestrator thread and then the capture worker to end.
    void join();

  private:
    Sender<Input> inputs_;
    std::shared_ptr<Flags> flags_;
    std::thread orchestrator_;
    std::thread worker_;
};

// The registration of the running orchestrator: set once, kept for the life of the process.
class Registry {
  public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Reserves the registration; false when an orchestrator was already started.
    bool claim() { return !claimed_.exchange(true); }
    // Registers the handle after a successful claim.
    void set(std::unique_ptr<Running> running);
    // None before registration.
    Running* get() const { return handle_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> claimed_{false};
    std::atomic<Running*> handle_{nullptr};
    std::unique_ptr<Running> owned_;
};

// The process's orchestrator, used by the commands, the update checker and the exit path.
inline Registry RUNNING;

// Whether the application may quit now; otherwise the orchestrator was asked to quit and answers
// the held quit itself. Never blocks.
bool may_exit(Registry& registry = RUNNING);

// --- time ---

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant utc() const = 0;
    virtual std::chrono::steady_clock::time_point steady() const = 0;
    // The local time zone, for the titles of unscheduled calls; never null.
    virtual const date::time_zone* zone() const = 0;
};

std::shared_ptr<const Clock> system_clock();

struct Timing {
    // How often the capture worker asks running captures whether they ended by themselves.
    std::chrono::nanoseconds poll = std::chrono::seconds(1);
    // How long quitting waits for the report of a stopped capture.
    std::chrono::nanoseconds quit_wait = std::chrono::seconds(10);
};

// --- the orchestrator ---

struct Context {
    std::shared_ptr<shell::Shell> app;
    std::shared_ptr<platform::Platform> platform;
    StatusHandle status;
    std::shared_ptr<WorkGate> gate;
    std::shared_ptr<const Clock> clock = system_clock();
    Timing timing;
};

// The orchestrator's state and its steps; `run` is the thread's loop around them, and tests
// drive the steps one by one.
class Orchestrator {
  public:
    // Builds the scheduler and loads the stored stop holds into it.
    Orchestrator(Context context, Store store, WatchWindow window, bool record_slack,
                 std::shared_ptr<Flags> flags, Sender<Job> jobs, Receiver<Input> inputs);

    enum class Next {
        Timeout,   // the deadline passed
        Pass,      // an input other than a capture report was handled: next pass now
        Closed,    // no sender is left
        Finished,  // quit or relaunch: the thread ends
    };

    // Once, before the first pass: fails the sessions that the previous run cut off.
    void recover();
    // One pass up to the update installation; the wait before the next pass, or none when the
    // application is being relaunched.
    std::optional<std::chrono::nanoseconds> pass();
    // Takes inputs until the deadline; capture reports are applied without ending the wait.
    Next receive_until(std::chrono::steady_clock::time_point deadline);
    // One input; true when it ended the orchestrator (quit).
    bool handle(Input input);
    // Recovery, then passes until quit, relaunch or the loss of every sender.
    void run();

    const Scheduler& scheduler() const { return scheduler_; }
    bool detection_on() const { return detection_on_; }
    const Updating& updating() const { return updating_; }

  private:
    struct Unsaved {
        SessionId id;
        std::optional<SessionOrigin> origin;
        SessionState state;
        Instant at;
    };

    void apply(const std::vector<Update>& updates);
    void change(const SessionId& id, const std::optional<SessionOrigin>& origin,
                const Transition& transition);
    bool save(const SessionId& id, const std::optional<SessionOrigin>& origin,
              const SessionState& state, Instant at);
    void retry_unsaved();
    void detect();
    void reset_detection();
    void captured(const Report& report);
    void losing(const input::Losing& told);
    void publish();
    void save_holds();
    bool busy_elsewhere() const;
    // False when the update is installed but the relaunch must wait.
    bool install_update();
    void relaunch(const std::string& version);
    void quit();
    std::optional<SessionState> stored_state(const EventId& id);

    Context context_;
    Store store_;
    Scheduler scheduler_;
    std::vector<Hold> saved_holds_;
    // What each recording in progress has lost so far, as its capture last told it.
    std::unordered_map<SessionId, Loss> losing_;
    Detector detector_;
    Sender<Job> jobs_;
    Receiver<Input> inputs_;
    std::shared_ptr<Flags> flags_;
    Updating updating_;
    bool detection_on_ = false;
    // Final session states whose save failed; tried again on every pass.
    std::vector<Unsaved> unsaved_;
};

struct AlreadyRunning {
    std::string display() const { return "the session orchestrator is already running"; }
    bool operator==(const AlreadyRunning&) const = default;
};

// Starts the capture worker and the orchestrator and registers them. A second start is refused
// before anything is started, so no recorder runs that nobody can reach.
std::expected<void, AlreadyRunning> start(Context context, Store store, WatchWindow window,
                                          bool record_slack,
                                          const std::filesystem::path& recordings,
                                          Registry& registry = RUNNING);

}  // namespace qov::sessions
