/*
 * Reads the base64-wrapped key and signature files and checks a package against them with Ed25519
 * through OpenSSL. A key file decodes to two lines; the second holds a tag, an 8-byte key id and
 * the 32-byte key. A signature file decodes to four lines: the second holds the signature over the
 * package or its BLAKE2b-512 digest, and the fourth a signature over that signature plus the
 * comment text. verify checks, in order, the key id, the package signature, the comment signature
 * and finally the version named in the comment.
 */
#include "app/update/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/base64.h"

namespace qov::updates {
namespace {

constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kUntrusted = "untrusted comment: ";

SignatureError refused(std::string text) {
    return SignatureError{std::move(text)};
}

// The lines of a key or signature file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // A final line end adds no empty line, and a '\r' before '\n' is dropped, so CRLF files read
    // the same.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    // Ed25519 takes no separate digest, so verification is one-shot over the whole message with a
    // null digest type.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
            1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace

std::optional<std::string_view> signed_version(std::string_view comment) {
    // Scans the comment's tab-separated fields and gives the text after the first field that
    // starts with "version:", or none when no field does.
    constexpr std::string_view kField = "version:";
    while (true) {
        auto end = comment.find('\t');
        auto field = comment.substr(0, end);
        if (field.starts_with(kField)) return field.substr(kField.size());
        if (end == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(end + 1);
    }
}

std::expected<PublicKey, SignatureError> read_public_key(std::string_view base64_file) {
    auto file = base64::decode(base64_file);
    if (!file) return std::unexpected(refused("the update public key is not Base64"));
    auto text = as_text(*file);
    auto lines = lines_of(text);
    // The first line must start with the untrusted-comment prefix; the rest of its text is not
    // used.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(refused("the update public key is not a key file"));
    auto raw = base64::decode(lines[1]);
    // The 42 bytes are two tag bytes ('E','d'), then the key id at offsets 2 to 10 and the key at
    // 10 to 42.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(refused("the update public key is not an Ed25519 key"));
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<void, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                           std::string_view base64_signature,
                                           std::optional<std::string_view> version) {
    auto file = base64::decode(base64_signature);
    if (!file) return std::unexpected(refused("the package signature is not Base64"));
    auto text = as_text(*file);
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(refused("the package signature is not a signature file"));
    auto raw = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    // The 74 bytes are two tag bytes, the 8-byte key id and the 64-byte signature from offset 10;
    // the fourth line is a bare 64-byte signature.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return std::unexpected(refused("the package signature is malformed"));
    // Tag "ED" means the signature covers the BLAKE2b-512 digest of the package; "Ed" means it
    // covers the package bytes themselves.
    const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
    if (!prehashed && !((*raw)[0] == 'E' && (*raw)[1] == 'd'))
        return std::unexpected(refused("the package signature uses an unknown algorithm"));
    if (!std::equal(key.id.begin(), key.id.end(), raw->begin() + 2))
        return std::unexpected(refused("the package was signed with another key"));
    std::span<const std::uint8_t, 64> signature(raw->data() + 10, 64);

    std::optional<std::array<std::uint8_t, 64>> digest;
    std::span<const std::uint8_t> message = data;
    if (prehashed) {
        digest = blake2b512(data);
        if (!digest) return std::unexpected(refused("the package digest could not be computed"));
        message = *digest;
    }
    if (!ed25519_verify(key, message, signature))
        return std::unexpected(refused("the package signature does not match"));

    // The second signature covers the first signature's 64 bytes followed by the comment text, so
    // any change to the comment makes this check fail.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    std::vector<std::uint8_t> covered(signature.begin(), signature.end());
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key, covered, std::span<const std::uint8_t, 64>(global->data(), 64)))
        return std::unexpected(
            refused("the trusted comment of the package signature does not match"));
    // When a version is asked for, a comment without a version field also fails, since none never
    // equals it.
    if (version && signed_version(comment) != *version)
        return std::unexpected(refused("the package was not signed for the announced version"));
    return {};
}

}  // namespace qov::updates
