// Self-update end to end against a release server on 127.0.0.1, with a throwaway signing key: the
// checks and downloads, the install action, the update thread's waits, start-up's decision and
// the orchestrator installing and relaunching.
#include "app/update/updates.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/log.h"
#include "core/sync.h"
#include "testing/child_process.h"
#include "testing/engine_support.h"
#include "testing/loopback_http.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "testing/update_package.h"
#include "testing/update_signer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace up = qov::updates;
namespace se = qov::sessions;
using qov::testing::UpdateSigner;

namespace {

// The release host: the manifest at /stable/latest.json and one package.
class ReleaseServer {
  public:
    ReleaseServer() {
        // Each manifest request is counted under the mutex. An empty manifest is answered with 204
        // and no body, whatever status_ holds.
        server_.Get("/stable/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++manifest_hits_;
            if (manifest_.empty()) {
                res.status = 204;
                return;
            }
            res.status = status_;
            res.set_content(manifest_, "application/json");
        });
        server_.Get("/q.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(package_, "application/gzip");
        });
        // Returns the port it bound on loopback and starts the serving thread into thread_.
        port_ = qov::testing::listenOnLoopback(server_, thread_);
    }
    ~ReleaseServer() {
        // Stop comes first, so the serving thread can finish before join waits on it.
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        // A plain-HTTP loopback address, which is why updaters here are made with loopback HTTP
        // allowed.
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The manifest names `version` with the package for `platform`; empty means "204".
    void publish(const std::string& version, const std::string& signature,
                 const std::vector<std::uint8_t>& package,
                 const std::string& platform = std::string(up::kPlatform)) {
        std::lock_guard lock(mutex_);
        // Version and signature are spliced into the JSON unescaped. The package served is
        // replaced at the same time, so manifest and package change together.
        manifest_ = R"({"version":")" + version + R"(","platforms":{")" + platform +
                    R"(":{"url":")" + url("/q.tar.gz") + R"(","signature":")" + signature +
                    R"("}}})";
        package_.assign(package.begin(), package.end());
    }
    void serve_package(const std::vector<std::uint8_t>& package) {
        std::lock_guard lock(mutex_);
        package_.assign(package.begin(), package.end());
    }
    void no_content() {
        std::lock_guard lock(mutex_);
        manifest_.clear();
    }
    // Sets status and body together. An empty body still yields 204, since the handler checks
    // emptiness first.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        manifest_ = std::move(body);
    }
    int manifest_hits() const {
        // The mutex is mutable so this const reader can lock it.
        std::lock_guard lock(mutex_);
        return manifest_hits_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards manifest_, status_, package_ and manifest_hits_, which the test thread and the
    // server's handlers share.
    mutable std::mutex mutex_;
    std::string manifest_;
    int status_ = 200;
    std::string package_;
    int manifest_hits_ = 0;
};

// The output of the program that a relaunch starts, run in a child process.
std::string relaunched_output(const fs::path& program) {
    // In the child, stdout is redirected into the capture pipe, so whatever the relaunched program
    // prints becomes the result. relaunch's own result is ignored.
    return qov::testing::forked_output([&](int out) {
        ::dup2(out, STDOUT_FILENO);
        (void)qov::bundle::relaunch(program, {program.string()});
    });
}

class Updates : public ::testing::Test {
  protected:
    void SetUp() override {
        // Builds a fake bundle whose executable is a shell script printing 0.1.12. Mode 0755 makes
        // it runnable for relaunch and lets tests compare its text before and after an install.
        fs::permissions(temp_.path, fs::perms(0755));
        fs::create_directories(bundle_ / "bin");
        std::ofstream(executable_) << "#!/bin/sh\necho 0.1.12\n";
        fs::permissions(executable_, fs::perms(0755));
    }

    std::shared_ptr<const up::Updater> updater(up::Limits limits = {}) {
        // On failure the error is recorded and nullptr is returned, so the test keeps going.
        auto made = up::Updater::create(settings(), running_, limits, true);
        EXPECT_TRUE(made) << made.error().display();
        return made ? *made : nullptr;
    }
    up::Settings settings() const {
        return up::Settings{server_.url("/stable/latest.json"), signer_.public_key(), true};
    }
    void publish(const std::string& version) {
        // The signature names the same version as the manifest, so a verified download is
        // accepted.
        server_.publish(version, signer_.sign(package_, UpdateSigner::comment(version)), package_);
    }
    // Three outcomes: an error, no update (empty optional), or a pending update ready to install.
    std::expected<std::optional<se::PendingUpdate>, qov::Message> download(up::Limits limits = {}) {
        return up::download(updater(limits), bundle_, executable_);
    }

    // Declaration order matters: bundle_ and executable_ derive from temp_, so temp_ must come
    // first.
    qov::testing::TempDir temp_{"qov-updates"};
    fs::path bundle_ = temp_.path / "Qovmark.app";
    fs::path executable_ = bundle_ / "bin/qovmark";
    up::Version running_ = *up::Version::parse("0.1.12");
    UpdateSigner signer_;
    ReleaseServer server_;
    // A packed release bundle whose executable prints 0.2.0, which the install tests read back.
    std::vector<std::uint8_t> package_ =
        qov::testing::tar_package(qov::testing::release_bundle("0.2.0"));
};

TEST_F(Updates, TheChecksVerifyTheReleaseAndOnlyAGoodNewerOneIsAnUpdate) {
    enum class Outcome { Update, None, Failed };
    UpdateSigner other;
    const std::string good = signer_.sign(package_, UpdateSigner::comment("0.2.0"));
    auto tampered = package_;
    // Flipping one bit of the middle byte keeps the size but breaks the signature.
    tampered[tampered.size() / 2] ^= 1;
    struct Row {
        const char* why;
        std::function<void()> serve;
        Outcome outcome;
        std::string error;
        // The default limit is 1 MiB (1 << 20 = 1048576 bytes). The oversized row lowers it to 64
        // so the real package exceeds it.
        std::size_t max_package = std::size_t{1} << 20;
    };
    const Row rows[] = {
        {"good package", [&] { server_.publish("0.2.0", good, package_); }, Outcome::Update, ""},
        {"good prehashed package",
         [&] {
             server_.publish("0.2.0", signer_.sign(package_, UpdateSigner::comment("0.2.0"), true),
                             package_);
         },
         Outcome::Update, ""},
        {"wrong key",
         [&] {
             server_.publish("0.2.0", other.sign(package_, UpdateSigner::comment("0.2.0")),
                             package_);
         },
         Outcome::Failed, "the package was signed with another key"},
        {"tampered package", [&] { server_.publish("0.2.0", good, tampered); }, Outcome::Failed,
         "the package signature does not match"},
        {"tampered trusted comment",
         [&] {
             server_.publish("0.2.0",
                             UpdateSigner::with_comment(good, UpdateSigner::comment("0.2.0\tx")),
                             package_);
         },
         Outcome::Failed, "the trusted comment of the package signature does not match"},
        {"signed for another version",
         [&] {
             server_.publish("0.2.0", signer_.sign(package_, UpdateSigner::comment("0.1.13")),
                             package_);
         },
         Outcome::Failed, "the package was not signed for the announced version"},
        {"no content", [&] { server_.no_content(); }, Outcome::None, ""},
        {"no entry for this platform",
         [&] { server_.publish("0.2.0", good, package_, "darwin-aarch64"); }, Outcome::None, ""},
        {"not greater", [&] { server_.publish("0.1.12", good, package_); }, Outcome::None, ""},
        {"oversized package", [&] { server_.publish("0.2.0", good, package_); }, Outcome::Failed,
         "the answer is larger than the 64 bytes this request accepts", 64},
        {"server error", [&] { server_.answer(503, "busy"); }, Outcome::Failed,
         "the update server answered with status 503"},
    };
    for (const auto& row : rows) {
        // Resets to 200 with an empty manifest, which answers 204, so the 503 of one row cannot
        // leak into the next.
        server_.answer(200, "");
        row.serve();
        qov::log::Capture log;
        up::Limits limits;
        limits.max_package = row.max_package;
        auto found = download(limits);
        switch (row.outcome) {
            case Outcome::Update:
                ASSERT_TRUE(found && *found) << row.why;
                EXPECT_EQ((*found)->version, "0.2.0") << row.why;
                // "downloading update" is logged only once a newer release is found, so the None
                // rows must not log it.
                EXPECT_TRUE(log.contains("downloading update")) << row.why;
                break;
            case Outcome::None:
                ASSERT_TRUE(found) << row.why << ": " << found.error().display();
                EXPECT_FALSE(*found) << row.why;
                EXPECT_FALSE(log.contains("downloading update")) << row.why;
                break;
            case Outcome::Failed:
                ASSERT_FALSE(found) << row.why;
                EXPECT_EQ(found.error().display(), row.error) << row.why;
                break;
        }
    }
}

// Nothing changes until install is called. Afterwards the executable holds the new script, and
// only the bundle remains in the folder, so no staging copy is left behind.
TEST_F(Updates, TheInstallActionSwapsTheBundle) {
    publish("0.2.0");
    auto found = download();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(qov::testing::read_file(executable_),
              "#!/bin/sh\necho 0.1.12\n");  // nothing before the install
    auto installed = (*found)->install();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(qov::testing::read_file(executable_), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_EQ(temp_.names(), std::vector<std::string>{"Qovmark.app"});
}

TEST_F(Updates, ABundleMadeReadOnlyAfterTheDownloadIsLeftAlone) {
    publish("0.2.0");
    auto found = download();
    ASSERT_TRUE(found && *found);
    // Run as an unprivileged user, because root would pass the permission check on the read-only
    // 0555 bundle.
    qov::testing::give_to_unprivileged(temp_.path);
    fs::permissions(bundle_, fs::perms(0555));
    auto& update = **found;
    const std::string result = qov::testing::unprivileged([&] {
        auto installed = update.install();
        return installed ? std::string("installed") : installed.error().display();
    });
    // Write permission is restored before the assertions so the temporary folder can still be
    // removed if one fails.
    fs::permissions(bundle_, fs::perms(0755));
    EXPECT_EQ(result, "Permission denied");
    EXPECT_EQ(qov::testing::read_file(executable_), "#!/bin/sh\necho 0.1.12\n");
    EXPECT_EQ(temp_.names(), std::vector<std::string>{"Qovmark.app"});
}

TEST_F(Updates, TheThreadWaitsForAnIdleOrchestratorAndThenChecksEverySixHours) {
    se::Registry registry;
    auto flags = std::make_shared<se::Flags>();
    auto [inputs, queue] = qov::channel<se::Input>();
    std::vector<std::chrono::seconds> waits;
    std::vector<int> hits_at_wait;
    qov::log::Capture log;
    server_.no_content();
    // The wait hook records each requested wait and the manifest hit count at that moment, and it
    // steers the scenario. Returning false ends run.
    up::Thread thread{updater(), bundle_, executable_, &registry, {}, [&](std::chrono::seconds s) {
                          waits.push_back(s);
                          hits_at_wait.push_back(server_.manifest_hits());
                          switch (waits.size()) {
                              // Before this wait, with nothing registered, the thread waited 600 s
                              // without checking. Registering a running orchestrator that is not
                              // idle keeps it waiting another 600 s.
                              case 2:  // registered, busy recording
                                  registry.claim();
                                  registry.set(std::make_unique<se::Running>(inputs, flags));
                                  break;
                              case 3:
                                  // Once idle, the next pass checks: the 204 answer logs "no
                                  // update" (hit 1), and the wait becomes 21600 s, which is six
                                  // hours.
                                  flags->idle.store(true);
                                  break;
                              case 4:
                                  // The next check finds 0.2.0, downloads it and sends UpdateReady
                                  // (hit 2).
                                  publish("0.2.0");
                                  break;
                              case 5:
                                  // A malformed manifest makes the third check fail with a
                                  // warning, and the wait stays six hours.
                                  server_.answer(200, "{");
                                  break;
                              case 6:
                                  return false;
                          }
                          return true;
                      }};
    up::run(thread);
    // The first wait is 30 s, and no fetch happens before it.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 600s, 600s, 21600s, 21600s, 21600s}));
    EXPECT_EQ(hits_at_wait, (std::vector<int>{0, 0, 0, 1, 2, 3}));
    EXPECT_TRUE(log.contains("INFO qovmark::updates: no update"));
    EXPECT_TRUE(log.contains("downloading update version=\"0.2.0\""));
    EXPECT_TRUE(log.contains("WARN qovmark::updates: update check failed error="));
    // Exactly one UpdateReady was sent, carrying version 0.2.0.
    auto ready = queue.try_recv();
    ASSERT_TRUE(ready);
    auto* update = std::get_if<se::input::UpdateReady>(&*ready);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->update.version, "0.2.0");
    EXPECT_FALSE(queue.try_recv());
}

TEST_F(Updates, StartRunsTheThreadOnlyForAReplaceableBundleAndAGoodUpdater) {
    // The wait always returns false, so a started thread ends at its first wait.
    auto start = [&](std::optional<up::Settings> settings,
                     std::expected<fs::path, qov::Message> exe) {
        up::Start s;
        s.settings = std::move(settings);
        s.running = running_;
        s.executable = [exe] { return exe; };
        s.loopback_http = true;
        s.wait = [](std::chrono::seconds) { return false; };
        return up::start(std::move(s));
    };
    {
        qov::log::Capture log;
        // With no settings, auto-update is off and nothing is logged.
        EXPECT_FALSE(start(std::nullopt, executable_).joinable());
        EXPECT_TRUE(log.lines().empty());
    }
    // Each unusable executable path turns auto-update off with a warning that includes its reason.
    const std::pair<std::expected<fs::path, qov::Message>, std::string> unusable[] = {
        {fs::path("/opt/qovmark/bin/qovmark"), "/opt/qovmark/bin/qovmark is not inside an .app"},
        {std::unexpected(qov::Message{"no such process"}), "no such process"},
        {fs::path("/nowhere/Qovmark.app/bin/qovmark"), "No such file or directory"},
    };
    for (const auto& [exe, why] : unusable) {
        qov::log::Capture log;
        EXPECT_FALSE(start(settings(), exe).joinable()) << why;
        EXPECT_TRUE(log.contains(
            "WARN qovmark::updates: the app cannot replace itself here; auto-update is off"))
            << why;
        EXPECT_TRUE(log.contains(why)) << why;
    }
    {
        qov::log::Capture log;
        auto plain = settings();
        // A non-loopback plain-HTTP endpoint or an unreadable key is an error, logged once per
        // start, giving two lines in all.
        plain.endpoint = "http://releases.example.test/stable/latest.json";
        EXPECT_FALSE(start(plain, executable_).joinable());
        auto no_key = settings();
        no_key.pubkey = "AAAA";
        EXPECT_FALSE(start(no_key, executable_).joinable());
        EXPECT_EQ(log.lines().size(), 2u);
        EXPECT_TRUE(log.contains("ERROR qovmark::updates: auto-update is off"));
    }
    qov::log::Capture log;
    // A staging folder left beside the bundle by an earlier update is removed when start succeeds.
    const auto leftover = bundle_.parent_path() / ("." + bundle_.filename().string() + ".update-Ab12Cd");
    fs::create_directories(leftover / "bin");
    auto thread = start(settings(), executable_);
    EXPECT_FALSE(fs::exists(leftover));
    ASSERT_TRUE(thread.joinable());
    thread.join();  // the injected wait ended it at the first wait
    EXPECT_TRUE(log.lines().empty());
    // The thread ends at its first wait without ever fetching the manifest.
    EXPECT_EQ(server_.manifest_hits(), 0);  // nothing is fetched before the first wait
}

TEST_F(Updates, StartTurnsOffForAnotherUsersBundleInAStickyFolder) {
    // Giving the bundle to another user needs root, so the test is skipped otherwise.
    if (!qov::testing::can_change_owner())
        GTEST_SKIP() << "a bundle owned by another user can only be made as root";
    // 01777 makes the parent folder sticky and world-writable.
    fs::permissions(temp_.path, fs::perms(01777));
    qov::testing::give_to_unprivileged(bundle_);
    up::Start s;
    s.settings = settings();
    s.executable = [this] { return std::expected<fs::path, qov::Message>(executable_); };
    s.loopback_http = true;
    qov::log::Capture log;
    EXPECT_FALSE(up::start(std::move(s)).joinable());
    EXPECT_TRUE(log.contains("another user owns the app in a sticky folder"));
}

// The orchestrator of the recording engine, driven pass by pass as its own tests do.
class Installing : public Updates {
  protected:
    void SetUp() override {
        Updates::SetUp();
        auto store = qov::Store::open(temp_.path / "qovmark.sqlite", 2000ms);
        ASSERT_TRUE(store) << store.error().display();
        auto [tx, rx] = qov::channel<qov::shell::MenuWake>();
        menu_.emplace(std::move(rx));
        status_.emplace(shell_, qov::Status{}, std::move(tx));
        auto [jobs, job_queue] = qov::channel<se::Job>();
        auto [inputs, input_queue] = qov::channel<se::Input>();
        jobs_.emplace(std::move(job_queue));
        inputs_.emplace(std::move(inputs));
        // The meeting is saved for the sync range around the clock's current time, so the
        // orchestrator sees it from the first pass.
        auto saved = store->upsert_meetings(qov::sync_range(clock_->utc()), {meeting_});
        ASSERT_TRUE(saved) << saved.error().display();
        core_.emplace(se::Context{shell_, platform_, *status_, gate_, clock_, {}},
                      std::move(*store), *qov::WatchWindow::try_from({5, 15}), false, flags_,
                      std::move(jobs), std::move(input_queue));
    }

    std::shared_ptr<qov::testing::FakeShell> shell_ = std::make_shared<qov::testing::FakeShell>();
    std::shared_ptr<qov::testing::ScriptedPlatform> platform_ =
        std::make_shared<qov::testing::ScriptedPlatform>();
    std::shared_ptr<qov::WorkGate> gate_ = std::make_shared<qov::WorkGate>([] {});
    // 09:56: the 10:00 meeting's watch window is open, so the recorder is not idle.
    std::shared_ptr<qov::testing::ManualClock> clock_ =
        std::make_shared<qov::testing::ManualClock>(qov::testing::at("2025-03-03T09:56:00Z"));
    const qov::Meeting meeting_ =
        qov::testing::meeting("z1", qov::testing::at("2025-03-03T10:00:00Z"), "Planning");
    std::shared_ptr<se::Flags> flags_ = std::make_shared<se::Flags>();
    std::optional<qov::Receiver<qov::shell::MenuWake>> menu_;
    std::optional<qov::StatusHandle> status_;
    std::optional<qov::Receiver<se::Job>> jobs_;
    std::optional<qov::Sender<se::Input>> inputs_;
    std::optional<se::Orchestrator> core_;
};

TEST_F(Installing, TheOrchestratorInstallsOnlyWhenIdleAndRelaunchesTheNewProgram) {
    publish("0.2.0");
    auto found = download();
    ASSERT_TRUE(found && *found);
    std::string relaunched;
    // The restart hook runs the program now at executable_ in a child and keeps what it prints.
    shell_->on_restart([&] { relaunched = relaunched_output(executable_); });
    core_->handle(se::input::UpdateReady{std::move(**found)});

    // The first pass only records the pending update: the recorder is watching the meeting, so
    // nothing is installed.
    ASSERT_TRUE(core_->pass());  // watching the meeting
    EXPECT_EQ(qov::testing::read_file(executable_), "#!/bin/sh\necho 0.1.12\n");
    // At 10:16 the meeting was missed and the recorder is idle, but the open main window still
    // holds back the install.
    clock_->advance(20min);  // the meeting was missed: idle
    shell_->set_main_open(true);
    ASSERT_TRUE(core_->pass());  // the user has the window open
    EXPECT_EQ(qov::testing::read_file(executable_), "#!/bin/sh\necho 0.1.12\n");
    EXPECT_EQ(shell_->restarts(), 0);

    shell_->set_main_open(false);
    qov::log::Capture log;
    // With the window closed, the pass installs and asks for a restart, and it returns false to
    // end the loop. The relaunched program prints 0.2.0.
    EXPECT_FALSE(core_->pass());  // relaunching
    EXPECT_TRUE(log.contains("update installed"));
    EXPECT_EQ(shell_->restarts(), 1);
    EXPECT_EQ(relaunched, "0.2.0\n");
}

}  // namespace
