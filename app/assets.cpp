#include "app/assets.h"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "base/base64.h"

namespace qov::assets {

namespace {

const Asset* find(const Table& table, std::string_view path) {
    for (const Asset& asset : table.assets)
        if (asset.path == path) return &asset;
    return nullptr;
}

std::string_view extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return path.substr(dot);
}

bool is_html(std::string_view path) {
    return extension(path) == ".html";
}

}  // namespace

const Asset* lookup(const Table& table, std::string_view path) {
    // A query or fragment never names a different file.
    path = path.substr(0, path.find_first_of("?#"));
    const std::string plain(path);
    for (const std::string& candidate : {plain, plain + ".html", plain + "/index.html"})
        if (const Asset* asset = find(table, candidate)) return asset;
    return find(table, kEntry);
}

std::string script_hash(std::string_view plain) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    return "'sha256-" + base64::encode(digest) + "'";
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    const auto ext = extension(path);
    for (const auto& [suffix, type] : kTypes)
        if (ext == suffix) return type;
    return "application/octet-stream";
}

std::expected<std::string, Message> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        return std::unexpected(
            Message{"the interface asset " + std::string(asset.path) + " is damaged"});
    return out;
}

std::string policy(std::string_view configured, const Table& table, std::string_view media_origin) {
    std::string out(configured);
    // The web view plays no media from a custom scheme: the loopback listener's origin stands
    // beside the scheme's own forms, and nothing wider.
    if (!media_origin.empty()) {
        const std::string directive = "media-src ";
        if (auto at = out.find(directive); at != std::string::npos) {
            const auto end = out.find(';', at);
            out.insert(end == std::string::npos ? out.size() : end,
                       std::string(" ").append(media_origin));
        } else {
            (out += "; media-src 'self' ") += media_origin;
        }
    }
    out += "; script-src 'self'";
    for (std::string_view hash : table.script_hashes) (out += ' ') += hash;
    return out;
}

std::expected<Served, Message> serve(const Table& table, std::string_view path,
                                     std::string_view configured_policy,
                                     std::string_view media_origin) {
    const Asset* asset = lookup(table, path);
    if (asset == nullptr) return std::unexpected(Message{"the interface has no entry document"});
    auto body = decompress(*asset);
    if (!body) return std::unexpected(std::move(body.error()));
    Served served{asset->path, content_type(asset->path), std::move(*body), std::nullopt};
    if (is_html(asset->path)) served.policy = policy(configured_policy, table, media_origin);
    return served;
}

}  // namespace qov::assets
