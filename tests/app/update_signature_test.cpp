// Package signatures: a throwaway key signs, the updater's reader checks.
#include "app/update/update_signature.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/update_signer.h"

namespace up = qov::updates;
using qov::testing::UpdateSigner;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    // A view over the string's own bytes, not a copy, so the string must outlive every use of the
    // span.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string decoded(std::string_view b64) {
    // On bad Base64 the failure is recorded and an empty string is returned.
    auto raw = qov::base64::decode(b64);
    EXPECT_TRUE(raw);
    return raw ? std::string(raw->begin(), raw->end()) : std::string{};
}

// The signature file with the bytes of its signature line changed.
template <class F>
std::string rewritten(std::string_view signature, F change) {
    // The signature setting is Base64 of a whole text file, and that file's second line is itself
    // Base64 of the raw signature bytes. Both layers are decoded, `change` edits the raw bytes,
    // and both layers are re-encoded. The text must hold at least two newline-terminated lines.
    auto text = decoded(signature);
    const auto start = text.find('\n') + 1;
    const auto end = text.find('\n', start);
    // Dereferenced without a check: the second line is assumed to be valid Base64.
    auto raw = *qov::base64::decode(text.substr(start, end - start));
    change(raw);
    text.replace(start, end - start, qov::base64::encode(raw));
    return qov::base64::encode(text);
}

class Signature : public ::testing::Test {
  protected:
    UpdateSigner signer_;
    // Built from signer_, which is declared above it and therefore initialised first.
    up::PublicKey key_ = *up::read_public_key(signer_.public_key());
    const std::string package_ = "the package bytes";
};

TEST_F(Signature, TheKeySettingIsOneLineOf152Characters) {
    // The public key setting is one line of 152 characters, and it is accepted as given.
    EXPECT_EQ(signer_.public_key().size(), 152u);
    EXPECT_TRUE(up::read_public_key(signer_.public_key()));
}

TEST_F(Signature, PlainAndPrehashedSignaturesNamingTheVersionPass) {
    // Plain and prehashed signatures are both accepted. Passing nullopt as the version skips the
    // check of the version named in the trusted comment.
    for (bool prehashed : {false, true}) {
        auto sig = signer_.sign(package_, UpdateSigner::comment("0.2.0"), prehashed);
        auto checked = up::verify(key_, bytes(package_), sig, "0.2.0");
        EXPECT_TRUE(checked) << prehashed << ": " << checked.error().display();
        EXPECT_TRUE(up::verify(key_, bytes(package_), sig, std::nullopt));
    }
}

TEST_F(Signature, RefusesWhatTheKeyDidNotSignForThisVersion) {
    UpdateSigner other;
    const auto good = signer_.sign(package_, UpdateSigner::comment("0.2.0"));
    const auto prehashed = signer_.sign(package_, UpdateSigner::comment("0.2.0"), true);
    struct Row {
        const char* why;
        std::string data;
        std::string signature;
        std::string expected;
    };
    const Row rows[] = {
        {"another key", package_, other.sign(package_, UpdateSigner::comment("0.2.0")),
         "the package was signed with another key"},
        // Same key id, other key: only the signature itself can tell.
        {"another key under this id", package_,
         rewritten(other.sign(package_, UpdateSigner::comment("0.2.0")),
                   [&](auto& raw) { std::copy(key_.id.begin(), key_.id.end(), raw.begin() + 2); }),
         "the package signature does not match"},
        {"tampered package", package_ + "!", good, "the package signature does not match"},
        {"tampered prehashed package", "The package bytes", prehashed,
         "the package signature does not match"},
        {"tampered trusted comment", package_,
         UpdateSigner::with_comment(good, UpdateSigner::comment("0.3.0")),
         "the trusted comment of the package signature does not match"},
        {"signed for another version", package_,
         signer_.sign(package_, UpdateSigner::comment("0.1.99")),
         "the package was not signed for the announced version"},
        {"a version that only starts alike", package_,
         signer_.sign(package_, UpdateSigner::comment("0.2.0.1")),
         "the package was not signed for the announced version"},
        {"no version named", package_, signer_.sign(package_, "timestamp:1\tfile:q.tar.gz"),
         "the package was not signed for the announced version"},
        {"unknown algorithm", package_, rewritten(good, [](auto& raw) { raw[1] = 'x'; }),
         "the package signature uses an unknown algorithm"},
        {"not Base64", package_, "@@@@", "the package signature is not Base64"},
        {"not a signature file", package_, qov::base64::encode("hello\n"),
         "the package signature is not a signature file"},
    };
    // Each row must fail, and with exactly the expected text, so each refusal reason stays
    // distinct.
    for (const auto& row : rows) {
        auto checked = up::verify(key_, bytes(row.data), row.signature, "0.2.0");
        ASSERT_FALSE(checked) << row.why;
        EXPECT_EQ(checked.error().display(), row.expected) << row.why;
    }
}

TEST(SignedVersion, IsTheVersionFieldOfTheTrustedComment) {
    // The trusted comment is split on tabs, and the value is taken only from a field whose key is
    // exactly "version". A space is no separator, and "myversion" does not match.
    EXPECT_EQ(up::signed_version("timestamp:1\tversion:1.2.3\tfile:x"), "1.2.3");
    EXPECT_EQ(up::signed_version("version:1.2.3"), "1.2.3");
    EXPECT_EQ(up::signed_version("timestamp:1 version:1.2.3"), std::nullopt);
    EXPECT_EQ(up::signed_version("myversion:1.2.3"), std::nullopt);
}

}  // namespace
