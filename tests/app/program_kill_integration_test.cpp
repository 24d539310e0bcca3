// The real program on a private desktop, recording a Zoom meeting: killed with SIGKILL during
// recordings and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/folders.h"
#include "bridge/macos.h"
#include "bridge/native.h"
#include "core/meeting.h"
#include "pipeline/pipeline.h"
#include "store/store.h"
#include "testing/child_process.h"
#include "testing/dbus_property.h"
#include "testing/engine_support.h"
#include "testing/private_desktop.h"
#include "testing/program_fixture.h"
#include "testing/scripted_platform.h"
#include "testing/temp_dir.h"
#include "testing/transcription_service.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"
#include "testing/zoom_window.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using qov::testing::read_file;
using qov::testing::program_fixture::close_window;
using qov::testing::program_fixture::Program;

// A copy of this test program stands in for the Zoom client while a meeting runs: "meeting"
// shows the meeting window, "helper" is Zoom's in-meeting helper process.
constexpr const char* kFakeZoom = "QOV_FAKE_ZOOM";

[[noreturn]] void zoom_meeting() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) std::_Exit(2);
    qov::testing::showZoomMeetingWindow(c, 320, 240);
    qov::testing::runZoomMeetingWindow(c);
}

// Runs before the tests when this program was started as the fake Zoom client.
[[maybe_unused]] const bool kRanAsZoom = [] {
    const char* role = std::getenv(kFakeZoom);
    if (role == nullptr) return false;
    if (std::strcmp(role, "meeting") == 0) zoom_meeting();
    while (true) pause();
}();

// The program's reading and extraction of recordings, through the native module's exported
// functions as the program calls them.
class ModulePlatform : public qov::testing::ScriptedPlatform {
  public:
    std::optional<std::chrono::nanoseconds> recording_duration(const fs::path& recording) override {
        return qov::bridge::duration_from_seconds(
            qov::bridge::native::recording_duration(recording));
    }
    std::expected<qov::Encoded, qov::ExtractError> extract_audio(
        const fs::path& recording, const fs::path& playback, const fs::path& upload,
        qov::platform::CancelFlag cancel) override {
        qov::bridge::native::ExportedAudio native;
        return qov::bridge::extract_audio(native, recording, playback, upload, cancel);
    }
};

// A crash during a recording loses at most the fragment being written, and the program picks up
// after it: each cycle the program records a Zoom meeting, is killed with SIGKILL once the first
// fragment is on disk, and is started again. The database stays whole, every leftover is
// catalogued exactly once, and the next meeting is recorded by the restarted program; after the
// last crash, closing the meeting's window still ends and saves the recording.
TEST_F(Program, RecordingsKilledWithSigkillAreCataloguedOnceAndTheNextRecordingWorks) {
    constexpr int kCycles = 20;
    // The service takes recordings of 30 s and more.
    constexpr double kTranscribable = 31;
    complete_setup();
    {
        // One meeting a cycle and one for the recording that is saved, all on now: a killed
        // recording's meeting is over for the program, and the next one is joined when the
        // restarted program sees the call again.
        auto store = qov::Store::open(paths_.database);
        ASSERT_TRUE(store) << store.error().display();
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        std::vector<qov::Meeting> meetings;
        for (int i = 0; i <= kCycles; ++i)
            meetings.push_back(*qov::Meeting::make(
                *qov::EventId::try_from("call-" + std::to_string(i)), "Call " + std::to_string(i),
                now - 1min + std::chrono::seconds(i), now + 30min,
                *qov::JoinUrl::parse("https://zoom.us/j/123456789")));
        ASSERT_TRUE(store->upsert_meetings(*qov::TimeRange::make(now - 1h, now + 1h), meetings));
    }

    const auto zoom = desktop_->folder() / "zoom";
    fs::create_directories(zoom);
    for (const char* name : {"zoom", "cpthost"}) fs::copy_file("/proc/self/exe", zoom / name);
    auto env = desktop_->environment();
    auto meeting_env = env;
    meeting_env.push_back(std::string(kFakeZoom) + "=meeting");
    auto helper_env = env;
    helper_env.push_back(std::string(kFakeZoom) + "=helper");
    auto meeting = qov::testing::Child::spawn({(zoom / "zoom").string()}, meeting_env);
    ASSERT_TRUE(meeting) << meeting.error();
    auto helper = qov::testing::Child::spawn({(zoom / "cpthost").string()}, helper_env);
    ASSERT_TRUE(helper) << helper.error();

    const auto recordings = [&] {
        std::set<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths_.recordings_dir, ec))
            if (e.path().extension() == ".mp4") files.insert(e.path());
        return files;
    };
    // A fragment follows the header once its movie fragment box is in the file.
    const auto has_fragment = [](const fs::path& file) {
        return read_file(file).find("moof") != std::string::npos;
    };
    const auto database_ok = [&] {
        sqlite3* db = nullptr;
        std::string result;
        if (sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* check = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(check) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            sqlite3_finalize(check);
        }
        sqlite3_close(db);
        return result;
    };
    // How many catalogue rows each file has.
    const auto catalogued = [&] {
        std::map<fs::path, int> rows;
        auto store = qov::Store::open(paths_.database);
        if (!store) return rows;
        auto all = store->recordings();
        if (!all) return rows;
        for (const auto& r : *all) ++rows[r.file];
        return rows;
    };

    // The native module reads recordings off the main thread only.
    const auto seconds_on_disk = [](const fs::path& file) {
        return std::async(std::launch::async,
                          [&] { return qov::bridge::native::recording_duration(file); })
            .get();
    };

    // Whether the program has stored that it records into `file`. Before that, a crash leaves a
    // temporary file that no session names, which the next start catalogues under another name.
    const auto known = [&](const fs::path& file) {
        auto store = qov::Store::open(paths_.database);
        if (!store) return false;
        auto sessions = store->sessions();
        if (!sessions) return false;
        return std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) {
            const auto* r = std::get_if<qov::session_state::Recording>(&s.state);
            return r != nullptr && r->path == file;
        });
    };

    std::vector<fs::path> leftovers;
    // Starts the program and waits until it has catalogued every leftover, each once, under a
    // visible name, and records the next meeting: a new temporary file that it knows, with its
    // first fragment on disk, or `seconds` of it.
    const auto record = [&](const std::string& name, double seconds) {
        std::pair<qov::testing::Child, fs::path> started{launch(name), fs::path{}};
        fs::path& file = started.second;
        EXPECT_TRUE(
            qov::testing::waitFor([&] { return catalogued().size() == leftovers.size(); }, 60s))
            << output(name) << log() << qov::testing::thread_stacks(started.first.pid());
        // Every row so far is a leftover's, under the name the start gave it.
        leftovers.clear();
        for (const auto& [f, count] : catalogued()) {
            EXPECT_FALSE(f.filename().string().starts_with(".")) << f;
            leftovers.push_back(f);
        }
        std::optional<std::chrono::steady_clock::time_point> first_fragment;
        EXPECT_TRUE(qov::testing::waitFor(
            [&] {
                for (const auto& f : recordings())
                    if (f.filename().string().starts_with(".qovmark-") &&
                        std::find(leftovers.begin(), leftovers.end(), f) == leftovers.end())
                        file = f;
                if (file.empty()) return false;
                if (!first_fragment) {
                    if (!has_fragment(file) || !known(file)) return false;
                    first_fragment = std::chrono::steady_clock::now();
                }
                // Read back only once the recording can have grown long enough.
                return seconds == 0 || (std::chrono::steady_clock::now() - *first_fragment >=
                                            std::chrono::duration<double>(seconds - 2) &&
                                        seconds_on_disk(file) >= seconds);
            },
            seconds == 0 ? 60s : 120s))
            << output(name) << log() << qov::testing::thread_stacks(started.first.pid());
        return started;
    };

    const auto started = std::chrono::steady_clock::now();
    auto short_cycles = std::chrono::steady_clock::duration{};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kCycles - 1) short_cycles = std::chrono::steady_clock::now() - started;
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The last one runs long enough to be transcribed.
        auto [app, file] =
            record("cycle-" + std::to_string(cycle), cycle == kCycles - 1 ? kTranscribable : 0);
        ASSERT_FALSE(HasFailure());
        app.stop(SIGKILL);
        leftovers.push_back(file);
        std::fprintf(stderr, "cycle %d at %lld ms\n", cycle,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()));

        EXPECT_EQ(database_ok(), "ok");
        const auto rows = catalogued();
        for (const auto& [f, count] : rows)
            EXPECT_EQ(count, 1) << f << " is catalogued " << count << " times";
    }
    const auto ms = [](auto d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("kill cycles: %d short, %lld ms each; the long one %lld ms\n", kCycles - 1,
                ms(short_cycles / (kCycles - 1)),
                ms(std::chrono::steady_clock::now() - started - short_cycles));

    // The last leftover is catalogued by the next start too, and the last meeting recorded; when
    // its window is closed (and Zoom's helper ends with it), the recording is saved.
    auto [last, saved] = record("last", 0);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(close_window(desktop_->display(), "Zoom Meeting"));
    const auto meeting_ended = meeting->wait(30s);
    ASSERT_EQ(meeting_ended, 0) << qov::testing::thread_stacks(meeting->pid());
    helper->stop();
    ASSERT_TRUE(
        qov::testing::waitFor([&] { return catalogued().size() == leftovers.size() + 1; }, 60s))
        << output("last") << log() << qov::testing::thread_stacks(last.pid());
    EXPECT_NE(log().find("Left { platform: Zoom }"), std::string::npos) << log();
    const auto rows = catalogued();
    for (const auto& f : leftovers) EXPECT_EQ(rows.contains(f) ? rows.at(f) : 0, 1) << f;
    EXPECT_EQ(rows.size(), leftovers.size() + 1);
    last.stop(SIGTERM);
    EXPECT_EQ(database_ok(), "ok");

    // Each leftover's job runs to its end against the test service. This build of the program
    // names no service and no sign-in, so its pipeline runs here, on the program's database.
    auto store = qov::Store::open(paths_.database);
    ASSERT_TRUE(store) << store.error().display();
    auto settings = store->settings();
    ASSERT_TRUE(settings);
    settings->cloud_notice_acknowledged = true;
    ASSERT_TRUE(store->save_settings(*settings));
    auto catalogue = store->recordings();
    ASSERT_TRUE(catalogue);
    for (const auto& r : *catalogue) {
        const bool leftover =
            std::find(leftovers.begin(), leftovers.end(), r.file) != leftovers.end();
        EXPECT_EQ(std::holds_alternative<qov::recording_state::Incomplete>(r.state), leftover)
            << r.file;
    }
    qov::testing::FakeService server;
    server.script("/v1/me", {{200, {}, R"({"usage":{"cents_reserved":0,"cents_settled":0}})"}});
    server.script("/v1/transcribe", {{200, {}, qov::testing::kTranscription}});
    auto shell = std::make_shared<qov::testing::FakeShell>();
    auto [menu, menu_receiver] = qov::channel<qov::shell::MenuWake>();
    auto [inbox, receiver] = qov::channel<qov::pipeline::Input>();
    qov::pipeline::Pipeline pipeline(
        qov::pipeline::Setup{shell, qov::StatusHandle(shell, qov::Status{}, menu), server.account(),
                             std::make_shared<qov::WorkGate>([] {}), paths_.audio_dir,
                             paths_.recordings_dir, std::make_shared<ModulePlatform>(),
                             server.service(),
                             // Later than now: a job waits a while after its recording ends.
                             [] {
                                 return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now() + 10min);
                             }},
        std::move(*store), inbox);
    // Done: a transcript, or the service's refusal of a recording too short to send.
    const auto done = [&](const qov::StoredRecording& r) {
        auto transcript = pipeline.store().transcript(r.id);
        if (transcript && *transcript) return true;
        auto job = pipeline.store().job(r.id);
        if (!job || !*job) return false;
        const auto* failed = std::get_if<qov::processing::job::Failed>(&**job);
        const auto* permanent =
            failed ? std::get_if<qov::processing::failure::Permanent>(&failed->failure) : nullptr;
        return permanent != nullptr;
    };
    // Driven off the main thread, as the program's pipeline runs.
    ASSERT_TRUE(std::async(std::launch::async, [&] {
                    return qov::testing::waitFor(
                        [&] {
                            pipeline.pass();
                            while (auto message = receiver.try_recv())
                                pipeline.handle(std::move(*message));
                            return std::all_of(catalogue->begin(), catalogue->end(), done);
                        },
                        120s);
                }).get());
    // The long cycle is sent; so is the last recording when a loaded machine took 30 s to see
    // its meeting end. Which ones is decided by the length the pipeline reads too.
    std::size_t transcribed = 0;
    std::size_t long_enough = 0;
    for (const auto& r : *catalogue) {
        const bool sent = static_cast<long long>(seconds_on_disk(r.file)) >= 30;
        long_enough += sent ? 1 : 0;
        auto transcript = pipeline.store().transcript(r.id);
        if (transcript && *transcript) {
            ++transcribed;
            EXPECT_TRUE(sent) << r.file;
            EXPECT_EQ((*transcript)->segments.size(), 3u) << r.file;
            continue;
        }
        // A recording too short for the service was read all the same.
        EXPECT_FALSE(sent) << r.file;
        auto job = pipeline.store().job(r.id);
        ASSERT_TRUE(job && *job) << r.file;
        EXPECT_EQ(std::get<qov::processing::failure::Permanent>(
                      std::get<qov::processing::job::Failed>(**job).failure)
                      .reason,
                  "the recording is shorter than 30 seconds")
            << r.file;
    }
    EXPECT_GE(long_enough, 1u);
    EXPECT_EQ(transcribed, long_enough);
    EXPECT_EQ(server.received("/v1/transcribe").size(), long_enough);
}

}  // namespace
