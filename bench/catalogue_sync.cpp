// Recordings-folder sync benchmark: Store::import_recordings over a folder of 5,000 and of 20,000
// recording files with 0, 2,000 and 5,000 stored sessions, the first import and an unchanged
// re-sync, beside the floor: the same listing and identities, and the same database work as
// plain SQL statements, prepared once, in one transaction. Then the sync runs again while
// another connection saves a session state every 10 ms, as the orchestrator does when a
// recording starts; the longest of those saves is printed, beside the longest the sync held the
// write lock at a time. Times are wall and CPU time of the
// syncing thread (which a busy machine disturbs less); each run of the sync is paired with a
// run of the floor right before or after it, in turn, and the ratios printed are the median of
// those pairs, with their spread (lowest to highest). Targets: the sync within 1.5 times the
// floor, no save waiting more than 100 ms. Figures only. About a minute with the defaults.
//   catalogue_sync [FILES [RUNS]]   FILES: one folder size (default both); RUNS (default 7)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/timing.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace st = qov::session_state;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qov::bench::ms;
using qov::bench::Times;

const qov::Instant kNow = *qov::time::parse("2025-06-01T09:00:00Z");

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
    if (!r) fail(std::string(what) + ": " + r.error().display());
}

qov::Store open_store(const fs::path& file) {
    auto s = qov::Store::open(file);
    check(s, "open");
    return std::move(*s);
}

// Watched meetings that ended unrecorded, and two recording into files of the folder.
void add_sessions(qov::Store& store, int count, const fs::path& folder) {
    auto& db = store.connection();
    check(db.exec("BEGIN IMMEDIATE"), "begin");
    auto st = db.prepare("INSERT INTO sessions (event_id, state) VALUES (?1, ?2)");
    check(st, "prepare");
    const std::string missed = qov::json::write(*qov::to_json(qov::SessionState{st::Missed{}}));
    for (int i = 0; i < count; ++i) {
        std::string state = missed;
        if (i < 2) {
            state = qov::json::write(*qov::to_json(qov::SessionState{st::Recording{
                kNow, folder / ("2025-06-01 0900 Meeting " + std::to_string(i) + ".mp4")}}));
        }
        st->reset();
        st->bind(1, "event-" + std::to_string(i)).bind(2, state);
        check(st->run(), "insert session");
    }
    check(db.exec("COMMIT"), "commit");
}

// The orchestrator's side: a session state saved every 10 ms on a connection of its own.
class Writer {
  public:
    explicit Writer(const fs::path& file) : store_(open_store(file)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The longest save, once the one under way has ended: it may have waited for the sync.
    double finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_.load();
    }

  private:
    void run() {
        const qov::SessionOrigin origin{
            qov::Unscheduled{"Slack huddle 09:00", kNow, qov::meeting::Platform::Slack}};
        while (!stop_) {
            const auto t0 = Clock::now();
            check(store_.save_session_at(origin, st::Starting{}, kNow), "concurrent save");
            const double waited = ms(Clock::now() - t0);
            if (waited > longest_.load()) longest_ = waited;
            std::this_thread::sleep_for(10ms);
        }
    }

    qov::Store store_;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

// The longest the sync's connection held the write lock at a time: from the end of its BEGIN
// IMMEDIATE to the end of its COMMIT, as SQLite reports them.
class LockHolds {
  public:
    explicit LockHolds(qov::sqlite::Connection& db) : db_(db.raw()) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &LockHolds::finished, this);
    }
    ~LockHolds() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    LockHolds(const LockHolds&) = delete;
    LockHolds& operator=(const LockHolds&) = delete;

    double longest() const { return longest_; }

  private:
    static int finished(unsigned, void* self, void* stmt, void*) {
        auto* h = static_cast<LockHolds*>(self);
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        const auto now = Clock::now();
        if (sql == "BEGIN IMMEDIATE") {
            h->since_ = now;
        } else if ((sql == "COMMIT" || sql == "ROLLBACK") && h->since_) {
            h->longest_ = std::max(h->longest_, ms(now - *h->since_));
            h->since_.reset();
        }
        return 0;
    }

    sqlite3* db_;
    std::optional<Clock::time_point> since_;
    double longest_ = 0;
};

struct Listed {
    std::string path;
    std::string identity;
    std::string modified;
};

// The listing and the identities, which the floor needs as much as the sync does.
std::vector<Listed> list(const fs::path& folder) {
    auto files = qov::recording_store::identified_files(folder);
    check(files, "list");
    std::vector<Listed> out;
    for (const auto& [identity, f] : *files)
        out.push_back({f.path.native(), identity, qov::time::to_db_text(f.modified)});
    return out;
}

void read_busy_paths(qov::sqlite::Connection& db) {
    auto busy = db.prepare(
        "SELECT json_extract(state, '$.path') FROM sessions WHERE json_extract(state, '$.kind') "
        "IN ('Recording', 'Finalizing') UNION ALL SELECT json_extract(state, '$.path') FROM "
        "unscheduled_sessions WHERE json_extract(state, '$.kind') IN ('Recording', "
        "'Finalizing')");
    check(busy, "prepare");
    check(busy->run(), "busy paths");
}

// The first import as plain statements: the stored sessions read once, the busy paths, then a
// lookup by identity and an insert per file, and the marker.
void floor_first(qov::sqlite::Connection& db, const fs::path& folder) {
    const auto listed = list(folder);
    check(db.exec("BEGIN IMMEDIATE"), "begin");
    auto sessions = db.prepare("SELECT event_id, state FROM sessions");
    check(sessions, "prepare");
    check(sessions->run(), "sessions");
    read_busy_paths(db);
    auto lookup = db.prepare("SELECT id FROM recordings WHERE file_identity = ?1 LIMIT 1");
    auto insert = db.prepare(
        "INSERT INTO recordings (id, session, owner_sub, title, platform, started_at, ended_at, "
        "attendees, file, source_file, file_identity, state, process) VALUES (?1, NULL, NULL, "
        "?2, NULL, ?3, ?3, '[]', ?4, ?4, ?5, '{\"kind\":\"complete\"}', 'auto')");
    check(lookup, "prepare");
    check(insert, "prepare");
    for (const auto& f : listed) {
        lookup->reset();
        lookup->bind(1, f.identity);
        check(lookup->run(), "lookup");
        insert->reset();
        insert->bind(1, qov::RecordingId::generate().text())
            .bind(2, qov::recordings::title_of(f.path))
            .bind(3, f.modified)
            .bind(4, f.path)
            .bind(5, f.identity);
        check(insert->run(), "insert");
    }
    check(db.exec("INSERT INTO settings (key, value) VALUES ('recordings_imported', 'true')"),
          "marker");
    check(db.exec("COMMIT"), "commit");
}

// An unchanged re-sync as plain statements: the busy paths and a lookup per file.
void floor_resync(qov::sqlite::Connection& db, const fs::path& folder) {
    const auto listed = list(folder);
    check(db.exec("BEGIN IMMEDIATE"), "begin");
    read_busy_paths(db);
    auto lookup = db.prepare("SELECT id, file FROM recordings WHERE file_identity = ?1 LIMIT 1");
    check(lookup, "prepare");
    for (const auto& f : listed) {
        lookup->reset();
        lookup->bind(1, f.identity);
        check(lookup->run(), "lookup");
    }
    check(db.exec("COMMIT"), "commit");
}

// The ratio of each run to the floor's run beside it: median, lowest and highest.
struct Ratios {
    double median, low, high;
};
Ratios ratios(const std::vector<double>& runs, const std::vector<double>& floor) {
    std::vector<double> r;
    for (std::size_t i = 0; i < runs.size(); ++i) r.push_back(runs[i] / floor[i]);
    const auto [low, high] = std::minmax_element(r.begin(), r.end());
    return {qov::bench::median(r), *low, *high};
}

// The longest wait of the saves and the longest hold of the lock by the sync, over the runs.
struct Busy {
    double save = 0;
    double hold = 0;
};

void print(int sessions, const char* sync, const Times& t, const Times& floor, const Busy& busy) {
    const Ratios w = ratios(t.wall, floor.wall), c = ratios(t.cpu, floor.cpu);
    std::printf(
        "%-9d %-8s %8.1f %8.1f %5.2f %4.2f-%-4.2f %8.1f %8.1f %5.2f %4.2f-%-4.2f %8.1f %8.1f\n",
        sessions, sync, t.wall_median(), floor.wall_median(), w.median, w.low, w.high,
        t.cpu_median(), floor.cpu_median(), c.median, c.low, c.high, busy.save, busy.hold);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every figure for a folder of `files`, `runs` times each.
void measure(int files, int runs) {
    qov::testing::TempDir work("qov-bench-sync");
    const fs::path folder = work.path / "Recordings";
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
        std::ofstream(folder / ("2025-06-01 0900 Meeting " + std::to_string(i) + ".mp4"))
            << "recording " << i;
    }

    {
        // The first sync of a process also warms the caches; it is not counted.
        auto warm = open_store(work.path / "warm.sqlite");
        check(warm.import_recordings(folder), "import");
    }

    std::printf(
        "\n%d files, median of %d runs and the spread of the ratios; longest save: of "
        "the saves every 10 ms during the same syncs\n",
        files, runs);
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("%-9s %-8s %8s %8s %5s %-9s %8s %8s %5s %-9s %8s %8s\n", "sessions", "sync", "ms",
                "floor ms", "ratio", "spread", "CPU ms", "floor", "ratio", "spread", "save ms",
                "hold ms");
    int run_id = 0;
    for (int sessions : {0, 2000, 5000}) {
        Times first, resync, first_floor, resync_floor;
        Busy first_busy, resync_busy;
        for (int r = 0; r < runs; ++r) {
            const fs::path db_file = work.path / ("sync-" + std::to_string(++run_id) + ".sqlite");
            auto store = open_store(db_file);
            add_sessions(store, sessions, folder);
            const fs::path floor_file = work.path / ("floor-" + std::to_string(run_id) + ".sqlite");
            auto plain = open_store(floor_file);
            add_sessions(plain, sessions, folder);
            // Which side goes first alternates: neither always runs in the caches the other
            // has warmed.
            const auto in_turn = [&](const std::function<void()>& sync,
                                     const std::function<void()>& floor) {
                if (r % 2 == 0) {
                    sync();
                    floor();
                } else {
                    floor();
                    sync();
                }
            };
            in_turn([&] { first.add([&] { check(store.import_recordings(folder), "import"); }); },
                    [&] { first_floor.add([&] { floor_first(plain.connection(), folder); }); });
            in_turn([&] { resync.add([&] { check(store.import_recordings(folder), "sync"); }); },
                    [&] { resync_floor.add([&] { floor_resync(plain.connection(), folder); }); });

            // The same again while the orchestrator saves, for the longest of its waits.
            const fs::path busy_file = work.path / ("busy-" + std::to_string(run_id) + ".sqlite");
            auto busy = open_store(busy_file);
            add_sessions(busy, sessions, folder);
            for (auto [what, figures] :
                 {std::pair{"import", &first_busy}, {"sync", &resync_busy}}) {
                Writer writer(busy_file);
                const LockHolds holds(busy.connection());
                check(busy.import_recordings(folder), what);
                figures->save = std::max(figures->save, writer.finish());
                figures->hold = std::max(figures->hold, holds.longest());
            }
        }
        print(sessions, "first", first, first_floor, first_busy);
        print(sessions, "re-sync", resync, resync_floor, resync_busy);
    }
    std::printf("load average after:  %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (argc > 1)
        measure(std::atoi(argv[1]), runs);
    else
        for (int files : {5000, 20000}) measure(files, runs);
    std::printf("\ntargets: ratio <= 1.5 at every session count; longest save <= 100 ms\n");
    return 0;
}
