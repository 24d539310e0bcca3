#include "bridge/extract_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "QovmarkMac/recorded_audio.h"
#include "testing/umask.h"
#include "testing/temp_dir.h"
#include "testing/use_file_media.h"

namespace qov::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills each sample with a sine of its absolute index, so block n continues block n-1 without a
// jump, and returns the serialized bytes that the reader hands over.
std::vector<std::uint8_t> chunk(std::int64_t start, std::size_t samples) {
    QovmarkMac::AudioChunk c{start, std::vector<float>(samples)};
    for (std::size_t i = 0; i < samples; ++i)
        c.samples[i] =
            0.3f * static_cast<float>(
                       std::sin(0.05 * static_cast<double>(start + static_cast<std::int64_t>(i))));
    return QovmarkMac::audioChunkBytes(c);
}

// Native functions from memory: each track has `chunks` blocks of 4800 samples.
class FakeNative : public NativeAudio {
  public:
    // A nonzero code makes export_mixed fail and write no playback file.
    std::int64_t export_code = 0;
    std::int64_t open_code = 0;
    std::int64_t close_code = 0;
    // Blocks served per track; 20 blocks of 4800 samples give 96000 frames.
    int chunks = 20;
    std::function<void()> during_export;  // runs inside export_mixed
    // Called before a block is served, with the track and the index of the block about to be
    // served.
    std::function<void(std::int64_t track, int index)> on_next;

    std::int64_t export_mixed(const std::string&, const std::string& playback) override {
        ++exports;
        if (during_export) during_export();
        // Writes the playback file only on success, so failing cases can check that the directory
        // stays empty.
        if (export_code == 0) std::ofstream(playback) << "m4a";
        return export_code;
    }
    void cancel_export() override {
        // The lock pairs with wait_cancel, so a notify cannot slip in between its check and its
        // wait.
        std::lock_guard lock(mutex);
        ++cancels;
        cancelled.notify_all();
    }
    Opened open(const std::string&) override {
        ++opens;
        // Reader handle 7 is what next and close expect back.
        return {open_code, 7};
    }
    std::vector<std::uint8_t> next(std::int64_t reader, std::int64_t track) override {
        EXPECT_EQ(reader, 7);
        // Track 0 counts against mic and any other track against system, so each track ends on its
        // own.
        int& served = track == 0 ? mic : system;
        // An empty block ends the track.
        if (served >= chunks) return {};
        if (on_next) on_next(track, served);
        // Block n starts at sample 4800 * n, so the stamps of a track run on without gaps.
        return chunk(4800 * served++, 4800);
    }
    std::int64_t close(std::int64_t reader) override {
        EXPECT_EQ(reader, 7);
        ++closes;
        return close_code;
    }
    // Waits until cancel_export was called, at most `limit`.
    bool wait_cancel(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cancelled.wait_for(lock, limit, [&] { return cancels > 0; });
    }

    // Plain ints, read only after extract_audio has returned and joined its halves.
    int exports = 0, opens = 0, closes = 0, mic = 0, system = 0;
    std::mutex mutex;
    std::condition_variable cancelled;
    int cancels = 0;
};

// The partial path is the name the upload carries while it is being written.
struct Paths {
    testing::TempDir dir{"qov-extract"};
    fs::path recording = dir.path / "meeting.mp4";
    fs::path playback = dir.path / "id.pending.m4a";
    fs::path upload = dir.path / "id.upload.ogg";
    fs::path partial = dir.path / "id.upload.partial";
};

platform::CancelFlag flag(std::shared_ptr<std::atomic<bool>> f) {
    return f;
}

// Under umask 022 a new file would normally get 0644, so 0600 shows the mode is set on purpose.
TEST(ExtractAudio, WritesBothFilesAndLeavesNoPartialFile) {
    qov::testing::Umask umask(022);
    Paths p;
    FakeNative native;
    native.on_next = [&](std::int64_t, int) {
        // While it is written the upload file carries only its temporary name, and an older
        // one stays as it was.
        EXPECT_TRUE(fs::exists(p.partial));
        // "older upload" is 12 bytes, so the earlier upload is untouched until the final move.
        EXPECT_EQ(fs::file_size(p.upload), 12u);
    };
    std::ofstream(p.upload) << "older upload";
    auto result = extract_audio(native, p.recording, p.playback, p.upload, nullptr);
    ASSERT_TRUE(result) << display(result.error());
    // 20 blocks of 4800 samples each.
    EXPECT_EQ(result->frames, 20u * 4800u);
    EXPECT_EQ(result->seconds, 3u);  // pre-skip and padding past 2 s, rounded up
    EXPECT_TRUE(fs::exists(p.playback));
    EXPECT_GT(fs::file_size(p.upload), 100u);
    // The voices of a meeting are its owner's alone, whatever the umask.
    EXPECT_EQ(qov::testing::mode_of(p.upload), 0600u);
    EXPECT_FALSE(fs::exists(p.partial));
    EXPECT_EQ(native.opens, 1);
    EXPECT_EQ(native.closes, 1);
    EXPECT_EQ(native.cancels, 0);
}

// A flag that is already set ends the call before either half starts.
TEST(ExtractAudio, AFlagAlreadySetTouchesNothing) {
    Paths p;
    FakeNative native;
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto result = extract_audio(native, p.recording, p.playback, p.upload, flag(cancel));
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::Cancelled{})));
    EXPECT_EQ(native.exports + native.opens + native.cancels, 0);
    EXPECT_TRUE(p.dir.names().empty());
}

TEST(ExtractAudio, AFlagSetDuringTheExportCancelsItAndWinsOverItsCode) {
    Paths p;
    FakeNative native;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    bool cancelled_by_watcher = false;
    // Code 3 alone would read as PlaybackNotWritten; the test checks that Cancelled wins over it.
    native.export_code = 3;
    native.during_export = [&] {
        cancel->store(true);
        // The watcher polls every 200 ms, so it calls within a poll; 10 s only bounds a failure.
        cancelled_by_watcher = native.wait_cancel(10s);
    };
    auto result = extract_audio(native, p.recording, p.playback, p.upload, flag(cancel));
    EXPECT_TRUE(cancelled_by_watcher);
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::Cancelled{})));
    // The upload half runs beside the export, so its reader was opened; it is closed too.
    EXPECT_EQ(native.opens, 1);
    EXPECT_EQ(native.closes, 1);
    EXPECT_TRUE(p.dir.names().empty());
}

// Export codes 2 and 3 map to NoAudio and PlaybackNotWritten, and any other nonzero code such as 1
// or 9 maps to Unreadable. Open codes 1 and 2 map to Unreadable and NoAudio. A reader that failed
// to open is never closed.
TEST(ExtractAudio, NativeCodesOfTheExportAndTheOpen) {
    struct Case {
        std::int64_t export_code;
        std::int64_t open_code;
        ExtractError error;
        int closes;  // the upload half runs beside the export: its reader, once open, is closed
    };
    const std::vector<Case> cases = {
        {2, 0, extract_error::NoAudio{}, 1},    {3, 0, extract_error::PlaybackNotWritten{}, 1},
        {1, 0, extract_error::Unreadable{}, 1}, {9, 0, extract_error::Unreadable{}, 1},
        {0, 1, extract_error::Unreadable{}, 0}, {0, 2, extract_error::NoAudio{}, 0},
    };
    for (const auto& c : cases) {
        Paths p;
        FakeNative native;
        native.export_code = c.export_code;
        native.open_code = c.open_code;
        auto result = extract_audio(native, p.recording, p.playback, p.upload, nullptr);
        EXPECT_EQ(result, std::unexpected(c.error)) << c.export_code << " " << c.open_code;
        // The upload half opens its reader even when the export fails.
        EXPECT_EQ(native.opens, 1);
        EXPECT_EQ(native.closes, c.closes);
        EXPECT_FALSE(fs::exists(p.partial));
        EXPECT_FALSE(fs::exists(p.upload));
    }
}

TEST(ExtractAudio, AReadErrorReportedAtCloseRefusesTheShortenedUploadAndKeepsAnOlderOne) {
    Paths p;
    FakeNative native;
    // The encoder still sees every block; only the close code reports the failure.
    native.close_code = 1;  // the reader hit a read error and ended a track early
    std::ofstream(p.upload) << "older upload";
    auto result = extract_audio(native, p.recording, p.playback, p.upload, nullptr);
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::Unreadable{})));
    EXPECT_EQ(native.closes, 1);
    EXPECT_FALSE(fs::exists(p.partial));
    std::ifstream in(p.upload);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "older upload");
    // The export succeeded, so its playback file stays even though the upload is refused.
    EXPECT_TRUE(fs::exists(p.playback));
}

TEST(ExtractAudio, ACancelDuringTheEncodingWinsOverTheCloseCode) {
    Paths p;
    FakeNative native;
    native.close_code = 1;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    native.on_next = [&](std::int64_t, int index) {
        // Mic block 5 sets the flag, so the check against chunks shows the encoding stopped early.
        if (index == 5) cancel->store(true);
    };
    auto result = extract_audio(native, p.recording, p.playback, p.upload, flag(cancel));
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::Cancelled{})));
    EXPECT_EQ(native.closes, 1);
    EXPECT_LT(native.mic, native.chunks);
    EXPECT_FALSE(fs::exists(p.partial));
    EXPECT_FALSE(fs::exists(p.upload));
}

TEST(ExtractAudio, FileSystemFailuresAreIoErrorsAndCloseTheReader) {
    {
        Paths p;
        FakeNative native;
        // Its folder does not exist, so creating the partial file fails with ENOENT.
        const fs::path nowhere = p.dir.path / "gone" / "id.upload.ogg";
        auto result = extract_audio(native, p.recording, p.playback, nowhere, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ExtractError(extract_error::Io{
                                      std::make_error_code(std::errc::no_such_file_or_directory)}));
        // The reader is closed even though the upload file could not be created.
        EXPECT_EQ(native.closes, 1);
    }
    {
        Paths p;
        FakeNative native;
        // The upload path is a folder that is not empty, so the final move fails.
        fs::create_directories(p.upload / "inside");  // the move onto a folder fails
        auto result = extract_audio(native, p.recording, p.playback, p.upload, nullptr);
        ASSERT_FALSE(result);
        EXPECT_TRUE(std::holds_alternative<extract_error::Io>(result.error()));
        EXPECT_FALSE(fs::exists(p.partial));
        // The folder in the way is left as it was.
        EXPECT_TRUE(fs::is_directory(p.upload));
    }
}

// The two halves run side by side: a failing upload half stops the export, whose cancelled code
// then does not hide the upload's error, and neither half leaves a file behind.
TEST(ExtractAudio, AnUploadHalfFailureStopsTheExportAndLeavesNoFile) {
    struct Case {
        std::string name;
        std::int64_t open_code;
        std::int64_t close_code;
        bool upload_folder_missing;
        ExtractError error;
    };
    const std::vector<Case> cases = {
        {"open", 2, 0, false, extract_error::NoAudio{}},
        {"read", 0, 1, false, extract_error::Unreadable{}},
        {"create", 0, 0, true,
         extract_error::Io{std::make_error_code(std::errc::no_such_file_or_directory)}},
    };
    for (const auto& c : cases) {
        Paths p;
        FakeNative native;
        native.open_code = c.open_code;
        native.close_code = c.close_code;
        // The fake export waits for cancel_export and then answers 3, as a cancelled export would.
        native.export_code = 3;  // what a cancelled export answers
        bool stopped = false;
        // The export runs until it is cancelled, as a long one would; 10 s only bounds a failure.
        native.during_export = [&] { stopped = native.wait_cancel(10s); };
        const fs::path upload = c.upload_folder_missing ? p.dir.path / "gone" / "u.ogg" : p.upload;
        auto result = extract_audio(native, p.recording, p.playback, upload, nullptr);
        EXPECT_TRUE(stopped) << c.name;
        EXPECT_EQ(result, std::unexpected(c.error)) << c.name;
        // Only a reader that opened is closed.
        EXPECT_EQ(native.closes, c.open_code == 0 ? 1 : 0) << c.name;
        EXPECT_TRUE(p.dir.names().empty()) << c.name;
    }
}

// The export waits until mic block 5 is reached and then fails with code 3. The encoding waits at
// mic block 6 until the export has ended, so the stop comes while most of the 2000 blocks are
// still unread.
TEST(ExtractAudio, AnExportFailureStopsTheUploadEncodingAndLeavesNoFile) {
    Paths p;
    FakeNative native;
    // 2000 blocks of 4800 samples make 200 s at 48000 samples a second.
    native.chunks = 2000;  // 200 s a track: far more than is read before the stop
    native.export_code = 3;
    std::promise<void> encoding, exported;
    auto encoding_started = encoding.get_future();
    auto export_ended = exported.get_future();
    native.during_export = [&] {
        encoding_started.wait_for(10s);
        exported.set_value();
    };
    native.on_next = [&](std::int64_t track, int index) {
        if (track != 0) return;
        if (index == 5) encoding.set_value();
        if (index == 6) export_ended.wait_for(10s);
    };
    auto result = extract_audio(native, p.recording, p.playback, p.upload, nullptr);
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::PlaybackNotWritten{})));
    EXPECT_LT(native.mic, native.chunks);
    EXPECT_EQ(native.closes, 1);
    EXPECT_TRUE(p.dir.names().empty());
}

TEST(ExtractAudio, AnUploadPastFourHoursIsTheUploadLimitsRefusal) {
    Paths p;
    // Serves one 480-sample block per track and then ends the track. It does not check the reader
    // handle.
    struct Far : FakeNative {
        std::vector<std::uint8_t> next(std::int64_t reader, std::int64_t track) override {
            int& served = track == 0 ? mic : system;
            if (served++ > 0) return {};
            (void)reader;
            // 48000 * 14401 samples is 14401 s, one second past the 14400 s of four hours.
            return chunk(std::int64_t{48000} * 14'401, 480);  // stamped past four hours
        }
    } far;
    auto result = extract_audio(far, p.recording, p.playback, p.upload, nullptr);
    EXPECT_EQ(result, std::unexpected(ExtractError(extract_error::TooLong{
                          "the recording is longer than the 4-hour upload limit"})));
    EXPECT_FALSE(fs::exists(p.partial));
}

}  // namespace
}  // namespace qov::bridge
