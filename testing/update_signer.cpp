#include "testing/update_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace qov::testing {

UpdateSigner::UpdateSigner() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_ == nullptr || RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1)
        throw std::runtime_error("cannot make an Ed25519 key");
}

UpdateSigner::~UpdateSigner() {
    EVP_PKEY_free(key_);
}

std::string UpdateSigner::public_key() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_, raw.data(), &length) != 1)
        throw std::runtime_error("cannot read the public key");
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), raw.begin(), raw.end());
    std::string hex;
    for (auto it = id_.rbegin(); it != id_.rend(); ++it) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[*it >> 4];
        hex += kDigits[*it & 15];
    }
    return base64::encode("untrusted comment: minisign public key " + hex + "\n" +
                          base64::encode(line) + "\n");
}

std::array<std::uint8_t, 64> UpdateSigner::raw_sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return signature;
}

std::string UpdateSigner::sign(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                               bool prehashed) const {
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = data;
    if (prehashed) {
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
        message = digest;
    }
    const auto signature = raw_sign(message);
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> covered(signature.begin(), signature.end());
    covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
    const auto global = raw_sign(covered);
    return base64::encode("untrusted comment: signature from a test key\n" + base64::encode(line) +
                          "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                          base64::encode(global) + "\n");
}

std::string UpdateSigner::sign(std::string_view data, std::string_view trusted_comment,
                               bool prehashed) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                trusted_comment, prehashed);
}

std::string UpdateSigner::with_comment(std::string_view signature, std::string_view comment) {
    const auto decoded = base64::decode(signature);
    if (!decoded) throw std::runtime_error("not Base64");
    std::string text(decoded->begin(), decoded->end());
    constexpr std::string_view kTrusted = "\ntrusted comment: ";
    const auto start = text.find(kTrusted) + kTrusted.size();
    const auto end = text.find('\n', start);
    text.replace(start, end - start, comment);
    return base64::encode(text);
}

std::string UpdateSigner::comment(std::string_view version) {
    return "timestamp:1765600000\tfile:qovmark.tar.gz\tversion:" + std::string(version);
}

}  // namespace qov::testing
