/*
 * Tests the helpers that turn a meeting title and a start time into a recording file name, and the
 * move that gives a finished temporary file that name. fileSystemTitle is checked from a table of
 * titles and against a 200-byte limit. recordingBaseName puts the local date and minute in front
 * of the cleaned title. temporaryRecordingURL must give a hidden, unique name, and moveRecording
 * runs in a real temporary directory. Files are written with distinct contents so the test can
 * show which file ended up under which name.
 */
#include "QovmarkMac/capture_naming.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Gives each test its own TempDir with the prefix qov-naming, so the collision tests start from
// names they created themselves.
struct NamingDir : qov::testing::TempDir {
    NamingDir() : qov::testing::TempDir("qov-naming") {}
};

// Creates or truncates p and writes content to it; the move tests give files different contents to
// tell them apart afterwards.
void touch(const fs::path& p, const std::string& content = "x") {
    std::ofstream(p) << content;
}

// Reads the whole file byte for byte; a file that cannot be opened yields an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSystemTitle, Cleaning) {
    struct Case {
        std::string title;
        std::string expected;
    };
    // Empty, blank or dots-only titles become Untitled. Each slash or colon becomes its own dash,
    // so "/:/" gives three. Control characters and runs of white space collapse to one space.
    // Leading dots and spaces, and trailing spaces, are dropped.
    const Case cases[] = {
        {"", "Untitled"},
        {" \t\n ", "Untitled"},
        {"...", "Untitled"},
        {"/:/", "---"},
        {"Q3 / Q4: plan", "Q3 - Q4- plan"},
        {"one\ntwo\tthree", "one two three"},
        {"  spaced   out  ", "spaced out"},
        {".profile review", "profile review"},
        {" . x", "x"},
        {"a\x01"
         "b",
         "a b"},
        {"caf\xC3\xA9\xE2\x80\x83"
         "bar",
         "caf\xC3\xA9 bar"},  // em space is white space
    };
    // Streaming the title makes a failing case identify itself.
    for (const auto& c : cases)
        EXPECT_EQ(QovmarkMac::fileSystemTitle(c.title), c.expected) << c.title;
}

TEST(FileSystemTitle, KeepsWholeCharactersWithin200Bytes) {
    // The limit counts bytes, so 300 one-byte characters keep the first 200.
    EXPECT_EQ(QovmarkMac::fileSystemTitle(std::string(300, 'a')), std::string(200, 'a'));
    // 199 bytes plus a two-byte character make 201, so the whole character is dropped rather than
    // cut, leaving 199.
    EXPECT_EQ(QovmarkMac::fileSystemTitle(std::string(199, 'a') + "\xC3\xA9"),
              std::string(199, 'a'));
    // "e" + combining acute is one character of 3 bytes: never split.
    EXPECT_EQ(QovmarkMac::fileSystemTitle(std::string(198, 'a') + "e\xCC\x81"),
              std::string(198, 'a'));
    // A cut that leaves a trailing space trims it.
    EXPECT_EQ(QovmarkMac::fileSystemTitle(std::string(199, 'a') + " bb"), std::string(199, 'a'));
}

TEST(RecordingBaseName, LocalDateAndMinuteThenTitle) {
    // 08:05:59.999 UTC is 09:05 in Berlin at UTC+1; seconds and milliseconds are dropped, not
    // rounded, so the minute stays 05.
    const auto* berlin = date::locate_zone("Europe/Berlin");
    // 09:05:59 local time on 9 March 2026 (UTC+1).
    qov::Instant at =
        qov::Instant{date::sys_days{date::year{2026} / 3 / 9}} + 8h + 5min + 59s + 999ms;
    EXPECT_EQ(QovmarkMac::recordingBaseName(at, "Weekly sync", berlin),
              "2026-03-09 0905 Weekly sync");
    // In UTC the same instant gives 0805, and the empty title becomes Untitled.
    EXPECT_EQ(QovmarkMac::recordingBaseName(at, "", date::locate_zone("UTC")),
              "2026-03-09 0805 Untitled");
    // A null zone falls back to UTC, giving 0805 again.
    EXPECT_EQ(QovmarkMac::recordingBaseName(at, "x", nullptr), "2026-03-09 0805 x");  // UTC
}

TEST(TemporaryRecordingURL, HiddenUniqueMp4InTheFolder) {
    auto a = QovmarkMac::temporaryRecordingURL("/x/y");
    auto b = QovmarkMac::temporaryRecordingURL("/x/y");
    EXPECT_EQ(a.parent_path(), fs::path("/x/y"));
    const std::string name = a.filename().string();
    // 9 bytes of prefix, 36 of UUID and 4 of ".mp4" make 49.
    ASSERT_EQ(name.size(), std::string(".qovmark-").size() + 36 + 4);
    EXPECT_TRUE(name.starts_with(".qovmark-"));
    EXPECT_TRUE(name.ends_with(".mp4"));
    // Offset 9 is just after the prefix; no lower-case hex letter may appear in the UUID.
    EXPECT_EQ(name.substr(9, 36).find_first_of("abcdef"), std::string::npos)
        << name;  // upper-case UUID
    // Two calls for the same folder must not return the same path.
    EXPECT_NE(a, b);
}

TEST(MoveRecording, NumbersCollisionsAndNeverReplaces) {
    NamingDir dir;
    // The base name is already taken, so the move takes " 2". The existing file keeps "first", and
    // the source is gone afterwards.
    touch(dir.path / "2026-03-09 0905 Weekly sync.mp4", "first");
    touch(dir.path / ".tmp1", "second");
    auto moved =
        QovmarkMac::moveRecording(dir.path / ".tmp1", dir.path, "2026-03-09 0905 Weekly sync");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename(), "2026-03-09 0905 Weekly sync 2.mp4");
    EXPECT_EQ(readAll(*moved), "second");
    EXPECT_EQ(readAll(dir.path / "2026-03-09 0905 Weekly sync.mp4"), "first");
    EXPECT_FALSE(fs::exists(dir.path / ".tmp1"));
}

TEST(MoveRecording, FailsWithFileExistsAfter99Names) {
    NamingDir dir;
    touch(dir.path / "b.mp4");
    // The base name and numbers 2 to 98 are taken, so the first move gets 99. After that all 99
    // names are taken, and the next move fails with file_exists. It creates no " 100" and leaves
    // the source with its content.
    for (int n = 2; n <= 98; ++n) touch(dir.path / ("b " + std::to_string(n) + ".mp4"));
    touch(dir.path / ".t", "mine");
    auto last = QovmarkMac::moveRecording(dir.path / ".t", dir.path, "b");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->filename(), "b 99.mp4");

    touch(dir.path / ".t2", "mine");
    auto full = QovmarkMac::moveRecording(dir.path / ".t2", dir.path, "b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir.path / "b 100.mp4"));
    EXPECT_EQ(readAll(dir.path / ".t2"), "mine");
}

TEST(MoveRecording, OtherErrorsEndAtOnce) {
    NamingDir dir;
    // A source that does not exist fails at once with no_such_file_or_directory, without trying
    // further names.
    auto missing = QovmarkMac::moveRecording(dir.path / ".absent", dir.path, "c");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
