// Temporary recordings that a crash left before a session named them reach the catalogue after
// the next start's recovery, next to one that a session did name.
#include "app/leftovers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/scheduler.h"
#include "engine/sessions.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = qov::session_state;
namespace se = qov::sessions;
using qov::testing::at;

namespace {

const std::string kClaimed = ".qovmark-11111111-1111-1111-1111-111111111111.mp4";
const std::string kUnclaimed = ".qovmark-22222222-2222-2222-2222-222222222222.mp4";
// Named from the leftover's modification time, 09:50 UTC.
const std::string kVisible = "2025-03-03 0950 Recording (incomplete).mp4";
const std::string kVisible2 = "2025-03-03 0950 Recording (incomplete) 2.mp4";
const std::string kHeader = "....ftypisom";
const std::string kSamples = kHeader + "....moof....mdat" + std::string(4096, 'x');

struct Case {
    const char* name;
    std::string unclaimed_bytes;
    int starting_sessions;
    bool claimed_beside;
    bool clash;
    // The folder afterwards: each file with its bytes, hidden ones included.
    std::map<std::string, std::string> folder;
    // The catalogue afterwards: each file and whether it is an incomplete recording.
    std::map<std::string, bool> catalogue;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Leftovers : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        fs::create_directories(recordings_);
        check_.emplace(open());
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        menu_.emplace(std::move(rx));
        status_.emplace(shell_, qov::Status{}, std::move(tx));
    }

    qov::Store open() {
        auto store = qov::Store::open(temp_.path / "qovmark.sqlite", 2000ms);
        EXPECT_TRUE(store) << store.error().display();
        return std::move(*store);
    }

    void write(const std::string& name, const std::string& bytes) {
        const auto path = recordings_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(at("2025-03-03T09:50:00Z")));
    }

    qov::SessionOrigin huddle(int n) {
        return qov::SessionOrigin{qov::Unscheduled{
            "Slack huddle 0" + std::to_string(n),
            at("2025-03-03T08:30:00Z") + std::chrono::minutes(n), qov::meeting::Platform::Slack}};
    }

    // The next start: the leftovers are claimed, then the orchestrator recovers.
    void start() {
        qov::leftovers::claim(*check_, recordings_, clock_->utc(), nullptr);
        auto [jobs, job_queue] = qov::channel<se::Job>();
        auto [inputs, input_queue] = qov::channel<se::Input>();
        se::Orchestrator core(se::Context{shell_, platform_, *status_, gate_, clock_, timing_},
                              open(), *qov::WatchWindow::try_from({5, 15}), false, flags_,
                              std::move(jobs), std::move(input_queue));
        core.recover();
    }

    std::map<std::string, std::string> folder() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(recordings_)) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }

    std::map<std::string, bool> catalogue() {
        EXPECT_TRUE(check_->import_recordings(recordings_));
        std::map<std::string, bool> out;
        auto all = check_->recordings();
        EXPECT_TRUE(all) << all.error().display();
        if (!all) return out;
        for (const auto& r : *all)
            out[r.file.filename()] =
                std::holds_alternative<qov::recording_state::Incomplete>(r.state);
        return out;
    }

    qov::testing::TempDir temp_{"qov-leftovers"};
    fs::path recordings_ = temp_.path / "Recordings";
    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::shared_ptr<qov::testing::ScriptedPlatform> platform_ =
        std::make_shared<qov::testing::ScriptedPlatform>();
    std::shared_ptr<qov::WorkGate> gate_ = std::make_shared<qov::WorkGate>([] {});
    std::shared_ptr<qov::testing::ManualClock> clock_ =
        std::make_shared<qov::testing::ManualClock>(at("2025-03-03T10:01:00Z"));
    std::shared_ptr<se::Flags> flags_ = std::make_shared<se::Flags>();
    se::Timing timing_{50ms, 3s};
    std::optional<qov::Store> check_;
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> status_;
};

TEST_P(Leftovers, ReachTheCatalogueAfterTheRecovery) {
    const Case& c = GetParam();
    write(kUnclaimed, c.unclaimed_bytes);
    if (c.claimed_beside) {
        write(kClaimed, kSamples);
        ASSERT_TRUE(check_->save_session_at(
            huddle(9), ss::Recording{at("2025-03-03T09:00:00Z"), recordings_ / kClaimed},
            at("2025-03-03T09:00:00Z")));
    }
    if (c.clash) write(kVisible, "someone else's");
    for (int n = 0; n < c.starting_sessions; ++n)
        ASSERT_TRUE(check_->save_session_at(huddle(n), ss::Starting{}, at("2025-03-03T09:45:00Z")));

    start();

    EXPECT_EQ(folder(), c.folder);
    EXPECT_EQ(catalogue(), c.catalogue);
    // The session that was starting keeps the file its capture was writing.
    auto sessions = check_->session_entries();
    ASSERT_TRUE(sessions);
    for (const auto& e : *sessions) {
        const auto* failed = std::get_if<ss::Failed>(&e.session.state);
        ASSERT_NE(failed, nullptr) << qov::diagnostic(e.session.state);
        EXPECT_EQ(failed->reason, qov::scheduler::kQuitBeforeSaved);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Leftovers,
                         ::testing::Values(
                             // The one session that was starting takes the one leftover.
                             Case{"GivenToTheStartingSession",
                                  kSamples,
                                  1,
                                  false,
                                  false,
                                  {{kUnclaimed, kSamples}},
                                  {{kUnclaimed, true}}},
                             // The header alone is kept, as a named leftover's is.
                             Case{"HeaderOnlyIsKept",
                                  kHeader,
                                  1,
                                  false,
                                  false,
                                  {{kUnclaimed, kHeader}},
                                  {{kUnclaimed, true}}},
                             Case{"ZeroBytesAreRemoved", "", 1, false, false, {}, {}},
                             // Two sessions that were starting: which one wrote it is unknown.
                             Case{"NoSafeMatchMovesIntoView",
                                  kSamples,
                                  2,
                                  false,
                                  false,
                                  {{kVisible, kSamples}},
                                  {{kVisible, false}}},
                             Case{"BesideAClaimedOne",
                                  kSamples,
                                  0,
                                  true,
                                  false,
                                  {{kClaimed, kSamples}, {kVisible, kSamples}},
                                  {{kClaimed, true}, {kVisible, false}}},
                             Case{"NameClashKeepsTheOtherFile",
                                  kSamples,
                                  0,
                                  false,
                                  true,
                                  {{kVisible, "someone else's"}, {kVisible2, kSamples}},
                                  {{kVisible, false}, {kVisible2, false}}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
