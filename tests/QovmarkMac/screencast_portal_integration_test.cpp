// The screen-recording grant and casts through the portal, against a stand-in portal on a private
// bus whose casts are a test node on a private PipeWire server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "QovmarkMac/host/linux/capture_wayland.h"
#include "QovmarkMac/host/linux/desktop_capture.h"
#include "QovmarkMac/host/linux/screencast_portal.h"
#include "QovmarkMac/permissions.h"
#include "testing/pipewire_source.h"
#include "testing/private_desktop.h"
#include "testing/standin_portal.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"

using namespace std::chrono_literals;
using qov::testing::StandInPortal;
using qov::testing::waitFor;
using QovmarkMac::CaptureError;
using QovmarkMac::host::ScreenCastPortal;
using QovmarkMac::host::ScreenCastPortalOptions;
using Dialog = StandInPortal::Dialog;

namespace {

using qov::testing::read_file;

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desktop = qov::testing::PrivateDesktop::start(
            {.bus = true, .sound = qov::testing::Sound::silent, .pipewire = true});
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_ = std::move(*desktop);
        auto source = qov::testing::PipeWireSource::start(
            {.runtimeFolder = desktop_->pipewireFolder(), .width = 320, .height = 240});
        ASSERT_TRUE(source) << source.error();
        source_ = std::move(*source);
        startPortal();
    }

    // PipeWire's portal module has crashed (heap corruption) when the portal's name changed
    // owner twice in quick succession as a cast connected: the tests that cast keep the portal
    // that runs.
    void startPortal() {
        portal_.reset();  // the name is the last one's until it leaves
        auto portal = StandInPortal::start(
            {desktop_->busAddress(), desktop_->pipewireFolder(), source_->node()});
        ASSERT_TRUE(portal) << portal.error();
        portal_ = std::move(*portal);
    }

    std::shared_ptr<ScreenCastPortal> client() {
        ScreenCastPortalOptions options;
        options.busAddress = desktop_->busAddress();
        options.grantFile = grant_;
        options.dialogLimit = 20s;
        // Long enough for a loaded machine to answer a token it honours; the dialog the stand-in
        // leaves open is never answered at all.
        options.restoreLimit = 3s;
        return std::make_shared<ScreenCastPortal>(options);
    }

    std::shared_ptr<QovmarkMac::host::CaptureHost> host(
        std::shared_ptr<QovmarkMac::host::ScreenCastSource> source) {
        return std::make_shared<QovmarkMac::host::WaylandCaptureHost>(
            QovmarkMac::host::WaylandCaptureOptions{source, desktop_->soundServer(), 2000ms,
                                                    20000ms});
    }

    std::unique_ptr<QovmarkMac::Recorder> recorder(
        std::shared_ptr<QovmarkMac::host::ScreenCastSource> source) {
        return recorder(host(std::move(source)));
    }

    std::unique_ptr<QovmarkMac::Recorder> recorder(
        std::shared_ptr<QovmarkMac::host::CaptureHost> capture) {
        QovmarkMac::RecorderEnvironment env;
        env.capture = std::move(capture);
        env.timeZone = [] { return date::locate_zone("UTC"); };
        return std::make_unique<QovmarkMac::Recorder>(std::move(env));
    }

    void recordFor(std::chrono::milliseconds length) {
        const auto begun = std::chrono::steady_clock::now();
        waitFor([&] { return std::chrono::steady_clock::now() - begun >= length; }, length + 1s);
    }

    qov::testing::TempDir dir_{"qov-portal"};
    std::filesystem::path grant_ = dir_.path / "data/screen-cast-grant";
    std::unique_ptr<qov::testing::PrivateDesktop> desktop_;
    std::unique_ptr<qov::testing::PipeWireSource> source_;
    std::unique_ptr<StandInPortal> portal_;
};

TEST_F(Portal, RequestsReadAsTheDialogWasAnswered) {
    struct Row {
        const char* name;
        Dialog dialog;
        bool held;  // a token from an earlier consent
        bool portalRuns;
        bool granted;
        int dialogs;
    };
    const Row rows[] = {
        {"consent", Dialog::consent, false, true, true, 1},
        {"refusal", Dialog::refuse, false, true, false, 1},
        {"cancel", Dialog::cancel, false, true, false, 1},
        {"already granted", Dialog::refuse, true, true, true, 0},
        {"no portal", Dialog::consent, false, false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(grant_.parent_path());
        startPortal();
        portal_->answerDialog(row.dialog);
        if (row.held) {
            std::filesystem::create_directories(grant_.parent_path());
            std::ofstream(grant_) << "earlier";
        }
        if (!row.portalRuns) portal_.reset();
        auto portal = client();
        EXPECT_EQ(portal->granted(), row.held);
        EXPECT_EQ(portal->request(), row.granted);
        EXPECT_EQ(portal->granted(), row.granted);
        if (!portal_) continue;
        EXPECT_EQ(portal_->dialogsShown(), row.dialogs);
        EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));
        if (row.dialogs > 0) {
            auto selection = portal_->lastSelection();
            ASSERT_TRUE(selection);
            EXPECT_EQ(selection->types, 1u);        // a monitor
            EXPECT_EQ(selection->cursorMode, 1u);   // hidden
            EXPECT_EQ(selection->persistMode, 2u);  // until revoked
            EXPECT_FALSE(selection->restoreToken);
        }
        if (row.granted && !row.held) {
            // The grant is the token the portal issued, kept for the owner alone.
            EXPECT_TRUE(portal_->honoured().contains(read_file(grant_)));
            struct stat st {};
            ASSERT_EQ(stat(grant_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(stat(grant_.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        if (!row.granted) {
            EXPECT_FALSE(std::filesystem::exists(grant_));
        }
    }
}

TEST_F(Portal, ARecordingAfterConsentReusesTheTokenWithoutADialogAndKeepsTheNextOne) {
    auto portal = client();
    auto capture = host(portal);
    auto rec = recorder(capture);
    // Before consent the start asks nothing and is not permitted.
    auto refused = rec->start(dir_.path / "out", "Before");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CaptureError::noPermission);
    EXPECT_EQ(portal_->dialogsShown(), 0);

    // The permission report reads the grant, and the request for it shows the dialog once.
    QovmarkMac::PermissionService permissions({capture, nullptr, {}, {}});
    EXPECT_EQ(permissions.grants().screen_recording, QovmarkMac::Grant::Denied);
    permissions.permissionRequest("screenRecording");
    EXPECT_EQ(permissions.grants().screen_recording, QovmarkMac::Grant::Granted);
    permissions.permissionRequest("screenRecording");
    EXPECT_EQ(portal_->dialogsShown(), 1);
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        const std::string token = read_file(grant_);
        auto started = rec->start(dir_.path / "out", "Cast");
        ASSERT_TRUE(started);
        EXPECT_EQ(portal_->lastSelection()->restoreToken, token);
        // The token restored is spent; the session's new one is kept in its place.
        EXPECT_NE(read_file(grant_), token);
        EXPECT_TRUE(portal_->honoured().contains(read_file(grant_)));
        recordFor(1500ms);
        EXPECT_EQ(rec->failure(started->id), std::nullopt);
        auto outcome = rec->stop(started->id);
        EXPECT_NE(std::get_if<QovmarkMac::Saved>(&outcome), nullptr);
        EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));
    }
    EXPECT_EQ(portal_->dialogsShown(), 1);
}

TEST_F(Portal, AStartFailingAfterTheCastBeganEndsTheCastAtOnce) {
    auto portal = client();
    ASSERT_TRUE(portal->request());
    auto rec = recorder(portal);
    // The display query starts the cast; the recordings folder then cannot be made.
    std::ofstream(dir_.path / "taken") << "a file where the folder goes";
    auto failed = rec->start(dir_.path / "taken", "Cannot write");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CaptureError::writeFailed);
    EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));

    // The grant holds, and the next start casts again.
    auto started = rec->start(dir_.path / "out", "After");
    ASSERT_TRUE(started);
    EXPECT_EQ(portal_->openSessions(), 1);
    auto outcome = rec->stop(started->id);
    EXPECT_NE(std::get_if<QovmarkMac::Saved>(&outcome), nullptr);
    EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));
}

TEST_F(Portal, ACastEndedTheMomentItBeganEndsEveryTime) {
    auto portal = client();
    ASSERT_TRUE(portal->request());
    // Its watching thread may not have entered its loop yet when the cast goes: the end must
    // still reach it. A thread of its own lets a hang show as a failed wait.
    std::atomic<int> ended = 0;
    std::atomic<bool> refused = false;
    auto casts = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            auto cast = portal->cast();
            if (!cast) {
                refused = true;
                return;
            }
            cast->reset();
            ++ended;
        }
    });
    EXPECT_TRUE(waitFor([&] { return ended == 50 || refused; }, 120s)) << ended << " of 50 ended";
    if (ended == 50 || refused) casts.get();
    EXPECT_FALSE(refused);
    EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));
}

TEST_F(Portal, ATokenNoLongerHonouredFailsTheStartWithoutADialogAndTheNextRequestAsks) {
    std::filesystem::create_directories(grant_.parent_path());
    std::ofstream(grant_) << "revoked";
    // The portal shows its dialog for a token it does not know; nobody is there to answer it.
    portal_->answerDialog(Dialog::leaveOpen);
    auto portal = client();
    auto rec = recorder(portal);
    EXPECT_TRUE(portal->granted());
    auto started = rec->start(dir_.path / "out", "Revoked");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::noPermission);
    // The dialog was taken away with its request and session, and the grant is gone.
    EXPECT_EQ(portal_->requestsClosed(), 1);
    EXPECT_TRUE(waitFor([&] { return portal_->openSessions() == 0; }));
    EXPECT_FALSE(portal->granted());
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "out") &&
                 !std::filesystem::is_empty(dir_.path / "out"));

    portal_->answerDialog(Dialog::consent);
    EXPECT_TRUE(portal->request());
    EXPECT_EQ(portal_->dialogsShown(), 2);
}

TEST_F(Portal, NoPortalFailsTheStartAsACaptureFailure) {
    std::filesystem::create_directories(grant_.parent_path());
    std::ofstream(grant_) << "earlier";
    portal_.reset();
    auto rec = recorder(client());
    auto started = rec->start(dir_.path / "out", "Gone");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureError::captureFailed);
    // A portal that is not there takes no grant away.
    EXPECT_TRUE(std::filesystem::exists(grant_));
}

TEST_F(Portal, TheCastEndingDuringARecordingKeepsTheFileAsIncomplete) {
    struct Row {
        const char* name;
        bool portalGoes;  // else the desktop closes the session
        const char* logged;
    };
    const Row rows[] = {
        {"session closed", false, "Stream stopped: The screen-sharing session was closed"},
        {"portal gone", true, "Stream stopped: The screen-sharing portal went away"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!portal_) startPortal();
        std::filesystem::remove_all(grant_.parent_path());
        auto portal = client();
        ASSERT_TRUE(portal->request());
        QovmarkMac::LogRecorder log;
        auto rec = recorder(portal);
        auto started = rec->start(dir_.path / row.name, "Ended");
        ASSERT_TRUE(started);
        recordFor(2500ms);
        if (row.portalGoes)
            portal_.reset();
        else
            portal_->closeSessions();
        std::optional<CaptureError> failure;
        EXPECT_TRUE(waitFor([&] { return (failure = rec->failure(started->id)).has_value(); }));
        EXPECT_EQ(failure, CaptureError::captureFailed);
        EXPECT_TRUE(log.contains(row.logged)) << testing::PrintToString(log.lines());
        auto outcome = rec->stop(started->id);
        auto* failed = std::get_if<QovmarkMac::Failed>(&outcome);
        ASSERT_NE(failed, nullptr);
        ASSERT_TRUE(failed->incomplete);
        EXPECT_TRUE(failed->incomplete->filename().string().ends_with(" Ended (incomplete).mp4"));
        EXPECT_GT(std::filesystem::file_size(*failed->incomplete), 1000u);
    }
}

}  // namespace

namespace {

// The session the program starts in picks its host, and the log says which.
TEST_F(Portal, AWaylandSessionWithTheScreenCastPortalRecordsThroughIt) {
    struct Row {
        const char* name;
        const char* waylandDisplay;  // none: an X11 session
        bool portalRuns;
        bool wayland;
        const char* logged;
    };
    const Row rows[] = {
        {"X11", nullptr, true, false, "Recording the screen through the X display"},
        {"Wayland", "wayland-0", true, true, "through the desktop portal's screen cast (Wayland)"},
        // Rootless Xwayland shows nothing of the desktop: the screen is refused, naming the fix.
        {"Wayland without the portal", "wayland-0", false, false,
         "No screen recording: this Wayland desktop offers no screen cast: install "
         "xdg-desktop-portal"},
    };
    setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress().c_str(), 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.portalRuns)
            portal_.reset();
        else if (!portal_)
            startPortal();
        if (row.waylandDisplay)
            setenv("WAYLAND_DISPLAY", row.waylandDisplay, 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        QovmarkMac::LogRecorder log;
        auto host = QovmarkMac::host::desktopCaptureHost(dir_.path / "data");
        EXPECT_EQ(dynamic_cast<QovmarkMac::host::WaylandCaptureHost*>(host.get()) != nullptr,
                  row.wayland);
        EXPECT_TRUE(log.contains(row.logged)) << testing::PrintToString(log.lines());
        if (row.wayland) {
            // Its grant lives in the data folder given.
            EXPECT_FALSE(host->preflightScreenCaptureAccess());
            EXPECT_TRUE(host->requestScreenCaptureAccess());
            EXPECT_TRUE(std::filesystem::exists(dir_.path / "data/screen-cast-grant"));
        }
    }
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
