#pragma once
// Base64 (RFC 4648), both alphabets. Decoding is strict, so that every byte string has exactly
// one text: a character outside the alphabet, a bad length or set bits past the last byte refuse.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov::base64 {

// The standard alphabet with "=" padding: keys, signatures and digests.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The URL and file name alphabet without padding: OAuth's values and token segments.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace qov::base64
