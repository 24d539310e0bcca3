// Helper of media_serve.sh.
//   media_serve serve <work>   catalogues <work>/Videos/qovmark/bench.mp4, serves it through the
//                              media listener, prints its address, and runs until stdin closes
//   media_serve fetch <url> <clients> <range bytes>
//                              reads the whole file behind the address in ranges, each client
//                              on a keep-alive connection of its own; prints bytes and seconds
//   media_serve slow <url> <hostile> <requests>
//                              holds <hostile> connections that send a byte of a head now and
//                              then, opened again as soon as the server cuts one, and meanwhile
//                              asks for <requests> small ranges one after another, each on a
//                              connection of its own; prints how many were served and their
//                              latency
//   media_serve port           prints a free port on 127.0.0.1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/media_listener.h"
#include "base/fd.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Catalogues the file by saving one meeting session whose saved state points at bench.mp4, then
// serves the first catalogued recording. The store and the listener are locals, so both stay open
// while the function blocks on stdin and close when it returns.
int serve(const fs::path& work) {
    const qov::Paths paths{work / "data" / "qovmark.sqlite", work / "Videos" / "qovmark",
                           work / "data" / "audio"};
    // Only the database's folder is created here; bench.mp4 is looked for in the recordings folder
    // of the same Paths.
    fs::create_directories(paths.database.parent_path());
    const fs::path file = paths.recordings_dir / "bench.mp4";
    auto store = qov::Store::open(paths.database);
    if (!store) return std::cerr << store.error().display() << "\n", 1;
    // A fixed start, with the session saved an hour after it, gives the same times on every run.
    const auto start = qov::Instant{} + std::chrono::hours(480'000);
    qov::Unscheduled call{"Bench", start, qov::meeting::Platform::Zoom};
    if (auto saved =
            store->save_session_at(qov::SessionOrigin{call}, qov::session_state::Saved{file},
                                   start + std::chrono::hours(1));
        !saved) {
        return std::cerr << saved.error().display() << "\n", 1;
    }
    auto recordings = store->recordings();
    // A failed query and an empty catalogue both end the helper with status 1 before anything is
    // served.
    if (!recordings || recordings->empty()) return std::cerr << "nothing catalogued\n", 1;
    const qov::RecordingId id = recordings->front().id;
    qov::meeting_page::MediaFolders folders{paths};
    auto listener = qov::meeting_page::MediaListener::start(folders);
    if (!listener) return std::cerr << listener.error().display() << "\n", 1;
    // std::endl flushes the address at once, so a script reading the pipe gets it while this
    // process keeps running.
    std::cout << qov::meeting_page::address((*listener)->address_origin(), id, false) << std::endl;
    std::string line;
    // Each line read is discarded; the loop ends only at end of input or a read error, which is
    // how the caller stops the server.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

struct Url {
    std::string host;  // "127.0.0.1:<port>"
    std::uint16_t port = 0;
    std::string path;
};

Url parse_url(const std::string& url) {
    const auto rest = url.substr(url.find("://") + 3);
    const auto slash = rest.find('/');
    Url out{rest.substr(0, slash), 0, rest.substr(slash)};
    out.port = static_cast<std::uint16_t>(std::stoi(out.host.substr(out.host.find(':') + 1)));
    return out;
}

// Always connects to the loopback address whatever host the URL named; a failure throws, and the
// Fd closes the socket.
qov::Fd connect_to(std::uint16_t port) {
    qov::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

// One ranged GET on a kept connection: the body's length and the total size, bytes discarded.
std::pair<std::uint64_t, std::uint64_t> get_range(const qov::Fd& fd, const Url& url,
                                                  std::uint64_t first, std::uint64_t last,
                                                  std::vector<char>& buffer) {
    // No Connection header is sent, so HTTP/1.1 keeps the connection open and the same client
    // reuses it for its next range.
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                                "\r\nRange: bytes=" + std::to_string(first) + "-" +
                                std::to_string(last) + "\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send");
    std::string head;
    std::size_t body_start = 0;
    std::size_t got_total = 0;
    // Reads until the blank line that ends the head; whatever body bytes arrived in the same reads
    // stay in head and are counted below.
    while (true) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) throw std::runtime_error("closed before the head");
        head.append(buffer.data(), static_cast<std::size_t>(got));
        got_total += static_cast<std::size_t>(got);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            body_start = end + 4;
            break;
        }
    }
    const auto length_at = head.find("Content-Length: ");
    const auto range_at = head.find("Content-Range: bytes ");
    if (length_at == std::string::npos || range_at == std::string::npos)
        throw std::runtime_error("no length or range in the answer");
    // stoull stops at the first non-digit, so it reads just the number; the total size is the part
    // after '/', as in "bytes 0-0/5000" giving 5000.
    const std::uint64_t length = std::stoull(head.substr(length_at + 16));
    const std::uint64_t size = std::stoull(head.substr(head.find('/', range_at) + 1));
    // Example: Content-Length 1048576 with 2000 bytes received and the head ending at 300 means
    // 1700 body bytes are already in, leaving 1046876.
    std::uint64_t left = length - (got_total - body_start);
    while (left > 0) {
        const ssize_t got =
            ::recv(fd.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
        if (got <= 0) throw std::runtime_error("closed in the body");
        left -= static_cast<std::uint64_t>(got);
    }
    return {length, size};
}

// A one-byte probe learns the total size, then each client thread takes range indexes from a
// shared counter until none remain.
int fetch(const std::string& address, int clients, std::uint64_t range) {
    const Url url = parse_url(address);
    std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    {
        auto fd = connect_to(url.port);
        size = get_range(fd, url, 0, 0, buffer).second;
    }
    // Ceiling division, so a partial last range is still fetched: size 10 and range 4 give 3
    // ranges.
    const std::uint64_t ranges = (size + range - 1) / range;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            try {
                std::vector<char> own(1 << 20);
                auto fd = connect_to(url.port);
                // The atomic post-increment hands each index to exactly one thread; a thread stops
                // once its index reaches ranges.
                for (std::uint64_t i = next++; i < ranges; i = next++) {
                    const std::uint64_t first = i * range;
                    // last is inclusive and clipped to the file: size 10, range 4 and i = 2 give
                    // bytes 8 to 9.
                    const std::uint64_t last = std::min(size, first + range) - 1;
                    bytes += get_range(fd, url, first, last, own).first;
                }
            } catch (const std::exception& e) {
                std::cerr << "client: " << e.what() << "\n";
                failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Success needs the summed body lengths to match the probed size exactly as well as no client
    // having failed.
    if (failed || bytes != size) return std::cerr << "incomplete read\n", 1;
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(bytes.load()), seconds);
    return 0;
}

// One small ranged request on a connection of its own, given up after five seconds: its status
// (0 when none came) and how long it took.
std::pair<int, double> timed_request(const Url& url) {
    // The measured time includes connecting as well as the answer.
    const auto begin = std::chrono::steady_clock::now();
    auto fd = connect_to(url.port);
    timeval limit{5, 0};
    // With a five-second receive timeout, a recv that waits that long fails and ends the loop, so
    // a request with no answer yields status 0.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                                "\r\nRange: bytes=0-1023\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {0, 0};
    std::string answer;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // In "HTTP/1.1 206 Partial Content" the three status digits start at offset 9; a shorter
    // answer counts as no status.
    const int status = answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
    return {status, seconds};
}

int slow(const std::string& address, int hostile, int requests) {
    const Url url = parse_url(address);
    std::vector<qov::Fd> held;
    for (int i = 0; i < hostile; ++i) {
        // Each held connection sends a single byte of a request head and then goes quiet.
        held.push_back(connect_to(url.port));
        (void)::send(held.back().get(), "G", 1, MSG_NOSIGNAL);
    }
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    // As a hostile client would: a cut connection is opened again at once, and every one sends
    // one more byte of its head every 20 seconds.
    std::thread attacker([&] {
        auto next_byte = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // held never changes size, since cut connections are replaced in place, so fds is sized
        // once.
        std::vector<pollfd> fds(held.size());
        while (!done) {
            for (std::size_t i = 0; i < held.size(); ++i) fds[i] = {held[i].get(), POLLIN, 0};
            (void)::poll(fds.data(), fds.size(), 50);
            for (std::size_t i = 0; i < held.size(); ++i) {
                // Any event, whether data, end of stream or error, is taken as the server cutting
                // that connection; assigning the new Fd closes the old socket.
                if (fds[i].revents == 0) continue;
                held[i] = connect_to(url.port);
                (void)::send(held[i].get(), "G", 1, MSG_NOSIGNAL);
                ++reopened;
            }
            if (std::chrono::steady_clock::now() >= next_byte) {
                for (const auto& fd : held) (void)::send(fd.get(), "E", 1, MSG_NOSIGNAL);
                // Advancing from the previous deadline rather than from now keeps the bytes on a
                // fixed 20-second schedule.
                next_byte += std::chrono::seconds(20);
            }
        }
    });
    std::vector<double> served;
    int refused = 0;
    int unanswered = 0;
    // The measured requests run one at a time on this thread while the other thread keeps the held
    // connections busy.
    for (int i = 0; i < requests; ++i) {
        const auto [status, seconds] = timed_request(url);
        // Only 206 counts as served; 0 means no answer within the limit or a failed send, and any
        // other status counts as refused.
        if (status == 206) {
            served.push_back(seconds * 1000);
        } else if (status == 0) {
            ++unanswered;
        } else {
            ++refused;
        }
    }
    done = true;
    attacker.join();
    std::sort(served.begin(), served.end());
    // Picks a rank from the sorted latencies: 200 samples and share 0.99 give index 198, clamped
    // to the last entry.
    const auto at = [&](double share) {
        return served.empty() ? 0.0
                              : served[std::min(served.size() - 1,
                                                static_cast<std::size_t>(share * served.size()))];
    };
    std::printf(
        "hostile connections %d (reopened %d), requests %d: served %zu, refused %d, "
        "unanswered %d; latency ms median %.2f, p99 %.2f, max %.2f\n",
        hostile, reopened.load(), requests, served.size(), refused, unanswered, at(0.5), at(0.99),
        served.empty() ? 0.0 : served.back());
    return 0;
}

// sin_port is left at zero, so bind lets the kernel choose a free port; getsockname reads it back,
// and the socket closes on return.
int free_port() {
    qov::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("%d\n", ntohs(address.sin_port));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // stoi and stoull throw on non-numeric arguments, and nothing catches that here.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
    if (args.size() == 4 && args[0] == "fetch")
        return fetch(args[1], std::stoi(args[2]), std::stoull(args[3]));
    if (args.size() == 4 && args[0] == "slow")
        return slow(args[1], std::stoi(args[2]), std::stoi(args[3]));
    if (args.size() == 1 && args[0] == "port") return free_port();
    std::cerr << "usage: media_serve serve <work> | fetch <url> <clients> <range> | "
                 "slow <url> <hostile> <requests> | port\n";
    return 2;
}
