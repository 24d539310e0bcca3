#include "app/media_listener.h"

#include <array>
#include <cstdint>

#include "base/base64.h"
#include "base/error.h"
#include "google/oauth.h"

namespace qov::meeting_page {
namespace {
// 256 bits of the system's secure random source.
constexpr std::size_t kTokenBytes = 32;

loopback::Response refusal(std::uint16_t status) {
    loopback::Response response;
    response.status = status;
    return response;
}
}  // namespace

bool same_secret(std::string_view given, std::string_view secret) {
    unsigned difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(secret[i] ^ other);
    }
    return difference == 0;
}

std::expected<std::unique_ptr<MediaListener>, Message> MediaListener::start(
    MediaFolders folders, loopback::Options options) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    QOV_CHECK_AS(google::random_bytes(bytes), wrap);
    std::unique_ptr<MediaListener> listener(
        new MediaListener(std::move(folders), base64::encode_url(bytes)));
    QOV_TRY(server, loopback::Server::start(
        [self = listener.get()](const loopback::Request& request) { return self->handle(request); },
        options));
    listener->server_ = std::move(server);
    return listener;
}

std::string MediaListener::origin() const {
    return "http://" + server_->authority();
}

std::string MediaListener::address_origin() const {
    return origin() + "/" + token_;
}

loopback::Response MediaListener::handle(const loopback::Request& request) const {
    // Before anything is looked up: a request for another name, or without the token, learns
    // nothing, not even whether a recording exists.
    auto host = request.header("host");
    if (!host || *host != request.authority) return refusal(403);
    std::string_view path = request.path();
    if (!path.starts_with('/')) return refusal(404);
    path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return refusal(404);
    if (!same_secret(path.substr(0, slash), token_)) return refusal(404);
    return serve(folders_, request, path.substr(slash), &lookups_, kWholeRanges);
}

}  // namespace qov::meeting_page
