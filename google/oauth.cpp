#include "google/oauth.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <new>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/url.h"
#include "net/reason_phrase.h"

namespace qov::google {
namespace {

// Form-urlencoded parsing of one name or value: "+" is a space, "%XX" a byte. Bytes that are
// not UTF-8 are replaced, as a browser's URLSearchParams does.
std::string form_decode(std::string_view text) {
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return utf8::lossy(url::percent_decode(plus_as_space));
}

// The first value of `name` in a query, form-decoded; none when the name does not occur.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string_view key = pair.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            if (form_decode(key) == name) return form_decode(value);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

bool has_scheme(std::string_view target) {
    if (target.empty() ||
        !((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z')))
        return false;
    for (char c : target) {
        if (c == ':') return true;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return false;
}

// The request target as a URL reference against the redirect URI, whose path is empty.
std::optional<url::Url> resolve(std::string_view base, std::string_view target) {
    std::string text;
    if (has_scheme(target)) {
        text = target;
    } else if (target.starts_with("//")) {
        text = "http:" + std::string(target);
    } else if (target.starts_with("/")) {
        text = std::string(base) + std::string(target);
    } else {
        text = std::string(base) + "/" + std::string(target);
    }
    auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::expected<Tokens, TokenError> invalid(std::string message) {
    return std::unexpected(token_error::Invalid{json::JsonError{std::move(message)}});
}

// The tokens shape; none when the answer does not fit it.
std::optional<Tokens> tokens_shape(const json::Value& value) {
    auto object = json::Object::of(value, "token response");
    if (!object) return std::nullopt;
    auto access = object->required<std::string>("access_token");
    auto refresh = object->optional<std::string>("refresh_token");
    auto id = object->optional<std::string>("id_token");
    auto expires = object->required<std::uint32_t>("expires_in");
    auto scope = object->optional<std::string>("scope");
    if (!access || !refresh || !id || !expires || !scope) return std::nullopt;
    return Tokens{
        std::move(*access), std::move(*refresh),
        id->has_value() ? std::optional<IdToken>(IdToken{std::move(**id), {}, {}}) : std::nullopt,
        std::chrono::seconds(*expires)};
}

bool grants_calendar(std::string_view scope) {
    while (true) {
        const std::size_t space = scope.find(' ');
        if (scope.substr(0, space) == kCalendarScope) return true;
        if (space == std::string_view::npos) return false;
        scope.remove_prefix(space + 1);
    }
}

}  // namespace

std::string form_body(const Form& form) {
    std::string out;
    for (const auto& [key, value] : form) {
        if (!out.empty()) out += '&';
        out += url::form_encode(key);
        out += '=';
        out += url::form_encode(value);
    }
    return out;
}

std::string code_challenge(std::string_view verifier) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 over memory cannot fail short of allocation failure, which OpenSSL reports here.
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != 32) {
        throw std::bad_alloc();
    }
    return base64::encode_url(std::span<const std::uint8_t>(digest.data(), length));
}

std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
    if (out.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(RandomError{"request too large"});
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        const unsigned long code = ERR_get_error();
        char text[256] = "the random source failed";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        return std::unexpected(RandomError{text});
    }
    return {};
}

std::string google_error::Status::display() const {
    std::string text = "Google returned " + std::to_string(code);
    const std::string_view reason = http::reason_phrase(code);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

bool GoogleError::is_revocation() const {
    const auto* token = std::get_if<google_error::Token>(&kind);
    if (token == nullptr) return false;
    if (token->error.is<token_error::CalendarNotGranted>()) return true;
    const auto* refused = std::get_if<token_error::Refused>(&token->error.kind);
    return refused != nullptr && refused->error == "invalid_grant";
}

std::optional<IdToken> IdToken::parse(std::string_view raw) {
    const std::size_t first = raw.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = raw.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (raw.find('.', second + 1) != std::string_view::npos) return std::nullopt;

    auto payload = base64::decode_url(raw.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto claims = json::parse(text, "ID token claims");
    if (!claims) return std::nullopt;
    auto object = json::Object::of(*claims, "ID token claims");
    if (!object) return std::nullopt;
    auto hd = object->optional<std::string>("hd");
    auto exp = object->required<std::int64_t>("exp");
    if (!hd || !exp) return std::nullopt;

    // The expiry must be representable as nanoseconds since the epoch.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (*exp > kLimit || *exp < -kLimit) return std::nullopt;
    return IdToken{std::string(raw), std::move(*hd), Instant{std::chrono::seconds(*exp)}};
}

std::expected<Tokens, TokenError> parse_token_response(std::string_view body) {
    auto value = json::parse(body, "token response");
    if (!value) return invalid(value.error().message);

    // The error shape comes first: a string "error" makes it an error answer whatever else
    // the object carries.
    if (value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string()) {
            return std::unexpected(token_error::Refused{error->get<std::string>()});
        }
    }

    auto tokens = tokens_shape(*value);
    if (!tokens) return invalid(std::string(kNoShapeMessage));

    // Checked before the ID token, so an answer that fails both reports the scope.
    const auto scope = value->find("scope");
    if (scope != value->end() && scope->is_string() &&
        !grants_calendar(scope->get_ref<const std::string&>())) {
        return std::unexpected(token_error::CalendarNotGranted{});
    }
    if (tokens->id_token) {
        auto id = IdToken::parse(tokens->id_token->raw);
        if (!id) return std::unexpected(token_error::InvalidIdToken{});
        tokens->id_token = std::move(*id);
    }
    return std::move(*tokens);
}

PendingAuthorization::PendingAuthorization(std::string client_id, std::uint16_t port,
                                           const std::array<std::uint8_t, 32>& verifier_bytes,
                                           const std::array<std::uint8_t, 16>& state_bytes)
    : client_id_(std::move(client_id)),
      redirect_uri_("http://127.0.0.1:" + std::to_string(port)),
      verifier_(base64::encode_url(verifier_bytes)),
      state_(base64::encode_url(state_bytes)) {}

std::string PendingAuthorization::authorization_url(std::string_view endpoint) const {
    const Form query{
        {"client_id", client_id_},
        {"redirect_uri", redirect_uri_},
        {"response_type", "code"},
        {"scope", "openid email " + std::string(kCalendarScope)},
        {"code_challenge", code_challenge(verifier_)},
        {"code_challenge_method", "S256"},
        {"state", state_},
        {"access_type", "offline"},
        {"prompt", "consent"},
    };
    return std::string(endpoint) + "?" + form_body(query);
}

Form PendingAuthorization::token_request(const OAuthClient& client, std::string_view code) const {
    return Form{
        {"grant_type", "authorization_code"}, {"code", std::string(code)},
        {"code_verifier", verifier_},         {"redirect_uri", redirect_uri_},
        {"client_id", client.client_id},      {"client_secret", client.client_secret},
    };
}

std::expected<std::string, RedirectError> PendingAuthorization::receive(
    std::string_view target) const {
    auto url = resolve(redirect_uri_, target);
    if (!url || url->pathname() != "/") return std::unexpected(redirect_error::NotRedirect{});

    const std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    const auto state = query_param(query, "state");
    if (!state || *state != state_) return std::unexpected(redirect_error::StateMismatch{});
    if (auto error = query_param(query, "error")) {
        return std::unexpected(redirect_error::Refused{std::move(*error)});
    }
    auto code = query_param(query, "code");
    if (!code || code->empty()) return std::unexpected(redirect_error::NoCode{});
    return std::move(*code);
}

Form refresh_request(const OAuthClient& client, std::string_view refresh_token) {
    return Form{
        {"grant_type", "refresh_token"},
        {"refresh_token", std::string(refresh_token)},
        {"client_id", client.client_id},
        {"client_secret", client.client_secret},
    };
}

}  // namespace qov::google
