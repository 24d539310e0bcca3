#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

using namespace std::chrono;

namespace {

const qov::Instant kAt = qov::Instant{sys_days{2026y / 12 / 13}} + 9h + 1s + 2500ns;

TEST(Log, LineFormat) {
    struct Err {
        std::string display() const { return "disk full"; }
    };
    auto line = qov::log::format_line(kAt, qov::log::Level::Warn, "qovmark::tray", "could not save",
                                      {qov::log::error(Err{}), qov::log::text("section", "setup"),
                                       qov::log::raw("attempts", "3")});
    EXPECT_EQ(line,
              "2026-12-13T09:00:01.000002Z  WARN qovmark::tray: could not save error=\"disk full\" "
              "section=\"setup\" "
              "attempts=3\n");
}

TEST(Log, LevelsAreRightAligned) {
    using qov::log::Level;
    for (auto [level, text] : {std::pair{Level::Info, " INFO "}, std::pair{Level::Error, "ERROR "},
                               std::pair{Level::Debug, "DEBUG "}}) {
        EXPECT_NE(qov::log::format_line(kAt, level, "t", "m", {}).find(std::string("Z ") + text),
                  std::string::npos);
    }
}

TEST(Log, ValuesCannotForgeALine) {
    auto line = qov::log::format_line(kAt, qov::log::Level::Info, "qovmark", "m",
                                      {qov::log::text("title", "a\"b\\c\nX INFO forged\r\x01"),
                                       qov::log::raw("error", "bad\nnext")});
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(R"(title="a\"b\\c\nX INFO forged\r\u{1}")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(error=bad\nnext)"), std::string::npos) << line;
}

TEST(Log, ValuesCannotForgeFieldsNorHideOrReorderText) {
    using qov::log::raw;
    using qov::log::text;
    struct Case {
        qov::log::Field field;
        std::string written;
    };
    const std::vector<Case> cases = {
        // Raw values that hold a space, a quote, "=" or a backslash are quoted.
        {raw("error", "boom user=\"admin\""), R"(error="boom user=\"admin\"")"},
        {raw("error", "boom"), "error=boom"},
        {raw("error", "a=b"), R"(error="a=b")"},
        {raw("state", "Idle { at: 3 }"), R"(state="Idle { at: 3 }")"},
        {raw("path", "C:\\n"), R"(path="C:\\n")"},
        {raw("error", ""), "error="},
        // C1 controls, line and paragraph separators, bidirectional controls, DEL, escapes.
        {raw("x", "a\xC2\x85z"), R"(x=a\u{85}z)"},
        {raw("x", "\xC2\x9BJ"), R"(x=\u{9b}J)"},
        {raw("x", "\xC2\x80\xC2\x9F"), R"(x=\u{80}\u{9f})"},
        {text("t", "a\xE2\x80\xA8z\xE2\x80\xA9"), R"(t="a\u{2028}z\u{2029}")"},
        {text("t", "\xE2\x80\xAA\xE2\x80\xAEtxt.exe"), R"(t="\u{202a}\u{202e}txt.exe")"},
        {raw("x", "\xE2\x81\xA6\xE2\x81\xA9"), R"(x=\u{2066}\u{2069})"},
        {raw("x", "\x1B[2K\x7F"), R"(x=\u{1b}[2K\u{7f})"},
        // Every other format character: bidirectional marks, zero-width ones, the byte order
        // mark, the soft hyphen, a tag, one beyond the first plane.
        {raw("x", "a\xD8\x9C\xE2\x80\x8E\xE2\x80\x8Fz"), R"(x=a\u{61c}\u{200e}\u{200f}z)"},
        {text("t", "ad\xE2\x80\x8Bmin\xEF\xBB\xBF"), R"(t="ad\u{200b}min\u{feff}")"},
        {raw("x", "pay\xC2\xADpal\xF3\xA0\x80\x81\xF0\x91\x82\xBD"),
         R"(x=pay\u{ad}pal\u{e0001}\u{110bd})"},
        // Bytes that are not UTF-8: a stray byte, an overlong form, a cut-off sequence.
        {raw("x", "a\xFFz"), R"(x=a\x{ff}z)"},
        {raw("x", "\xC0\xAF"), R"(x=\x{c0}\x{af})"},
        {text("t", "end\xE2\x80"), R"(t="end\x{e2}\x{80}")"},
        // Ordinary text outside ASCII, and characters next to the escaped ranges, stay as they are.
        {text("t", "Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5 \xF0\x9F\x8E\xA4"),
         "t=\"Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5 \xF0\x9F\x8E\xA4\""},
        {raw("x", "\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5"), "x=\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        auto line = qov::log::format_line(kAt, qov::log::Level::Info, "qovmark", "m", {c.field});
        EXPECT_EQ(line, "2026-12-13T09:00:01.000002Z  INFO qovmark: m " + c.written + "\n");
    }
}

TEST(Log, OnlyInfoAndAboveAreWritten) {
    qov::log::Capture capture;
    qov::log::debug("qovmark", "hidden");
    qov::log::info("qovmark", "shown", {qov::log::text("section", "upcoming")});
    qov::log::error("qovmark::sessions", "failed");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" INFO qovmark: shown section=\"upcoming\"\n"), std::string::npos);
    EXPECT_TRUE(capture.contains("ERROR qovmark::sessions: failed"));
    EXPECT_FALSE(capture.contains("hidden"));
}

TEST(Log, FileSinkAppends) {
    const qov::testing::TempDir temp("qov-log");
    const auto& dir = temp.path;
    auto file = dir / "qovmark.log";
    { std::ofstream(file) << "earlier\n"; }
    auto sink = qov::log::open_file_sink(file);
    ASSERT_TRUE(sink);
    (*sink)->write("one\n");
    (*sink)->write("two\n");
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "earlier\none\ntwo\n");

    auto missing = qov::log::open_file_sink(dir / "no" / "such" / "qovmark.log");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("No such file"), std::string::npos);
}

}  // namespace
