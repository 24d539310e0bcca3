#include "base/base64.h"

namespace qov::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view alphabet, std::span<const std::uint8_t> bytes, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t rest = bytes.size() - i;
        std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (rest > 1) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (rest > 2) n |= bytes[i + 2];
        // Three bytes make four characters; one or two make two or three.
        const std::size_t characters = rest >= 3 ? 4 : rest + 1;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k < characters)
                out += alphabet[(n >> (18 - 6 * k)) & 63];
            else if (pad)
                out += '=';
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_with(std::string_view alphabet,
                                                     std::string_view text) {
    // One character alone cannot carry a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(kStandard, bytes, true);
}

std::string encode(std::string_view bytes) {
    return encode(as_bytes(bytes));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=')
        ++padding;
    return decode_with(kStandard, text.substr(0, text.size() - padding));
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(kUrl, bytes, false);
}

std::string encode_url(std::string_view bytes) {
    return encode_url(as_bytes(bytes));
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    return decode_with(kUrl, text);
}

}  // namespace qov::base64
