#pragma once
// The one HTTP client of the application, over libcurl: TLS with the system's certificate store,
// HTTP/2 where the server offers it, the proxy settings of the system, a connect time-out and a
// total time-out per client (the total one bounds the reading of the body too), and a cap on the
// decoded size of each answer's body, so that neither a huge answer nor a compressed one that
// inflates without end can exhaust memory. Requests that carry a body never follow redirects,
// so a body and its credentials go only where they were sent; others follow them only within
// their own scheme. Nothing here logs: URLs, headers
// and bodies may hold tokens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qov::http {

struct HttpError {
    std::string text;  // libcurl's own description, never a URL, header or body
    bool timed_out = false;
    bool answer_too_long = false;  // the answer passed the request's max_body
    std::string display() const { return text; }
    bool operator==(const HttpError&) const = default;
};

using Header = std::pair<std::string, std::string>;

// "Authorization: Bearer <token>".
Header bearer(std::string_view token);

// The cap on an answer's decoded body when neither the request nor the client says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{4} << 20;

// Fills the buffer with the next bytes of a streamed body: the count written (0 at the end), or
// an error text that aborts the request.
using BodyReader = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

struct StreamedBody {
    std::uint64_t length = 0;  // sent as Content-Length; the reader must give exactly this much
    BodyReader read;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;     // sent as it stands
    std::optional<StreamedBody> stream;  // used when there is no `body`
    // Bytes of decoded answer body accepted before the transfer is aborted; none takes the
    // client's.
    std::optional<std::size_t> max_body;
};

struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // names in lower case, in the order received
    std::string body;

    // The first value of a header, by its lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct Options {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds total_timeout{20000};
    std::size_t max_body = kDefaultMaxBody;  // for requests that set none
    // How long an answer may send nothing before it is abandoned as timed out; none leaves it
    // to the total time-out. Whole seconds.
    std::optional<std::chrono::seconds> stall_timeout = std::nullopt;
};

class Client {
  public:
    explicit Client(Options options = {});

    const Options& options() const { return options_; }

    // Blocks for at most the total time-out. Any status is an answer; only a request that got
    // none (connection, TLS, time-out, a failed body read, an answer over its cap) is an error.
    std::expected<Response, HttpError> send(const Request& request) const;

    std::expected<Response, HttpError> get(std::string url, std::vector<Header> headers = {}) const;
    // GET with "Authorization: Bearer <token>"; `max_body` as in `Request`.
    std::expected<Response, HttpError> get_bearer(
        std::string url, std::string_view token,
        std::optional<std::size_t> max_body = std::nullopt) const;
    // POST of an application/x-www-form-urlencoded body; `max_body` as in `Request`.
    std::expected<Response, HttpError> post_form(
        std::string url, std::string body,
        std::optional<std::size_t> max_body = std::nullopt) const;

  private:
    Options options_;
};

}  // namespace qov::http
