// scripts/package.sh: the bundle, package, signature and manifest it makes are what the updater
// takes, with a key it made itself.
#include <gtest/gtest.h>

#include <fstream>

#include "app/update/update_archive.h"
#include "app/update/update_manifest.h"
#include "app/update/update_signature.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
namespace up = qov::updates;
using qov::testing::read_file;

namespace {

// Runs the package script's keygen, bundle and sign steps in a temporary folder and checks that
// what they make is accepted by the updater's own readers: public key, manifest, signature and
// archive. The fixture's run puts the script path first and gives the child only
// PATH=/usr/bin:/bin, with its output in a log that failed assertions print. Sign needs the key
// folder that keygen made, so keygen comes first in each test.
class PackageScript : public ::testing::Test {
  protected:
    // Returns the script's exit status, or -1 when it could not be run at all, in which case the
    // EXPECT has already failed the test.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(QOV_SOURCE_DIR) + "/scripts/package.sh");
        auto status = qov::testing::run(args, {"PATH=/usr/bin:/bin"}, temp_.path / "log");
        EXPECT_TRUE(status) << status.error();
        return status.value_or(-1);
    }
    // Strips only trailing newlines, so a key file ending in one or more still compares whole.
    std::string trimmed(const fs::path& path) {
        auto text = read_file(path);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    qov::testing::TempDir temp_{"qov-package"};
};

TEST_F(PackageScript, MakesAPackageTheUpdaterVerifiesAndUnpacks) {
    const auto build = temp_.path / "build";
    fs::create_directories(build / "app");
    std::ofstream(build / "app/qovmark") << "#!/bin/sh\necho 0.2.0\n";
    fs::permissions(build / "app/qovmark", fs::perms(0755));
    const auto keys = temp_.path / "keys";
    const auto out = temp_.path / "out";
    ASSERT_EQ(run({"keygen", keys.string()}), 0) << read_file(temp_.path / "log");
    // The private key is left readable and writable by its owner alone.
    EXPECT_EQ(fs::status(keys / "update-key.pem").permissions() & fs::perms::all, fs::perms(0600));
    ASSERT_EQ(run({"bundle", build.string(), "0.2.0", out.string()}), 0)
        << read_file(temp_.path / "log");
    const auto package = out / "qovmark-0.2.0-linux-x86_64.tar.gz";
    ASSERT_EQ(run({"sign", package.string(), "0.2.0", keys.string(),
                   "https://releases.example.test/stable/"}),
              0)
        << read_file(temp_.path / "log");

    const auto pubkey = trimmed(keys / "update-key.pub");
    EXPECT_EQ(pubkey.size(), 152u);
    auto key = up::read_public_key(pubkey);
    ASSERT_TRUE(key) << key.error().display();
    // Read as seen from 0.1.12, so 0.2.0 counts as newer: the outer check is that the manifest
    // parsed, the inner one that it offers a release.
    auto release = up::read_manifest(read_file(out / "latest.json"), *up::Version::parse("0.1.12"));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->url,
              "https://releases.example.test/stable/qovmark-0.2.0-linux-x86_64.tar.gz");
    const auto bytes = read_file(package);
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto verified = up::verify(*key, data, (*release)->signature, "0.2.0");
    EXPECT_TRUE(verified) << verified.error().display();
    // The signature is bound to the version: the same bytes under 0.2.1 fail.
    EXPECT_FALSE(up::verify(*key, data, (*release)->signature, "0.2.1"));
    auto entries = up::check_archive(data, "bin/qovmark", {});
    EXPECT_TRUE(entries) << entries.error().display();
}

TEST_F(PackageScript, RefusesBadVersionsPlainAddressesAndAMissingProgram) {
    const auto keys = temp_.path / "keys";
    ASSERT_EQ(run({"keygen", keys.string()}), 0);
    EXPECT_NE(run({"keygen", keys.string()}), 0);  // never overwrites a key
    std::ofstream(temp_.path / "p.tar.gz") << "x";
    const auto p = (temp_.path / "p.tar.gz").string();
    // Refused in turn: a version with two parts, a plain http address, and an address holding a
    // quote.
    EXPECT_NE(run({"sign", p, "0.2", keys.string(), "https://r.example.test"}), 0);
    EXPECT_NE(run({"sign", p, "0.2.0", keys.string(), "http://r.example.test"}), 0);
    EXPECT_NE(run({"sign", p, "0.2.0", keys.string(), "https://r.example.test/\"x"}), 0);
    // None of the refused signs leaves a manifest beside the package.
    EXPECT_FALSE(fs::exists(temp_.path / "latest.json"));
    // Bundling a build folder that does not exist fails.
    EXPECT_NE(run({"bundle", (temp_.path / "nothing").string(), "0.2.0", temp_.path.string()}), 0);
}

}  // namespace
