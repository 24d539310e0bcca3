// The application bundle: finding it, whether this process may replace it, and the swap.
#include "app/update/bundle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "testing/update_package.h"

namespace fs = std::filesystem;
using qov::testing::TempDir;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// An installed bundle of version 0.1.12 at <folder>/Qovmark.app.
fs::path installed(const fs::path& folder) {
    const auto bundle = folder / "Qovmark.app";
    write(bundle / "bin/qovmark", "#!/bin/sh\necho 0.1.12\n");
    write(bundle / "lib/old-only", "old");
    fs::permissions(bundle / "bin/qovmark", fs::perms(0755));
    return bundle;
}

void expect_old_bundle(const fs::path& folder) {
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"Qovmark.app"});
    EXPECT_EQ(qov::testing::read_file(folder / "Qovmark.app/bin/qovmark"),
              "#!/bin/sh\necho 0.1.12\n");
    EXPECT_EQ(qov::testing::read_file(folder / "Qovmark.app/lib/old-only"), "old");
}

TEST(Bundle, IsTheNearestAncestorWhoseExtensionIsApp) {
    const std::pair<const char*, const char*> rows[] = {
        {"/opt/Qovmark.app/bin/qovmark", "/opt/Qovmark.app"},
        {"/opt/Qovmark.app", "/opt/Qovmark.app"},
        {"/a/Outer.app/b/Inner.app/bin/x", "/a/Outer.app/b/Inner.app"},
    };
    for (auto [exe, bundle] : rows) {
        auto found = qov::bundle::find(exe);
        ASSERT_TRUE(found) << exe;
        EXPECT_EQ(*found, bundle);
    }
    for (const char* exe : {"/opt/qovmark/bin/qovmark", "/opt/Qovmark.apps/bin/x",
                            "/opt/.app/bin/x", "/opt/Q.APP/bin/x", "/", "qovmark"}) {
        auto found = qov::bundle::find(exe);
        ASSERT_FALSE(found) << exe;
        EXPECT_EQ(found.error().display(), std::string(exe) + " is not inside an .app");
    }
}

TEST(Bundle, TheProgramsPathIsThisTestsExecutable) {
    auto exe = qov::bundle::executable();
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_EQ(exe->filename(), "test_app");
    EXPECT_TRUE(exe->is_absolute());
}

TEST(Writable, AOwnBundleInAPlainOrStickyFolderMayBeReplaced) {
    TempDir temp;
    EXPECT_TRUE(qov::bundle::writable(installed(temp.path)));
    const auto sticky = temp.path / "shared";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    EXPECT_TRUE(qov::bundle::writable(installed(sticky)));
}

TEST(Writable, RefusesBundlesWithoutAParentOrThatAreMissing) {
    EXPECT_EQ(qov::bundle::writable("Qovmark.app").error().display(),
              "the app bundle has no parent folder");
    TempDir temp;
    EXPECT_EQ(qov::bundle::writable(temp.path / "Gone.app").error().display(),
              "No such file or directory");
}

TEST(Writable, AnotherUsersBundleInAStickyFolderIsRefused) {
    if (!qov::testing::can_change_owner())
        GTEST_SKIP() << "a bundle owned by another user can only be made as root";
    TempDir temp;
    const auto sticky = temp.path / "shared";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const auto bundle = installed(sticky);
    qov::testing::give_to_unprivileged(bundle);
    EXPECT_EQ(qov::bundle::writable(bundle).error().display(),
              "another user owns the app in a sticky folder");
    // Outside a sticky folder the owner does not matter to whoever may write the folder.
    const auto plain = installed(temp.path);
    qov::testing::give_to_unprivileged(plain);
    EXPECT_TRUE(qov::bundle::writable(plain));
}

TEST(Writable, AReadOnlyBundleOrFolderIsRefusedWithTheSystemsError) {
    TempDir temp;
    fs::permissions(temp.path, fs::perms(0755));
    const auto folder = temp.path / "apps";
    fs::create_directory(folder);
    const auto bundle = installed(folder);
    qov::testing::give_to_unprivileged(folder);
    auto check = [&] {
        auto ok = qov::bundle::writable(bundle);
        return ok ? std::string("writable") : ok.error().display();
    };
    EXPECT_EQ(qov::testing::unprivileged(check), "writable");
    fs::permissions(bundle, fs::perms(0555));
    EXPECT_EQ(qov::testing::unprivileged(check), "Permission denied");
    fs::permissions(bundle, fs::perms(0755));
    fs::permissions(folder, fs::perms(0555));
    EXPECT_EQ(qov::testing::unprivileged(check), "Permission denied");
    fs::permissions(folder, fs::perms(0755));
}

TEST(Replace, SwapsTheWholeBundleAndLeavesNothingBeside) {
    TempDir temp;
    const auto bundle = installed(temp.path);
    // A file open in the old bundle keeps its content while the bundle is swapped.
    std::ifstream open_before(bundle / "lib/old-only");
    const auto package = qov::testing::tar_package(qov::testing::release_bundle("0.2.0"));
    auto done = qov::bundle::replace(bundle, package, "bin/qovmark", {});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(temp.names(), std::vector<std::string>{"Qovmark.app"});
    EXPECT_EQ(qov::testing::read_file(bundle / "bin/qovmark"), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_FALSE(fs::exists(bundle / "lib/old-only"));
    std::string before;
    open_before >> before;
    EXPECT_EQ(before, "old");
}

TEST(Replace, ARefusedPackageOrAMissingBundleChangesNothing) {
    TempDir temp;
    const auto bundle = installed(temp.path);
    auto entries = qov::testing::release_bundle("0.2.0");
    entries.push_back({"Qovmark.app/evil", qov::testing::PackageEntry::Kind::Symlink, "", "/etc"});
    EXPECT_FALSE(
        qov::bundle::replace(bundle, qov::testing::tar_package(entries), "bin/qovmark", {}));
    expect_old_bundle(temp.path);

    TempDir empty;
    const auto package = qov::testing::tar_package(qov::testing::release_bundle("0.2.0"));
    EXPECT_EQ(qov::bundle::replace(empty.path / "Qovmark.app", package, "bin/qovmark", {})
                  .error()
                  .display(),
              "No such file or directory");
    EXPECT_TRUE(empty.names().empty());
}

TEST(Replace, StagingFoldersLeftByACrashAreRemovedAndNothingElse) {
    TempDir temp;
    const auto bundle = installed(temp.path);
    write(temp.path / ".Qovmark.app.update-a1B2c3/bin/qovmark", "half");
    fs::create_directory(temp.path / ".Qovmark.app.update-zzzzzz");
    write(temp.path / ".Qovmark.app.update-file00", "a file of the same shape");
    write(temp.path / ".Other.app.update-a1B2c3/x", "another bundle's");
    write(temp.path / ".Qovmark.app.update-toolong/x", "not of mkdtemp's shape");
    qov::bundle::remove_leftovers(bundle);
    EXPECT_EQ(temp.names(), (std::vector<std::string>{".Other.app.update-a1B2c3",
                                                      ".Qovmark.app.update-file00",
                                                      ".Qovmark.app.update-toolong", "Qovmark.app"}));
    EXPECT_EQ(qov::testing::read_file(bundle / "lib/old-only"), "old");
}

// Lowers the largest file this process may write, so that unpacking fails part-way.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    sighandler_t previous_{};
};

TEST(Replace, AFailureHalfWayLeavesTheOldBundleAsItWas) {
    TempDir temp;
    const auto bundle = installed(temp.path);
    auto entries = qov::testing::release_bundle("0.2.0");
    entries.push_back({"Qovmark.app/share/big", qov::testing::PackageEntry::Kind::File,
                       std::string(64 * 1024, 'b')});
    const auto package = qov::testing::tar_package(entries);
    std::expected<void, qov::Message> done;
    {
        FileSizeLimit limit(16 * 1024);
        done = qov::bundle::replace(bundle, package, "bin/qovmark", {});
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "the update could not be written: File too large");
    expect_old_bundle(temp.path);
}

}  // namespace
