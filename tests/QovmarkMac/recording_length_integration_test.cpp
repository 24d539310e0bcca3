// The web view plays recordings through GStreamer, reading them as a stream: a saved recording's
// header must give its whole length, not the first fragment's.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <regex>

#include "QovmarkMac/capture_log.h"
#include "QovmarkMac/capture_recorder.h"
#include "testing/capture_synthetic.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"
#include "testing/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The length gst-discoverer reports for `uri`, in seconds; negative when it reports none.
double discovered(const std::string& uri, const fs::path& log) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    // Its time limit guards a hang only: a loaded machine took GStreamer past the default 10 s
    // to load its elements and read the file, and the length was then missing from its report.
    auto ran = qov::testing::run({"gst-discoverer-1.0", "--timeout=300", uri}, environment, log);
    if (!ran || *ran != 0) return -1;
    const std::string text = qov::testing::read_file(log);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))"))) return -1;
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

TEST(RecordingLength, TheWebEnginesPlayerReadsTheWholeLengthFromTheHeader) {
    qov::testing::TempDir dir("qov-recording-length");
    QovmarkMac::LogRecorder log;
    qov::testing::SyntheticScript script;
    QovmarkMac::RecorderEnvironment env;
    env.capture = std::make_shared<qov::testing::SyntheticCaptureHost>(script);
    env.timeZone = [] { return date::locate_zone("UTC"); };
    QovmarkMac::Recorder recorder(env);
    auto started = recorder.start(dir.path, "Length");
    ASSERT_TRUE(started);
    // Several fragments of a second or more, each on disk as it closes: counted in the file, not
    // waited for on the wall clock, which a loaded machine stretches.
    const auto fragments = [&] {
        const std::string bytes = qov::testing::read_file(started->temporaryFile);
        std::size_t n = 0;
        for (auto at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 4))
            ++n;
        return n;
    };
    ASSERT_TRUE(qov::testing::waitFor([&] { return fragments() >= 8; }, 60s)) << fragments();
    auto outcome = recorder.stop(started->id);
    auto* saved = std::get_if<QovmarkMac::Saved>(&outcome);
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(log.contains("not in its header"));

    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, saved->file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    const double length = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    avformat_close_input(&ctx);
    ASSERT_GT(length, 6.0);

    // Read whole (as a file) and as a stream without seeking to its end (as the web view does).
    std::string path;
    for (char c : saved->file.string()) path += c == ' ' ? std::string("%20") : std::string(1, c);
    for (const std::string scheme : {"file://", "pushfile://"}) {
        SCOPED_TRACE(scheme);
        const double seconds = discovered(scheme + path, dir.path / "discoverer.txt");
        EXPECT_NEAR(seconds, length, 0.1) << qov::testing::read_file(dir.path / "discoverer.txt");
        fs::remove(dir.path / "discoverer.txt");
    }
}

}  // namespace
