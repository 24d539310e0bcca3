#include "net/http.h"

// The calls go through the table below, not libcurl's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/shared_library.h"

namespace qov::http {
namespace {

#define QOV_CURL_FUNCTIONS(X) \
    X(curl_easy_cleanup)      \
    X(curl_easy_getinfo)      \
    X(curl_easy_init)         \
    X(curl_easy_perform)      \
    X(curl_easy_setopt)       \
    X(curl_easy_strerror)     \
    X(curl_global_init)       \
    X(curl_slist_append)      \
    X(curl_slist_free_all)

// libcurl's functions, resolved when the first request is sent: the program starts without
// mapping libcurl and the TLS, HTTP/2 and directory libraries it pulls in.
struct Curl {
    QOV_CURL_FUNCTIONS(QOV_FUNCTION_MEMBER)
};

std::expected<Curl, std::string> open_curl() {
    const char* paths[] = {QOV_CURL_LIBRARY};
    auto library = SharedLibraries::open(paths);
    if (!library) return std::unexpected("cannot load libcurl: " + library.error().text);
    Curl curl;
    if (const char* missing = QOV_RESOLVE_FUNCTIONS(QOV_CURL_FUNCTIONS, *library, curl))
        return std::unexpected(std::string("libcurl has no function ") + missing);
    // Once, before any transfer: curl_global_init is not thread-safe.
    if (curl.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return std::unexpected(std::string("libcurl could not start"));
    return curl;
}

// Loads libcurl on the first call; every later call gets the same answer.
std::expected<const Curl*, std::string> curl_library() {
    static const std::expected<Curl, std::string> loaded = open_curl();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

// Only for objects that libcurl made, so after a load that succeeded.
const Curl& curl_api() {
    return **curl_library();
}

// Why a callback cut the answer short; libcurl itself only reports a write error.
enum class Cut { None, OverCap, NoMemory };

struct Exchange {
    Response response;
    const StreamedBody* stream = nullptr;
    std::uint64_t streamed = 0;
    std::optional<std::string> read_error;
    std::size_t max_body = kDefaultMaxBody;
    Cut cut = Cut::None;
};

// Returning anything but the byte count makes libcurl abort the transfer. These run inside
// libcurl's C frames, so nothing may be thrown out of them.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Counted after decoding: curl inflates a compressed answer piece by piece before each call.
    if (n > exchange->max_body - exchange->response.body.size()) {
        exchange->cut = Cut::OverCap;
        return 0;
    }
    try {
        exchange->response.body.append(data, n);
    } catch (...) {
        exchange->cut = Cut::NoMemory;
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // Each response (an interim 100, a redirect not followed) starts a new header block.
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    try {
        // Space and tab around a name or value, and the line's own CR LF.
        constexpr std::string_view kBlank = " \t\r\n";
        exchange->response.headers.emplace_back(
            ascii::lower(ascii::trim(line.substr(0, colon), kBlank)),
            std::string(ascii::trim(line.substr(colon + 1), kBlank)));
    } catch (...) {
        exchange->cut = Cut::NoMemory;
        return 0;
    }
    return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t room = size * count;
    const std::uint64_t left = exchange->stream->length - exchange->streamed;
    if (left < room) room = static_cast<std::size_t>(left);
    if (room == 0) return 0;
    auto got = exchange->stream->read(std::span<char>(buffer, room));
    if (!got) {
        exchange->read_error = got.error();
        return CURL_READFUNC_ABORT;
    }
    if (*got > room) {
        exchange->read_error = "the body reader overran its buffer";
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        exchange->read_error = "the body ended before its announced length";
        return CURL_READFUNC_ABORT;
    }
    exchange->streamed += *got;
    return *got;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_api().curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_api().curl_slist_free_all(list); }
};

long as_ms(std::chrono::milliseconds d) {
    return static_cast<long>(d.count());
}

}  // namespace

Header bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

Client::Client(Options options) : options_(options) {}

std::expected<Response, HttpError> Client::send(const Request& request) const {
    auto library = curl_library();
    if (!library) return std::unexpected(HttpError{library.error(), false});
    const Curl& api = **library;
    std::unique_ptr<CURL, CurlDeleter> curl(api.curl_easy_init());
    if (!curl) return std::unexpected(HttpError{"the HTTP client could not be created", false});
    CURL* c = curl.get();

    Exchange exchange;
    exchange.max_body = request.max_body.value_or(options_.max_body);
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = api.curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would let its value add headers of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            return std::unexpected(HttpError{"a request header holds a line break", false});
        add_header(name + ": " + value);
    }

    const bool has_body = request.body.has_value() || request.stream.has_value();
    api.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    api.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, as_ms(options_.connect_timeout));
    api.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, as_ms(options_.total_timeout));
    if (options_.stall_timeout) {
        // Less than a byte a second over the whole span counts as stalled.
        api.curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        api.curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(options_.stall_timeout->count()));
    }
    api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    api.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    api.curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (has_body) {
        api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        api.curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // A redirect keeps the scheme: what was asked over TLS never goes on in plain text.
        const std::string scheme =
            ascii::lower(std::string_view(request.url).substr(0, request.url.find(':')));
        api.curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "http" ? "http" : "https");
    }

    if (request.body) {
        api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->size()));
        api.curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.stream) {
        exchange.stream = &*request.stream;
        api.curl_easy_setopt(c, CURLOPT_POST, 1L);
        api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.stream->length));
        api.curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        api.curl_easy_setopt(c, CURLOPT_READDATA, &exchange);
        // Without this curl waits a second for a "100 Continue" before a large body.
        add_header("Expect:");
    }
    if (request.method != (has_body ? "POST" : "GET"))
        api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (headers) api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = api.curl_easy_perform(c);
    if (code != CURLE_OK) {
        HttpError error;
        error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        error.answer_too_long = exchange.cut == Cut::OverCap;
        if (exchange.read_error) {
            error.text = "the request body could not be read: " + *exchange.read_error;
        } else if (exchange.cut == Cut::OverCap) {
            error.text = "the answer is larger than the " + std::to_string(exchange.max_body) +
                         " bytes this request accepts";
        } else if (exchange.cut == Cut::NoMemory) {
            error.text = "there is no memory left for the answer";
        } else if (error_buffer[0] != '\0') {
            error.text = error_buffer;
        } else {
            error.text = api.curl_easy_strerror(code);
        }
        return std::unexpected(std::move(error));
    }
    long status = 0;
    api.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<std::uint16_t>(status);
    return std::move(exchange.response);
}

std::expected<Response, HttpError> Client::get(std::string url, std::vector<Header> headers) const {
    Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request);
}

std::expected<Response, HttpError> Client::get_bearer(std::string url, std::string_view token,
                                                      std::optional<std::size_t> max_body) const {
    Request request;
    request.url = std::move(url);
    request.headers = {bearer(token)};
    request.max_body = max_body;
    return send(request);
}

std::expected<Response, HttpError> Client::post_form(std::string url, std::string body,
                                                     std::optional<std::size_t> max_body) const {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    request.max_body = max_body;
    return send(request);
}

}  // namespace qov::http
