#include "testing/scripted_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qov::testing::ScriptedPlatform;
using Call = ScriptedPlatform::Call;

const std::string kQuiet = R"({"audio":{"ok":[]}})";
const std::string kZoomCall =
    R"({"audio":{"ok":[]},"zoom":{"cpt_host":{"ok":true},"meeting_window":{"ok":true}}})";

TEST(ScriptedPlatform, SnapshotsFollowTheScriptAndRepeatTheLast) {
    ScriptedPlatform platform;
    EXPECT_EQ(platform.snapshot({}).value(), qov::Snapshot::from_json(kQuiet).value());

    platform.script({kZoomCall, kQuiet});
    const qov::Wanted zoom{.zoom = true};
    EXPECT_TRUE(platform.snapshot(zoom).value().zoom.has_value());
    EXPECT_FALSE(platform.snapshot(zoom).value().zoom.has_value());
    EXPECT_FALSE(platform.snapshot(zoom).value().zoom.has_value());
    EXPECT_EQ(platform.calls(Call::Snapshot), 4);
    EXPECT_EQ(platform.wanted_log().back(), zoom);
}

TEST(ScriptedPlatform, InvalidOrFailedSnapshotIsAnError) {
    ScriptedPlatform platform;
    platform.script({R"({"audio":{"ok":[]},"extra":1})", kQuiet});
    auto bad = platform.snapshot({});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().text.starts_with("the detection snapshot is not valid: "))
        << bad.error().text;

    platform.fail_next(Call::Snapshot, "the main thread did not take the request");
    EXPECT_EQ(platform.snapshot({}).error().text, "the main thread did not take the request");
    EXPECT_TRUE(platform.snapshot({}).has_value());
}

TEST(ScriptedPlatform, CapturesAreRecordedAndEndWhenTold) {
    ScriptedPlatform platform;
    platform.fail_next(Call::CaptureStart, "no display to record");
    auto refused = platform.capture_start("/rec", "Standup");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (qov::platform::CaptureError{"no display to record", std::nullopt}));
    EXPECT_TRUE(platform.running().empty());

    auto handle = platform.capture_start("/rec", "Standup/Daily").value();
    EXPECT_EQ(handle.path.parent_path(), "/rec");
    EXPECT_EQ(platform.capture_status(handle), 0);
    platform.end_capture(handle.id, 3);
    EXPECT_EQ(platform.capture_status(handle), 3);

    auto saved = platform.capture_stop(handle).value().path;
    EXPECT_EQ(saved.parent_path(), "/rec");
    EXPECT_EQ(saved.extension(), ".mp4");
    EXPECT_EQ(platform.capture_status(handle), qov::platform::kUnknownRecording);
    EXPECT_EQ(platform.capture_stop(handle).error().reason, "the recording was not running");
    ASSERT_EQ(platform.starts().size(), 2u);
    EXPECT_EQ(platform.starts()[1].title, "Standup/Daily");
    EXPECT_EQ(platform.stops().size(), 2u);

    auto next = platform.capture_start("/rec", "Again").value();
    platform.fail_next(Call::CaptureStop, "the recording could not be written", "/rec/kept.mp4");
    EXPECT_EQ(platform.capture_stop(next).error(),
              (qov::platform::CaptureError{"the recording could not be written", "/rec/kept.mp4"}));
}

TEST(ScriptedPlatform, WritesCaptureFilesWhenAsked) {
    const qov::testing::TempDir temp("scripted-platform");
    const auto& folder = temp.path;
    ScriptedPlatform platform;
    platform.write_files(true);
    auto handle = platform.capture_start(folder, "Call").value();
    EXPECT_TRUE(std::filesystem::exists(handle.path));
    auto saved = platform.capture_stop(handle).value().path;
    EXPECT_FALSE(std::filesystem::exists(handle.path));
    EXPECT_TRUE(std::filesystem::exists(saved));
}

TEST(ScriptedPlatform, DelayedExtractionNoticesTheCancelFlag) {
    ScriptedPlatform platform;
    platform.delay(Call::ExtractAudio, 2000ms);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller = qov::start_thread_or_throw("qov-canceller", [flag] {
        std::this_thread::sleep_for(20ms);
        flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = platform.extract_audio("/rec/a.mp4", "/a.m4a", "/a.ogg", flag);
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(qov::display(result.error()), "extraction was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    platform.delay(Call::ExtractAudio, 0ms);
    platform.fail_next_extract(qov::extract_error::Opus{-3});
    platform.set_encoded({480000, 11});
    auto none = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(qov::display(platform.extract_audio("/a", "/b", "/c", none).error()),
              "Opus encoder error -3");
    EXPECT_EQ(platform.extract_audio("/a", "/b", "/c", none).value(), (qov::Encoded{480000, 11}));
}

TEST(ScriptedPlatform, QuitGuardKeepsTheFirstQuestionAndRunsTheFallbackWhenRefused) {
    ScriptedPlatform platform;
    platform.set_guard_installs(false);
    bool fell_back = false;
    platform.guard_termination([] { return true; }, [&] { fell_back = true; });
    platform.guard_termination([] { return false; }, {});
    EXPECT_TRUE(fell_back);
    EXPECT_TRUE(platform.may_exit()());
}

TEST(ScriptedPlatform, ManyThreadsCanUseItAtOnce) {
    ScriptedPlatform platform;
    platform.script({kZoomCall});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(qov::start_thread_or_throw("qov-worker", [&] {
            for (int i = 0; i < 50; ++i) {
                auto handle = platform.capture_start("/rec", "Call");
                if (handle) (void)platform.capture_stop(*handle);
                (void)platform.snapshot({});
            }
        }));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(platform.calls(Call::Snapshot), 200);
    EXPECT_EQ(platform.starts().size(), 200u);
    EXPECT_TRUE(platform.running().empty());
}

}  // namespace
