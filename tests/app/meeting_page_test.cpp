// The media handler: addresses, the files behind them, methods, byte ranges and size limits.
#include "app/meeting_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "testing/app_context.h"

namespace {

namespace fs = std::filesystem;
using qov::testing::at;

struct Answer {
    int status = 0;
    std::vector<qov::loopback::Header> headers;
    std::string body;
    bool has_file = false;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return "<none>";
    }
};

class MediaHandler : public ::testing::Test {
  protected:
    Answer serve(const std::string& path, const std::string& method = "GET",
                 std::optional<std::string> range = std::nullopt,
                 qov::meeting_page::Lookups* lookups = nullptr) {
        qov::loopback::Request request{method, path, {}, "127.0.0.1:1"};
        if (range) request.headers.emplace_back("Range", *range);
        auto response =
            qov::meeting_page::serve(app_.context->media_folders(), request, path, lookups);
        Answer answer{response.status, response.headers, response.body, response.file.has_value()};
        if (response.file) {
            // What the server would send: the slice, read from the open file.
            answer.body.resize(response.file->length);
            const auto got = ::pread(response.file->file.get(), answer.body.data(),
                                     answer.body.size(), static_cast<off_t>(response.file->offset));
            EXPECT_EQ(got, static_cast<ssize_t>(answer.body.size()));
        }
        return answer;
    }
    std::string video() const { return "/" + id_ + "/video"; }
    std::string audio() const { return "/" + id_ + "/audio"; }
    fs::path playback() const { return app_.paths.audio_dir / (id_ + ".m4a"); }

    qov::testing::AppContext app_;
    qov::StoredRecording recording_ =
        app_.saved_recording("ev1", at("2025-03-02T09:00:00Z"), "0123456789");
    std::string id_ = recording_.id.text();
};

TEST_F(MediaHandler, ByteRangesOfATenByteFile) {
    struct Case {
        std::string method;
        std::optional<std::string> range;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", std::nullopt, 200, "<none>", "0123456789"},
        {"GET", "bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"GET", "bytes=-4", 206, "bytes 6-9/10", "6789"},
        {"GET", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"GET", "  bytes=5-100 ", 206, "bytes 5-9/10", "56789"},
        {"GET", "bytes=10-", 416, "bytes */10", ""},
        {"GET", "bytes=0-1,4-5", 416, "bytes */10", ""},
        {"GET", "Bytes=0-", 416, "bytes */10", ""},
        {"GET", "bytes=9-3", 416, "bytes */10", ""},
        // A byte outside visible ASCII makes the header count as absent.
        {"GET", "bytes=2-4\xc3\xa9", 200, "<none>", "0123456789"},
        {"GET", "bytes=2-4\x01", 200, "<none>", "0123456789"},
        {"HEAD", "bytes=2-4", 200, "<none>", ""},
        {"HEAD", std::nullopt, 200, "<none>", ""},
    };
    for (const auto& c : cases) {
        const auto a = serve(video(), c.method, c.range);
        const std::string label = c.method + " " + c.range.value_or("(none)");
        EXPECT_EQ(a.status, c.status) << label;
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << label;
        EXPECT_EQ(a.body, c.body) << label;
        EXPECT_EQ(a.header("Content-Type"), "video/mp4") << label;
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << label;
        EXPECT_EQ(a.header("Cache-Control"), "no-store") << label;
        EXPECT_EQ(a.header("Content-Length"), c.method == "HEAD" ? "10" : "<none>") << label;
    }
    // The common headers come first, in their order.
    const auto a = serve(video(), "GET", "bytes=0-0");
    ASSERT_EQ(a.headers.size(), 4u);
    EXPECT_EQ(a.headers[0].first, "Content-Type");
    EXPECT_EQ(a.headers[1].first, "Accept-Ranges");
    EXPECT_EQ(a.headers[2].first, "Cache-Control");
    EXPECT_EQ(a.headers[3].first, "Content-Range");
}

TEST_F(MediaHandler, OtherMethodsAreNotAllowedForAnExistingFile) {
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
        const auto a = serve(video(), method);
        EXPECT_EQ(a.status, 405) << method;
        EXPECT_TRUE(a.headers.empty());
        EXPECT_FALSE(a.has_file);
    }
    EXPECT_EQ(serve(audio(), "POST").status, 404);
}

TEST_F(MediaHandler, AddressesOtherThanIdAndKindAreNotFound) {
    std::string upper = id_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain;
    for (char c : id_)
        if (c != '-') plain += c;
    EXPECT_EQ(serve("/" + upper + "/video").status, 200);
    EXPECT_EQ(serve("/" + plain + "/video").status, 200);
    EXPECT_EQ(serve("/urn:uuid:" + id_ + "/video").status, 200);

    for (const std::string& path : std::vector<std::string>{
             video() + "/", "/" + id_ + "/Video", "/" + id_ + "/video/x", "/" + id_ + "//video",
             "//" + id_ + "/video", "/" + id_, "/" + id_ + "/", "", "video", id_ + "/video",
             "/../" + id_ + "/video", "/" + id_ + "/../video", "/%2e%2e/video",
             "/" + id_ + "%2Fvideo", "/123e4567-e89b-12d3-a456-426614174000/video",
             "/" + id_ + "/mp4"}) {
        const auto a = serve(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_TRUE(a.headers.empty()) << path;
    }
}

TEST_F(MediaHandler, AudioIsThePlaybackCopyAsARegularFileOnly) {
    EXPECT_EQ(serve(audio()).status, 404);  // the video exists, the copy does not yet

    fs::create_directories(app_.paths.audio_dir);
    std::ofstream(playback()) << "m4a!";
    auto a = serve(audio());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "m4a!");
    EXPECT_EQ(a.header("Content-Type"), "audio/mp4");

    // A link to a file outside, a folder, or a pipe in the copy's place: nothing is read.
    const auto secret = app_.temp.path / "secret.txt";
    std::ofstream(secret) << "not media";
    fs::remove(playback());
    fs::create_symlink(secret, playback());
    EXPECT_EQ(serve(audio()).status, 404);
    fs::remove(playback());
    fs::create_directory(playback());
    EXPECT_EQ(serve(audio()).status, 404);
    fs::remove(playback());
    ASSERT_EQ(::mkfifo(playback().c_str(), 0600), 0);
    EXPECT_EQ(serve(audio()).status, 404);
}

TEST_F(MediaHandler, VideoIsOnlyTheCataloguedFileInTheRecordingsFolder) {
    // Replaced by another file under the same name.
    const auto kept = app_.temp.path / "kept.mp4";
    fs::rename(recording_.file, kept);
    std::ofstream(recording_.file) << "intruder";
    EXPECT_EQ(serve(video()).status, 404);

    // The original file back, but through a link: the identity matches, the link is not followed.
    fs::remove(recording_.file);
    fs::create_symlink(kept, recording_.file);
    EXPECT_EQ(serve(video()).status, 404);

    // Missing altogether.
    fs::remove(recording_.file);
    EXPECT_EQ(serve(video()).status, 404);
    fs::rename(kept, recording_.file);
    EXPECT_EQ(serve(video()).status, 200);
}

TEST_F(MediaHandler, AFileCataloguedOutsideTheRecordingsFolderIsNotServed) {
    const auto outside = app_.temp.path / "elsewhere.mp4";
    std::ofstream(outside) << "outside";
    qov::Unscheduled call{"Zoom call", at("2025-03-02T12:00:00Z"), qov::meeting::Platform::Zoom};
    ASSERT_TRUE(app_.store().save_session_at(
        qov::SessionOrigin{call}, qov::session_state::Saved{outside}, at("2025-03-02T12:30:00Z")));
    const auto stored = app_.catalogued(outside);
    EXPECT_EQ(serve("/" + stored.id.text() + "/video").status, 404);
    // The meeting page offers no address that the server refuses; the file still counts.
    auto store = app_.store();
    auto page = qov::meeting_page::page(store, app_.context->media_folders(),
                                        "http://127.0.0.1:1/t", stored);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->media.video, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<qov::recording_status::Saved>(page->status));
}

TEST_F(MediaHandler, TheWholeFileLimitAndTheSliceLimit) {
    auto resize = [&](std::uint64_t size) { fs::resize_file(recording_.file, size); };
    constexpr std::uint64_t kMiB = 1 << 20;

    resize(64 * kMiB);
    auto a = serve(video());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), 64 * kMiB);
    EXPECT_EQ(a.body.substr(0, 10), "0123456789");

    resize(64 * kMiB + 1);
    a = serve(video());
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 0-4194303/67108865");
    EXPECT_EQ(a.body.size(), 4 * kMiB);

    resize(100'000'000);
    a = serve(video(), "GET", "bytes=0-99999999");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 0-4194303/100000000");
    a = serve(video(), "GET", "bytes=99999990-");
    EXPECT_EQ(a.header("Content-Range"), "bytes 99999990-99999999/100000000");
    EXPECT_EQ(a.body.size(), 10u);
    a = serve(video(), "HEAD");
    EXPECT_EQ(a.header("Content-Length"), "100000000");
    EXPECT_FALSE(a.has_file);
}

TEST_F(MediaHandler, AnEmptyFile) {
    fs::resize_file(recording_.file, 0);
    auto a = serve(video());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    a = serve(video(), "GET", "bytes=0-");
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.header("Content-Range"), "bytes */0");
}

TEST_F(MediaHandler, AStoreThatCannotBeOpenedIsNotFound) {
    qov::log::Capture log;
    app_.context->paths.database = app_.temp.path / "missing" / "qovmark.sqlite";
    EXPECT_EQ(serve(video()).status, 404);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MediaHandler, RememberedLookupsServeOnlyWhileTheFileIsTheCataloguedOne) {
    qov::meeting_page::Lookups lookups;
    EXPECT_EQ(serve(video(), "GET", std::nullopt, &lookups).status, 200);
    EXPECT_EQ(serve(audio(), "GET", std::nullopt, &lookups).status, 404);  // nothing remembered

    // With the store out of reach, the remembered lookup still answers.
    const auto database = app_.paths.database;
    fs::rename(database, app_.temp.path / "away.sqlite");
    EXPECT_EQ(serve(video(), "GET", std::nullopt, &lookups).body, "0123456789");
    // A file replaced under the same name is not the catalogued one: the store decides, and an
    // empty store knows no such recording.
    fs::rename(recording_.file, app_.temp.path / "kept.mp4");
    std::ofstream(recording_.file) << "intruder";
    EXPECT_EQ(serve(video(), "GET", std::nullopt, &lookups).status, 404);
    fs::remove(database);
    fs::rename(app_.temp.path / "away.sqlite", database);
    fs::remove(recording_.file);
    fs::rename(app_.temp.path / "kept.mp4", recording_.file);
    EXPECT_EQ(serve(video(), "GET", std::nullopt, &lookups).status, 200);

    // Moved within the folder and caught up by an import: found again through the store.
    const auto moved = app_.paths.recordings_dir / "renamed.mp4";
    fs::rename(recording_.file, moved);
    ASSERT_TRUE(app_.store().import_recordings(app_.paths.recordings_dir));
    auto a = serve(video(), "GET", std::nullopt, &lookups);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0123456789");
}

TEST_F(MediaHandler, FindAcceptsEveryFormOfTheId) {
    auto store = app_.store();
    std::string upper = id_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {id_, upper, "{" + id_ + "}", "urn:uuid:" + id_}) {
        auto found = qov::meeting_page::find(store, text);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(found->id, recording_.id);
    }
    for (const std::string& text : {std::string(), id_ + " ", std::string("failed:x")}) {
        auto found = qov::meeting_page::find(store, text);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text, "not a recording");
        EXPECT_EQ(found.error().code, qov::commands::ErrorCode::NotARecording);
    }
}

}  // namespace
