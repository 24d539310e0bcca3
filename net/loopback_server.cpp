#include "net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "net/reason_phrase.h"

namespace qov::loopback {
namespace {

// Large enough to keep the socket busy, small enough that no request holds much.
constexpr std::size_t kFileBlock = 1 << 20;
constexpr std::size_t kCopyBlock = 256 * 1024;

std::string io_text(int error) {
    return std::generic_category().message(error);
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
        return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

bool is_visible(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7F;
    });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // Zero would mean no time-out at all.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes, int flags = 0) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;  // gone, or stopped reading for longer than the send time-out
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

enum class Sent { Done, ClientGone, FileFailed };

// For files that sendfile cannot read from.
Sent copy_file(int socket, FileSlice& slice, off_t offset, std::uint64_t left) {
    std::vector<char> block(std::min<std::uint64_t>(left, kCopyBlock));
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const ssize_t got = ::pread(slice.file.get(), block.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (slice.failed)
                slice.failed(got == 0 ? "the file ended before its answer" : io_text(errno));
            return Sent::FileFailed;
        }
        if (!send_all(socket, std::string_view(block.data(), static_cast<std::size_t>(got))))
            return Sent::ClientGone;
        offset += got;
        left -= static_cast<std::uint64_t>(got);
    }
    return Sent::Done;
}

Sent send_file(int socket, FileSlice& slice) {
    auto offset = static_cast<off_t>(slice.offset);
    std::uint64_t left = slice.length;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileBlock));
        const ssize_t sent = ::sendfile(socket, slice.file.get(), &offset, want);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EINVAL || error == ENOSYS) return copy_file(socket, slice, offset, left);
            if (error == EPIPE || error == ECONNRESET || error == EAGAIN || error == ENOTCONN)
                return Sent::ClientGone;
            if (slice.failed) slice.failed(io_text(error));
            return Sent::FileFailed;
        }
        if (sent == 0) {
            if (slice.failed) slice.failed("the file ended before its answer");
            return Sent::FileFailed;
        }
        left -= static_cast<std::uint64_t>(sent);
    }
    return Sent::Done;
}

// Whether the handler's answer ends its connection.
bool closes(const Response& response) {
    return std::any_of(response.headers.begin(), response.headers.end(), [](const Header& h) {
        return ascii::lower(h.first) == "connection" &&
               ascii::lower(h.second).find("close") != std::string::npos;
    });
}

// Why the answer did not go out whole, or none; the connection cannot go on after a failure.
std::optional<std::string> respond(int fd, Response& response, bool head_only, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += http::reason_phrase(response.status);
    head += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        has_length = has_length || ascii::lower(name) == "content-length";
        head += name + ": " + value + "\r\n";
    }
    const std::uint64_t length = response.file ? response.file->length : response.body.size();
    if (!has_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep_alive && !closes(response)) head += "Connection: close\r\n";
    head += "\r\n";
    const bool whole = !response.file || head_only || length == 0;
    if (whole && !head_only && length != 0) head += response.body;
    if (!send_all(fd, head, whole ? 0 : MSG_MORE)) return io_text(errno);
    if (whole) return std::nullopt;
    switch (send_file(fd, *response.file)) {
        case Sent::Done:
            return std::nullopt;
        case Sent::ClientGone:
            return io_text(errno);
        case Sent::FileFailed:
            break;
    }
    return "the file could not be read";
}

// Appends what the client sends next, up to `most` bytes, waiting no later than the deadline;
// false when the client has closed or cut the connection, or the deadline has passed.
bool receive_before(int fd, std::string& buffer, std::size_t most,
                    std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1,
                                 static_cast<int>(std::min<std::int64_t>(
                                     left.count(), std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, std::min(most, sizeof chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // gone, or cut
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

// Waits for the client's next bytes, no later than the deadline, and looks at up to `size` of
// them without taking them off the socket: how many, or 0 when the client has closed or cut the
// connection or the deadline has passed.
std::size_t peek_before(int fd, char* chunk, std::size_t size,
                        std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1,
                                 static_cast<int>(std::min<std::int64_t>(
                                     left.count(), std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        const ssize_t seen = ::recv(fd, chunk, size, MSG_PEEK);
        if (seen < 0 && errno == EINTR) continue;
        return seen > 0 ? static_cast<std::size_t>(seen) : 0;
    }
}

enum class Head { Ok, Closed, TooLarge };

// Takes one request head ("...\r\n\r\n") off the front of what the client sent, all of it
// before the deadline: a time-out per read would let a byte every little while hold on for ever.
// `arrived` is told of bytes before they are taken off the socket, with whether they complete the
// head; false ends the read (the connection was cut meanwhile).
Head read_head(int fd, std::string& buffer, std::size_t max, std::string& head,
               std::chrono::steady_clock::time_point deadline,
               const std::function<bool(bool complete)>& arrived) {
    std::size_t searched = 0;
    while (true) {
        const auto end = buffer.find("\r\n\r\n", searched);
        if (end != std::string::npos) {
            if (end + 4 > max) return Head::TooLarge;
            head = buffer.substr(0, end + 2);
            buffer.erase(0, end + 4);
            return Head::Ok;
        }
        if (buffer.size() > max) return Head::TooLarge;
        searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
        char chunk[4096];
        const std::size_t seen = peek_before(fd, chunk, sizeof chunk, deadline);
        if (seen == 0) return Head::Closed;
        std::string tail = buffer.substr(buffer.size() < 3 ? 0 : buffer.size() - 3);
        tail.append(chunk, seen);
        if (!arrived(tail.find("\r\n\r\n") != std::string::npos)) return Head::Closed;
        const ssize_t got = ::recv(fd, chunk, seen, 0);
        if (got <= 0) return Head::Closed;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

// The bytes before the first line feed, read in pieces of at most 1,024 bytes until one comes or
// more than `max` are held; none when the client stops first, the deadline passes or the
// connection is cut. As for a head, `arrived` is told of bytes before they are taken, with
// whether they end the line.
std::optional<std::string> read_line(int fd, std::size_t max,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool(bool complete)>& arrived) {
    std::string buffer;
    while (buffer.find('\n') == std::string::npos && buffer.size() <= max) {
        char chunk[1024];
        const std::size_t seen = peek_before(fd, chunk, sizeof chunk, deadline);
        if (seen == 0) return std::nullopt;
        if (!arrived(std::string_view(chunk, seen).find('\n') != std::string_view::npos))
            return std::nullopt;
        const ssize_t got = ::recv(fd, chunk, seen, 0);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const auto end = buffer.find('\n');
    if (end == std::string::npos || end > max) return std::nullopt;
    buffer.resize(end);
    return buffer;
}

// After the answer: the client's further bytes are read and dropped until it closes, so that
// closing with them unread does not reset the connection before the answer has been read.
void drain(int fd, std::chrono::steady_clock::time_point deadline) {
    ::shutdown(fd, SHUT_WR);
    std::string dropped;
    while (receive_before(fd, dropped, 1024, deadline)) dropped.clear();
}

bool wants_close(const Request& request, std::string_view version_line) {
    if (version_line.ends_with("HTTP/1.0")) return true;
    if (auto connection = request.header("connection");
        connection && ascii::lower(*connection).find("close") != std::string::npos) {
        return true;
    }
    // A body is never read: the connection ends after the answer instead.
    if (request.header("transfer-encoding")) return true;
    auto length = request.header("content-length");
    return length && *length != "0";
}

Response plain(std::uint16_t status) {
    Response response;
    response.status = status;
    return response;
}

}  // namespace

std::optional<Request> parse_request_line(std::string_view line) {
    if (!utf8::valid(line)) return std::nullopt;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    std::string_view words[2];
    for (auto& word : words) {
        const auto start = line.find_first_not_of(kSpace);
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        word = line.substr(0, line.find_first_of(kSpace));
        line.remove_prefix(word.size());
    }
    Request request;
    request.method = std::string(words[0]);
    request.target = std::string(words[1]);
    return request;
}

std::optional<Request> parse_request_head(std::string_view head) {
    if (!head.ends_with("\r\n")) return std::nullopt;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);

    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    Request request;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    const std::string_view version = line.substr(second + 1);
    if (!is_token(request.method) || !request.target.starts_with('/') ||
        !is_visible(request.target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return std::nullopt;
    }
    bool has_host = false;
    while (!head.empty()) {
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = ascii::trim(line.substr(colon + 1), " \t");
        // A folded line starts with white space, which is no token either.
        if (!is_token(name) || has_control(value)) return std::nullopt;
        // Two would leave open which one a check read and which one a proxy believed.
        if (ascii::lower(name) == "host") {
            if (has_host) return std::nullopt;
            has_host = true;
        }
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    return request;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    const std::string wanted = ascii::lower(name);
    for (const auto& [key, value] : headers) {
        if (ascii::lower(key) == wanted) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view Request::path() const {
    std::string_view path = target;
    return path.substr(0, path.find_first_of("?#"));
}

struct Server::Shared : std::enable_shared_from_this<Shared> {
    Handler handler;
    Options options;
    std::string authority;
    Fd listener;
    Fd wake;
    std::thread acceptor;

    enum class State { Waiting, Busy, Cut };
    struct Connection {
        State state = State::Waiting;
        std::uint64_t since = 0;  // when it began to wait, in order of events
        std::chrono::steady_clock::time_point waiting_from = std::chrono::steady_clock::now();
        bool partial = false;  // part of a head has been read
    };

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<int, Connection> open;  // the sockets being served, until their threads end
    std::uint64_t events = 0;
    bool stopping = false;

    void serve(Fd connection);
    void serve_line(int fd);
    void accept_loop();
    void set_state(int fd, State state);
    // With the mutex held.
    std::size_t count(State state) const;
    bool cut_oldest_waiting();
    // Told by a connection's thread of bytes of a head before it takes them; false once cut.
    bool arrived(int fd, bool complete);
};

void Server::Shared::set_state(int fd, State state) {
    std::lock_guard lock(mutex);
    auto found = open.find(fd);
    if (found == open.end() || found->second.state == State::Cut) return;
    found->second = {state, ++events, std::chrono::steady_clock::now(), false};
}

std::size_t Server::Shared::count(State state) const {
    return static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(),
                      [state](const auto& entry) { return entry.second.state == state; }));
}

bool Server::Shared::arrived(int fd, bool complete) {
    std::lock_guard lock(mutex);
    auto found = open.find(fd);
    if (found == open.end() || found->second.state == State::Cut) return false;
    // Marked before the bytes leave the socket, so that a newcomer never finds a request taken
    // but its connection still looking idle.
    if (complete) {
        found->second = {State::Busy, ++events, std::chrono::steady_clock::now(), false};
    } else {
        found->second.partial = true;
    }
    return true;
}

bool Server::Shared::cut_oldest_waiting() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::map<int, Connection>::iterator> waiting;
    for (auto it = open.begin(); it != open.end(); ++it)
        if (it->second.state == State::Waiting) waiting.push_back(it);
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a->second.since < b->second.since; });
    for (const auto& it : waiting) {
        // A request on its way keeps its place however long it has waited: bytes that its
        // thread has not taken yet, or a connection that has sent nothing only for a moment (a
        // client sends its request right after connecting, or after its last answer). What
        // makes room is one silent for longer, or one stalled partway through a head.
        char byte;
        if (::recv(it->first, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
        if (!it->second.partial && now - it->second.waiting_from < options.quiet_before_cut)
            continue;
        // Its thread, waiting for the head, wakes to an ended stream and leaves; the descriptor
        // stays open until that thread has taken it out of the table.
        ::shutdown(it->first, SHUT_RDWR);
        it->second.state = State::Cut;
        return true;
    }
    return false;
}

void Server::Shared::serve(Fd connection) {
    // A peer that is gone makes sendfile raise SIGPIPE; blocked here, it stays pending on this
    // thread and goes with it, and the call fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int fd = connection.get();
    // Each answer ends in a short segment that Nagle would hold back until the client's delayed
    // acknowledgement; the head is held with MSG_MORE instead, so nothing is sent half-full.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    set_timeout(fd, SO_SNDTIMEO, options.send_timeout);
    std::string buffer;
    std::string head;
    while (!options.request_line_only) {
        const Head got = read_head(fd, buffer, options.max_head_bytes, head,
                                   std::chrono::steady_clock::now() + options.head_timeout,
                                   [this, fd](bool complete) { return arrived(fd, complete); });
        if (got == Head::Ok) set_state(fd, State::Busy);
        if (got == Head::TooLarge) {
            Response response = plain(431);
            respond(fd, response, false, false);
        }
        if (got != Head::Ok) break;
        auto request = parse_request_head(head);
        if (!request) {
            Response response = plain(400);
            respond(fd, response, false, false);
            break;
        }
        request->authority = authority;
        Response response;
        try {
            response = handler(*request);
        } catch (...) {
            response = plain(500);
        }
        if (response.unanswered) break;
        const bool keep_alive =
            !wants_close(*request, head.substr(0, head.find("\r\n"))) && !closes(response);
        const auto error = respond(fd, response, request->method == "HEAD", keep_alive);
        if (response.sent) {
            try {
                response.sent(error);
            } catch (...) {
                // The answer is out; what the handler makes of it is its own business.
            }
        }
        if (error || !keep_alive) break;
        // A pipelined request already read stays busy: it is no newcomer's to take.
        if (buffer.find("\r\n\r\n") == std::string::npos) set_state(fd, State::Waiting);
    }
    if (options.request_line_only) serve_line(fd);
    {
        std::lock_guard lock(mutex);
        open.erase(fd);
    }
    idle.notify_all();
}

void Server::Shared::serve_line(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + options.head_timeout;
    const auto line = read_line(fd, options.max_head_bytes, deadline,
                                [this, fd](bool complete) { return arrived(fd, complete); });
    if (!line) return;
    auto request = parse_request_line(*line);
    if (!request) return;
    set_state(fd, State::Busy);
    request->authority = authority;
    Response response;
    try {
        response = handler(*request);
    } catch (...) {
        return;
    }
    if (response.unanswered) return;
    const auto error = respond(fd, response, false, false);
    if (response.sent) {
        try {
            response.sent(error);
        } catch (...) {
            // The answer is out; what the handler makes of it is its own business.
        }
    }
    if (!error) drain(fd, std::chrono::steady_clock::now() + options.head_timeout);
}

void Server::Shared::accept_loop() {
    std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // Out of descriptors: wait a little rather than spin on the same refusal.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            // Only a complete head shows what a client wants, so those that have not sent one
            // make room for a newcomer rather than hold every place.
            if (count(State::Waiting) >= options.max_waiting) cut_oldest_waiting();
            if (open.size() - count(State::Cut) >= options.max_connections &&
                !cut_oldest_waiting()) {
                // A listener that serves one redirect has no answer for the others; closing is
                // all it may do.
                if (options.request_line_only) continue;
                static constexpr std::string_view kBusy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n";
                (void)::send(connection.get(), kBusy.data(), kBusy.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
                // A request left unread would turn the close into a reset, which can take the
                // answer with it before the client reads it.
                char unread[4096];
                for (int i = 0;
                     i < 16 && ::recv(connection.get(), unread, sizeof unread, MSG_DONTWAIT) > 0;
                     ++i) {
                }
                continue;
            }
            open.emplace(connection.get(), Connection{State::Waiting, ++events,
                                                      std::chrono::steady_clock::now(), false});
        }
        const int fd = connection.release();
        // The thread keeps the state alive past a stop() that no longer waits for it.
        if (!start_detached("qov-http-client",
                            [self = shared_from_this(), fd] { self->serve(Fd(fd)); })) {
            // No thread: this client is closed unanswered; the others go on.
            std::lock_guard lock(mutex);
            open.erase(fd);
            ::close(fd);
        }
    }
}

std::expected<std::unique_ptr<Server>, Message> Server::start(Handler handler, Options options) {
    auto shared = std::make_shared<Shared>();
    shared->handler = std::move(handler);
    shared->options = options;
    shared->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!shared->listener) return std::unexpected(Message{io_text(errno)});
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(shared->listener.get(), 128) < 0) {
        return std::unexpected(Message{io_text(errno)});
    }
    socklen_t length = sizeof address;
    if (::getsockname(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return std::unexpected(Message{io_text(errno)});
    const std::uint16_t port = ntohs(address.sin_port);
    shared->authority = "127.0.0.1:" + std::to_string(port);
    shared->wake = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!shared->wake) return std::unexpected(Message{io_text(errno)});
    // stop() joins it before the state can go.
    auto acceptor =
        start_thread("qov-http-accept", [state = shared.get()] { state->accept_loop(); });
    if (!acceptor) return std::unexpected(Message{acceptor.error().display()});
    shared->acceptor = std::move(*acceptor);
    return std::unique_ptr<Server>(new Server(std::move(shared), port));
}

Server::Server(std::shared_ptr<Shared> shared, std::uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

Server::~Server() {
    stop();
}

std::string Server::authority() const {
    return shared_->authority;
}

std::size_t Server::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open.size();
}

void Server::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake.get(), &one, sizeof one);
    if (shared_->acceptor.joinable()) shared_->acceptor.join();
    shared_->listener.reset();
    std::unique_lock lock(shared_->mutex);
    for (const auto& [fd, connection] : shared_->open) ::shutdown(fd, SHUT_RDWR);
    shared_->idle.wait(lock, [&] { return shared_->open.empty(); });
}

}  // namespace qov::loopback
