#pragma once
// The one loopback HTTP server: HTTP/1.1 on 127.0.0.1 at a port the system picks, each
// connection on a thread of its own with time-outs, so a slow or vanished client holds only its
// own thread. Any local process can connect, so connections still waiting for a request head are
// few and short-lived: the oldest that has stalled is cut to make room for a new one (a request
// that has come in, or may be on its way, is never cut for a newcomer, which is turned away
// instead), and a head has one deadline however slowly it trickles in. Files are sent in blocks
// straight from the file, never read whole into memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace qov::loopback {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method;
    std::string target;           // as sent
    std::vector<Header> headers;  // names as sent, in the order received
    std::string authority;        // the server's own "127.0.0.1:<port>", to check Host against

    // The first value of a header, its name compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The target without its query and fragment.
    std::string_view path() const;
};

// A request head as the client sent it, up to the line break before the blank line; none when
// it is not a well-formed HTTP/1.x head (the server answers 400).
std::optional<Request> parse_request_head(std::string_view head);

// A request line as the request_line_only option reads it: the first two words, split at runs
// of white space; none when it is not UTF-8 or has fewer words.
std::optional<Request> parse_request_line(std::string_view line);

// A part of an open file, sent after the head of the answer.
struct FileSlice {
    Fd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Told when the file cannot be read once the answer has begun; the connection is then
    // closed, which the client sees as a cut-off body.
    std::function<void(const std::string& error)> failed;
};

struct Response {
    std::uint16_t status = 200;
    std::vector<Header> headers;
    std::string body;               // sent when there is no file
    std::optional<FileSlice> file;  // sent in place of the body
    // "Content-Length" is added from what is sent unless a header gives it (as a HEAD answer
    // gives the length its GET would have). A "Connection: close" header ends the connection
    // after this answer.
    // Told on the connection's thread once the answer has gone out: none, or why it could not
    // be sent whole.
    std::function<void(const std::optional<std::string>& error)> sent;
    // The connection is closed without any answer.
    bool unanswered = false;
};

using Handler = std::function<Response(const Request&)>;

struct Options {
    // Further ones are answered 503 and closed (closed alone with request_line_only), unless one
    // still waiting for its head can be cut.
    std::size_t max_connections = 64;
    // Connections without a complete request head (new ones, and kept-alive ones between
    // requests); beyond this the one that has waited longest with nothing unread is cut.
    std::size_t max_waiting = 16;
    // How long one that has sent nothing is left alone: its request may be on its way.
    std::chrono::milliseconds quiet_before_cut{2'000};
    // For the whole head of each request, from the connection or the end of the previous answer.
    std::chrono::milliseconds head_timeout{10'000};
    std::chrono::milliseconds send_timeout{30'000};  // a client that stops reading
    std::size_t max_head_bytes = 16 * 1024;
    // For a browser's one redirect: the request is its first line alone (up to max_head_bytes
    // before the line feed, valid UTF-8), split at runs of white space into the method and the
    // target; the version and the headers are not read. A line that cannot be read so is closed
    // without an answer, as is a connection beyond the cap, and every answer ends the connection
    // once the client has stopped sending or the head time-out has passed. A line part-way in
    // counts as part of a head: its connection may be cut for a newcomer.
    bool request_line_only = false;
};

class Server {
  public:
    // Listens and starts the accepting thread; the handler runs on the connections' threads.
    static std::expected<std::unique_ptr<Server>, Message> start(Handler handler,
                                                                 Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>": the Host header of a request meant for this server.
    std::string authority() const;
    // Connections being served now.
    std::size_t connections() const;

    // Stops accepting, cuts the open connections and waits for their threads.
    void stop();

    struct Shared;

  private:
    Server(std::shared_ptr<Shared> shared, std::uint16_t port);
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_;
};

}  // namespace qov::loopback
