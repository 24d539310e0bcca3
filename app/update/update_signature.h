#pragma once
// Detached package signatures in the minisign format, checked with OpenSSL's Ed25519: the
// signature over the package (plain, or over its BLAKE2b-512 digest), then the global signature
// over that signature and the trusted comment, whose "version:" field names the release.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov::updates {

struct SignatureError {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const SignatureError&) const = default;
};

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 text of a public-key file (a comment line, then the key line).
std::expected<PublicKey, SignatureError> read_public_key(std::string_view base64_file);

// Checks `data` against the Base64 text of a signature file. With `version`, the trusted comment
// must carry the field "version:" with exactly that text.
std::expected<void, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                           std::string_view base64_signature,
                                           std::optional<std::string_view> version);

// The "version:" field of a trusted comment, whose fields are separated by tabs.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

}  // namespace qov::updates
