// The decisions of the Linux permission probes, the login item's file and the program starter,
// over folders that stand in for the search path, the process table and the home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "QovmarkMac/host/linux/autostart.h"
#include "QovmarkMac/host/linux/browser_probe.h"
#include "QovmarkMac/host/linux/settings_pages.h"
#include "QovmarkMac/host/linux/spawn.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace fs = std::filesystem;
namespace host = QovmarkMac::host;
using host::SettingsPage;

namespace {

// Makes any missing parent folders first, so a test can name a nested path such as proc/40/comm in
// one call. The permissions are set only after the text is written, so a file meant to be
// read-only or executable still gets its contents. The default leaves the owner with read and
// write only.
void writeFile(const fs::path& file, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, perms);
}

// Owner read, write and execute. In the search-path test, only files with these permissions are
// found: a file the owner can only read is passed over.
constexpr auto kExecutable = fs::perms::owner_all;

// Reads the whole file into a string. A missing file gives an empty string, because the stream
// simply fails.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folder a holds only a file that is not executable and a folder, so searching a alone finds
// nothing. With "a:b" the executable in b is returned, which shows that entries are searched in
// order past the misses. An empty search path finds nothing.
TEST(BrowserProbe, InstalledIsAnExecutableOnTheSearchPath) {
    qov::testing::TempDir dir("qov-probe");
    const auto a = dir.path / "a", b = dir.path / "b";
    writeFile(a / "chromium", "", fs::perms::owner_read);  // not executable
    fs::create_directories(a / "google-chrome");           // a folder
    writeFile(b / "chromium", "#!/bin/sh\n", kExecutable);
    EXPECT_EQ(host::installedBrowser(a.string()), std::nullopt);
    EXPECT_EQ(host::installedBrowser(a.string() + ":" + b.string()), b / "chromium");
    EXPECT_EQ(host::installedBrowser(""), std::nullopt);

    // Relative entries would search the working folder: never.
    writeFile(b / "google-chrome-stable", "#!/bin/sh\n", kExecutable);
    // Folder b now holds two executables, and the stable-named one is returned ahead of the one
    // found earlier.
    EXPECT_EQ(host::installedBrowser(b.string()), b / "google-chrome-stable");
    const auto working = fs::current_path();
    // From inside b, both "." and the empty entry between the two colons would reach b's
    // executables, and the relative "b" would point at b/b. A result of nothing therefore shows
    // that every entry that is not absolute is skipped.
    fs::current_path(b);
    EXPECT_EQ(host::installedBrowser(".::b"), std::nullopt);
    // The check above is non-fatal, so this restore always runs and later tests keep the original
    // working folder.
    fs::current_path(working);
}

// Each command maps to its name by file name alone, whatever its folder, so /usr/bin and /opt/bin
// give the same answer. Both variants in each pair share one name.
TEST(BrowserProbe, NamesTheBrowserAsItsUserKnowsIt) {
    for (auto [command, name] : {std::pair{"/usr/bin/google-chrome-stable", "Google Chrome"},
                                 {"/opt/bin/google-chrome", "Google Chrome"},
                                 {"/usr/bin/chromium", "Chromium"},
                                 {"/usr/bin/chromium-browser", "Chromium"}})
        EXPECT_EQ(host::browserName(command), name) << command;
}

// The comm text must match exactly, including case. "chromium-browse" is the 16-character command
// cut to the 15 characters the kernel keeps in comm, so it must count. A name that only starts
// with a browser's name does not count.
TEST(BrowserProbe, RunningIsABrowserProcessOfThisUser) {
    for (auto [comm, browser] :
         std::vector<std::pair<const char*, bool>>{{"chrome", true},
                                                   {"chromium", true},
                                                   {"chromium-browse", true},
                                                   {"chrome_crashpad", false},
                                                   {"Chrome", false},
                                                   {"", false}}) {
        EXPECT_EQ(host::isBrowserProcess(comm), browser) << comm;
    }
    // This folder stands in for /proc. Entry 12 is a shell, and "self" holds a browser name but is
    // not a process number, so neither counts and the result is false. Adding entry 40 makes it
    // true for the user who owns the files, but not for any other uid. A process folder that does
    // not exist gives false, not an error.
    qov::testing::TempDir proc("qov-proc");
    writeFile(proc.path / "12" / "comm", "bash\n");
    writeFile(proc.path / "self" / "comm", "chromium\n");  // not a process number
    EXPECT_FALSE(host::browserRunning(proc.path, getuid()));
    writeFile(proc.path / "40" / "comm", "chromium\n");
    EXPECT_TRUE(host::browserRunning(proc.path, getuid()));
    EXPECT_FALSE(host::browserRunning(proc.path, getuid() + 1));
    EXPECT_FALSE(host::browserRunning(proc.path / "missing", getuid()));
}

TEST(SettingsPages, AccessibilityPagesOfKnownDesktops) {
    using Command = std::optional<std::vector<std::string>>;
    const Command gnome = std::vector<std::string>{"gnome-control-center", "universal-access"};
    const Command kde = std::vector<std::string>{"systemsettings", "kcm_access"};
    struct Row {
        SettingsPage page;
        const char* desktop;
        Command command;
    };
    // The desktop text is a colon-separated list, so "ubuntu:GNOME" matches through its GNOME
    // entry. "GNOME-Flashback" is a different name and gets no page. The automation page opens the
    // same accessibility page, while microphone and screen recording have no page on either
    // desktop.
    const Row rows[] = {
        {SettingsPage::accessibility, "GNOME", gnome},
        {SettingsPage::automation, "ubuntu:GNOME", gnome},
        {SettingsPage::accessibility, "KDE", kde},
        {SettingsPage::accessibility, "GNOME-Flashback", std::nullopt},
        {SettingsPage::accessibility, "XFCE", std::nullopt},
        {SettingsPage::accessibility, "", std::nullopt},
        {SettingsPage::microphone, "GNOME", std::nullopt},
        {SettingsPage::screenRecording, "KDE", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(host::settingsCommand(row.page, row.desktop), row.command) << row.desktop;
}

TEST(Autostart, EntryQuotesTheProgramAndRefusesWhatCannotBeWritten) {
    host::AutostartEntry entry{"com.qovmark.app", "Qovmark", "/opt/Q $x/\"a\"\\b%c", "/home/u"};
    auto text = host::desktopEntryText(entry);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Qovmark\n"
              "Exec=\"/opt/Q \\\\$x/\\\\\"a\\\\\"\\\\\\\\b%%c\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    for (auto bad : {"relative/qovmark", "/opt/q\nExec=/bin/evil", ""}) {
        entry.executable = bad;
        EXPECT_FALSE(host::desktopEntryText(entry)) << bad;
    }
}

TEST(Autostart, EnableDisableAndStatusOnATemporaryHome) {
    qov::testing::TempDir home("qov-home");
    host::AutostartLoginItem item({"com.qovmark.app", "Qovmark", "/usr/bin/qovmark", home.path});
    // The file is named after the id, under home/.config/autostart.
    const fs::path file = home.path / ".config/autostart/com.qovmark.app.desktop";
    EXPECT_EQ(item.file(), file);
    EXPECT_EQ(item.status(), host::LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(item.status(), host::LoginItemStatus::enabled);
    EXPECT_NE(readFile(file).find("Exec=\"/usr/bin/qovmark\"\n"), std::string::npos);
    // Like every file the program writes, the entry is its owner's alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Listing the folder checks that enable leaves nothing behind, such as a temporary file,
    // beside the entry.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"com.qovmark.app.desktop"});

    // Switched off in the desktop's start-up settings.
    writeFile(file, readFile(file) + "Hidden=true\n");
    // An entry marked Hidden counts as not registered, and a second enable brings it back to
    // enabled.
    EXPECT_EQ(item.status(), host::LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(item.status(), host::LoginItemStatus::enabled);

    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(fs::exists(file));
    // Disabling again when the file is already gone still succeeds, so disable can be repeated.
    EXPECT_TRUE(item.disable());
    EXPECT_EQ(item.status(), host::LoginItemStatus::notRegistered);
}

// Because .config is a plain file, the autostart folder beneath it cannot be made. Enable then
// fails with a message that has a fixed prefix, and the status stays notRegistered.
TEST(Autostart, AFolderThatCannotBeWrittenIsAnError) {
    qov::testing::TempDir home("qov-home");
    writeFile(home.path / ".config", "a file where the folder should be");
    host::AutostartLoginItem item({"com.qovmark.app", "Qovmark", "/usr/bin/qovmark", home.path});
    auto enabled = item.enable();
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with("the login item could not be written: "));
    EXPECT_EQ(item.status(), host::LoginItemStatus::notRegistered);
}

// The application list's entry launches the program, takes the launcher's activation token and
// names its window's application id.
TEST(Autostart, TheApplicationEntryIsWrittenWhenMissingOrChanged) {
    qov::testing::TempDir home("qov-home");
    host::AutostartEntry entry{"com.qovmark.app", "Qovmark", "/usr/bin/qovmark", home.path};
    // The entry goes under .local/share/applications. Unlike the login item, it carries the icon
    // path, categories, StartupNotify, and StartupWMClass set to the id.
    const fs::path file = home.path / ".local/share/applications/com.qovmark.app.desktop";
    ASSERT_TRUE(host::installApplicationEntry(entry, "/h/icon.png"));
    const std::string expected =
        "[Desktop Entry]\nType=Application\nName=Qovmark\nExec=\"/usr/bin/qovmark\"\n"
        "Terminal=false\nIcon=/h/icon.png\nCategories=AudioVideo;Recorder;\nStartupNotify=true\n"
        "StartupWMClass=com.qovmark.app\n";
    EXPECT_EQ(readFile(file), expected);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Moved: the entry follows the program.
    entry.executable = "/opt/qovmark/bin/qovmark";
    // Installing again with a new executable rewrites the file, so the Exec line follows the
    // program.
    ASSERT_TRUE(host::installApplicationEntry(entry, "/h/icon.png"));
    EXPECT_NE(readFile(file).find("Exec=\"/opt/qovmark/bin/qovmark\"\n"), std::string::npos);
    // A relative icon path is refused, as is an empty executable below.
    EXPECT_FALSE(host::installApplicationEntry(entry, "relative.png"));
    entry.executable = "";
    EXPECT_FALSE(host::installApplicationEntry(entry, "/h/icon.png"));
}

// runAndWait yields a raw wait status. exitStatusText gives a normal exit as its number and a
// killed child as "signal N", for example a child killed with kill -9 gives "signal 9".
TEST(Spawn, WaitStatusesAndStartFailures) {
    auto ok = host::runAndWait({"sh", "-c", "exit 0"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(host::exitStatusText(*ok), "0");
    auto three = host::runAndWait({"sh", "-c", "exit 3"});
    ASSERT_TRUE(three);
    EXPECT_EQ(host::exitStatusText(*three), "3");
    auto killed = host::runAndWait({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(host::exitStatusText(*killed), "signal 9");
    // Arguments are never read by a shell.
    qov::testing::TempDir dir("qov-spawn");
    const auto marker = dir.path / "marker";
    // test receives the text $(touch …) as one literal argument. The marker file is absent
    // afterwards, which shows no shell expanded it.
    auto literal = host::runAndWait({"test", "-n", "$(touch " + marker.string() + ")"});
    ASSERT_TRUE(literal);
    EXPECT_FALSE(fs::exists(marker));

    // A program that cannot be started comes back as an error value holding its errno, not as a
    // wait status. An empty argument list is an error too.
    auto missing = host::runAndWait({"qovmark-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(host::runAndWait({}));
    EXPECT_FALSE(host::startDetached({"qovmark-no-such-program"}));
}

TEST(Spawn, DetachedProgramsRunInASessionOfTheirOwn) {
    qov::testing::TempDir dir("qov-spawn");
    const auto out = dir.path / "sid";
    // sh -c takes the first extra argument as $0, here the output path. Field 6 of /proc/PID/stat
    // is the session id. Writing it to a .tmp file and renaming it means waitFor never sees a
    // half-written number.
    ASSERT_TRUE(host::startDetached(
        {"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
         out.string()}));
    ASSERT_TRUE(qov::testing::waitFor([&] { return fs::exists(out); }));
    // The child's session differs from the test's own, so startDetached began a new session.
    EXPECT_NE(std::stol(readFile(out)), static_cast<long>(getsid(0)));
}

}  // namespace
