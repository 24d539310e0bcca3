// Temporary recordings that a crash left before a session named them reach the catalogue after
// the next start's recovery, next to one that a session did name.
#include "app/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/log.h"
#include "core/scheduler.h"
#include "engine/sessions.h"
#include "testing/capture_synthetic.h"
#include "testing/engine_support.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = qov::session_state;
namespace se = qov::sessions;
using qov::testing::at;

namespace {

// kClaimed is the temporary that a Recording session points to in the claimed_beside case;
// kUnclaimed is one that no session names. Both are hidden .mp4 files in the recordings folder.
const std::string kClaimed = ".qovmark-11111111-1111-1111-1111-111111111111.mp4";
const std::string kUnclaimed = ".qovmark-22222222-2222-2222-2222-222222222222.mp4";
// Named from the leftover's modification time, 09:50 UTC.
const std::string kVisible = "2025-03-03 0950 Recording (incomplete).mp4";
// The starting session's leftover, named from the same time and the session's title.
const std::string kStartingVisible = "2025-03-03 0950 Slack huddle 00 (incomplete).mp4";
// The recording session's, named from its start.
const std::string kClaimedVisible = "2025-03-03 0900 Slack huddle 09 (incomplete).mp4";
// When kVisible already holds another file, the leftover takes this name with " 2" instead of
// overwriting it.
const std::string kVisible2 = "2025-03-03 0950 Recording (incomplete) 2.mp4";
// kHeader stands for a file with only its ftyp header; kSamples adds moof and mdat labels and 4096
// payload bytes, so it reads as a file that holds samples.
const std::string kHeader = "....ftypisom";
const std::string kSamples = kHeader + "....moof....mdat" + std::string(4096, 'x');

// One parameterised run: unclaimed_bytes goes into kUnclaimed, starting_sessions sessions are
// saved as Starting, claimed_beside adds kClaimed with a Recording session, and clash puts a
// foreign file at kVisible first.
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

// Makes gtest print only the case name, instead of dumping the byte strings and maps.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LeftoversFolder : public ::testing::Test {
  protected:
    // check_ is the test's own Store connection for setup and checks; start() opens a separate one
    // for the orchestrator. menu_ keeps the receiving end of the MenuWake channel for the
    // fixture's lifetime, next to the StatusHandle that holds its sender.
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

    // Each written file's modification time is set to 09:50 UTC, which is where the 0950 in the
    // visible names comes from.
    void write(const std::string& name, const std::string& bytes) {
        const auto path = recordings_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(at("2025-03-03T09:50:00Z")));
    }

    // huddle(n) is titled "Slack huddle 0" plus n and starts n minutes after 08:30; huddle(9)
    // gives "Slack huddle 09", as in kClaimedVisible.
    qov::SessionOrigin huddle(int n) {
        return qov::SessionOrigin{qov::Unscheduled{
            "Slack huddle 0" + std::to_string(n),
            at("2025-03-03T08:30:00Z") + std::chrono::minutes(n), qov::meeting::Platform::Slack}};
    }

    // The next start: the leftovers are claimed, then the orchestrator recovers.
    void start() {
        // The order matters: claim sees the folder and the sessions before the orchestrator
        // exists, using the manual clock's 10:01 as now, and recover then runs on what claim left.
        qov::leftovers::claim(*check_, recordings_, clock_->utc(), nullptr);
        auto [jobs, job_queue] = qov::channel<se::Job>();
        auto [inputs, input_queue] = qov::channel<se::Input>();
        // Both channels are created only to build the Orchestrator; their other ends are dropped
        // here, and the Orchestrator lives just long enough to run recover.
        se::Orchestrator core(se::Context{shell_, platform_, *status_, gate_, clock_, timing_},
                              open(), *qov::WatchWindow::try_from({5, 15}), false, flags_,
                              std::move(jobs), std::move(input_queue));
        core.recover();
    }

    // Symbolic links and non-regular entries are recorded by kind, not read, so the comparison
    // also notices a leftover that was replaced by a link.
    std::map<std::string, std::string> folder() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(recordings_)) {
            // Only a plain file is opened: a FIFO would hold the read.
            if (!e.is_symlink() && e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                out[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
            } else {
                out[e.path().filename()] = e.is_symlink() ? "(link)" : "(not a file)";
            }
        }
        return out;
    }

    // Imports the folder first so that the catalogue reflects the files as they now stand, then
    // maps each file name to whether its state is Incomplete.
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
    // The Orchestrator's timing values; no timer runs out in these tests, since start() only calls
    // recover.
    se::Timing timing_{50ms, 3s};
    std::optional<qov::Store> check_;
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> status_;
};

class Leftovers : public LeftoversFolder, public ::testing::WithParamInterface<Case> {};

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
    // Starting sessions are saved at 09:45, before the 09:50 modification time, so each of them
    // could have written the unclaimed leftover.
    for (int n = 0; n < c.starting_sessions; ++n)
        ASSERT_TRUE(check_->save_session_at(huddle(n), ss::Starting{}, at("2025-03-03T09:45:00Z")));

    start();

    EXPECT_EQ(folder(), c.folder);
    EXPECT_EQ(catalogue(), c.catalogue);
    // The session that was starting keeps the file its capture was writing.
    auto sessions = check_->session_entries();
    ASSERT_TRUE(sessions);
    // Every session, whether it was starting or recording, ends as Failed with kQuitBeforeSaved;
    // for a starting one the case's maps show whether it got the file.
    for (const auto& e : *sessions) {
        const auto* failed = std::get_if<ss::Failed>(&e.session.state);
        ASSERT_NE(failed, nullptr) << qov::diagnostic(e.session.state);
        EXPECT_EQ(failed->reason, qov::scheduler::kQuitBeforeSaved);
    }
}

// Each Case gives the expected folder, hidden files included, and the expected catalogue. In
// ZeroBytesAreRemoved both maps are empty, so the empty leftover is removed and never catalogued.
INSTANTIATE_TEST_SUITE_P(Cases, Leftovers,
                         ::testing::Values(
                             // The one session that was starting takes the one leftover.
                             Case{"GivenToTheStartingSession",
                                  kSamples,
                                  1,
                                  false,
                                  false,
                                  {{kStartingVisible, kSamples}},
                                  {{kStartingVisible, true}}},
                             // The header alone is kept, as a named leftover's is.
                             Case{"HeaderOnlyIsKept",
                                  kHeader,
                                  1,
                                  false,
                                  false,
                                  {{kStartingVisible, kHeader}},
                                  {{kStartingVisible, true}}},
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
                                  {{kClaimedVisible, kSamples}, {kVisible, kSamples}},
                                  {{kClaimedVisible, true}, {kVisible, false}}},
                             Case{"NameClashKeepsTheOtherFile",
                                  kSamples,
                                  0,
                                  false,
                                  true,
                                  {{kVisible, "someone else's"}, {kVisible2, kSamples}},
                                  {{kVisible, false}, {kVisible2, false}}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The case's name becomes the test name suffix, such as
                             // Cases/Leftovers.ReachTheCatalogueAfterTheRecovery/HeaderOnlyIsKept.
                             return std::string(info.param.name);
                         });

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins the captured log lines, one per line, so that a failed expectation prints the whole log.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// A recorder killed 10 s into a recording whose file kept its first 7 s: the row names the file
// by the capture's start and title, and tells what it kept and what was lost up to its last
// write.
TEST_F(LeftoversFolder, AKilledRecordingTellsWhatItKeptAndLost) {
    // The file holds 7 s written in fragments, and its modification time is 10 s after the
    // session's 09:00 start, so recovery counts 10 s with 7 s kept and about 3 s lost for each
    // stream.
    const fs::path temporary = recordings_ / kClaimed;
    qov::testing::NumberedFile shape;
    shape.length = 7s;
    ASSERT_FALSE(qov::testing::writeNumberedFile(temporary, shape).empty());
    ASSERT_TRUE(qov::testing::asWrittenInFragments(temporary));
    fs::last_write_time(temporary, fs::file_time_type::clock::from_sys(at("2025-03-03T09:00:10Z")));
    ASSERT_TRUE(check_->save_session_at(huddle(9),
                                        ss::Recording{at("2025-03-03T09:00:00Z"), temporary},
                                        at("2025-03-03T09:00:00Z")));

    start();

    EXPECT_FALSE(fs::exists(temporary));
    // If the renamed file is missing, the folder listing is printed to show what recovery left
    // instead.
    ASSERT_TRUE(fs::exists(recordings_ / kClaimedVisible)) << testing::PrintToString(folder());
    EXPECT_TRUE(check_->import_recordings(recordings_));
    auto rows = check_->recordings();
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_EQ(row.file.filename(), kClaimedVisible);
    const auto* incomplete = std::get_if<qov::recording_state::Incomplete>(&row.state);
    ASSERT_NE(incomplete, nullptr);
    EXPECT_TRUE(incomplete->reason.starts_with(qov::scheduler::kQuitBeforeSaved))
        << incomplete->reason;
    EXPECT_NE(incomplete->reason.find("it kept 7.0 s of sound and 7.0 s of pictures of 10.0 s"),
              std::string::npos)
        << incomplete->reason;
    // Lost time is 10 s minus the 7 s kept for picture and sound alike; the 100 ms margin either
    // side allows for fragment boundaries.
    for (const auto lost : {incomplete->lost.picture, incomplete->lost.sound}) {
        EXPECT_GE(lost, 2900ms);
        EXPECT_LE(lost, 3100ms);
    }
    // The session says the same, and the recovery leaves it so.
    auto sessions = check_->session_entries();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const auto* failed = std::get_if<ss::Failed>(&sessions->front().session.state);
    ASSERT_NE(failed, nullptr) << qov::diagnostic(sessions->front().session.state);
    EXPECT_EQ(failed->file, recordings_ / kClaimedVisible);
    EXPECT_EQ(failed->reason, incomplete->reason);
    EXPECT_EQ(failed->lost, incomplete->lost);
}

// Temporaries that no recorder of ours left as they are: none is taken, moved or removed, each
// is said in the log, and the session that was starting gets no file.
TEST_F(LeftoversFolder, OnlyAPlainFileNoOneWritesIsTaken) {
    // Every plant goes at kUnclaimed's path, and outside.mp4 lies beyond the recordings folder so
    // that a link can point out of it.
    const fs::path planted = recordings_ / kUnclaimed;
    const fs::path outside = temp_.path / "outside.mp4";
    // writer stays open through claim, so the file counts as being written; it is reset before
    // each plant and reused after claim to check that the file was left in place.
    std::optional<qov::Fd> writer;
    struct Plant {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const std::vector<Plant> plants = {
        {"a link to a file outside the folder",
         [&] {
             std::ofstream(outside, std::ios::binary) << kSamples;
             fs::create_symlink(outside, planted);
         },
         "it is a symbolic link"},
        {"a link to a file inside the folder",
         [&] {
             std::ofstream(recordings_ / "notes.txt", std::ios::binary) << kSamples;
             fs::create_symlink("notes.txt", planted);
         },
         "it is a symbolic link"},
        {"a hard link",
         [&] {
             std::ofstream(outside, std::ios::binary) << kSamples;
             fs::create_hard_link(outside, planted);
         },
         "it has other names (hard links)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a file still being written",
         [&] {
             writer.emplace(::open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_TRUE(*writer);
             ASSERT_EQ(::write(writer->get(), kSamples.data(), kSamples.size()),
                       static_cast<ssize_t>(kSamples.size()));
         },
         "another program has it open for writing"},
        {"an empty file still being written",
         [&] {
             writer.emplace(::open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_TRUE(*writer);
         },
         "another program has it open for writing"},
    };
    // One Starting session, which would take the leftover if claim accepted it; afterwards it must
    // still be Starting.
    ASSERT_TRUE(check_->save_session_at(huddle(0), ss::Starting{}, at("2025-03-03T09:45:00Z")));
    for (const auto& p : plants) {
        SCOPED_TRACE(p.name);
        // The folder and the outside file are emptied and the writer closed, so each plant starts
        // alone.
        for (const auto& e : fs::directory_iterator(recordings_)) fs::remove(e.path());
        fs::remove(outside);
        writer.reset();
        p.make();
        // The entry's type, read without following links, must come out the same, so a link is
        // neither followed nor replaced by a file.
        const auto type = fs::symlink_status(planted).type();
        const auto folder_before = folder();
        // What the outside file held beforehand, so any write through a link or a hard link would
        // show.
        const std::string outside_before = fs::exists(outside) ? contents(outside) : "";
        // Collects the log lines written during claim, for the checks on the message and the
        // reason.
        qov::log::Capture log;

        qov::leftovers::claim(*check_, recordings_, clock_->utc(), nullptr);

        EXPECT_EQ(fs::symlink_status(planted).type(), type);
        EXPECT_EQ(folder(), folder_before);
        if (fs::exists(outside)) {
            EXPECT_EQ(contents(outside), outside_before);
        }
        EXPECT_TRUE(log.contains("left a temporary recording where it is")) << joined(log.lines());
        EXPECT_TRUE(log.contains(p.reason)) << joined(log.lines());
        auto sessions = check_->session_entries();
        ASSERT_TRUE(sessions);
        ASSERT_EQ(sessions->size(), 1u);
        EXPECT_TRUE(std::holds_alternative<ss::Starting>(sessions->front().session.state))
            << qov::diagnostic(sessions->front().session.state);
        // What another writer adds afterwards stays in the file.
        if (writer) {
            // Bytes written through the still-open descriptor after claim must appear at the same
            // path, which shows the file was neither moved nor replaced.
            ASSERT_EQ(::write(writer->get(), "more", 4), 4);
            EXPECT_TRUE(contents(planted).ends_with("more"));
        }
    }
}

}  // namespace
