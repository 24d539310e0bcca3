#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "base/user_folders.h"

namespace qov::instance {

namespace {

constexpr std::string_view kTarget = "qovmark";
constexpr std::size_t kMaxHandover = 64 * 1024;
constexpr int kPeerWaitMs = 5000;

Message os_error(std::string what) {
    return Message{what + ": " + std::strerror(errno)};
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == geteuid();
}

std::expected<sockaddr_un, Message> address(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof addr.sun_path)
        return std::unexpected(Message{"the instance socket's path is too long"});
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Reads until the peer shuts its side or the limit; none on a time-out or a read error.
std::optional<std::string> read_all(int fd) {
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxHandover) {
        if (!wait_readable(fd, kPeerWaitMs)) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<Handover> read_handover(std::string_view text) {
    auto parsed = json::parse(text, "hand-over");
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Handover handover;
    auto args = parsed->find("args");
    auto folder = parsed->find("workingFolder");
    if (args == parsed->end() || !args->is_array() || folder == parsed->end() ||
        !folder->is_string())
        return std::nullopt;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        handover.args.push_back(arg.get<std::string>());
    }
    handover.working_folder = folder->get<std::string>();
    // Absent from the hand-over of a copy that predates it.
    if (auto token = parsed->find("activationToken"); token != parsed->end()) {
        if (!token->is_string()) return std::nullopt;
        handover.activation_token = token->get<std::string>();
    }
    return handover;
}

enum class Connect { HandedOver, NobodyListens };

std::expected<Connect, Message> hand_over(const sockaddr_un& addr, const Handover& mine) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error("cannot make the instance socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return Connect::NobodyListens;
        return std::unexpected(os_error("cannot reach the running copy"));
    }
    if (!same_user(fd.get()))
        return std::unexpected(Message{"the instance socket belongs to another user"});
    json::Value message = json::Value::object();
    message["args"] = mine.args;
    message["workingFolder"] = mine.working_folder;
    if (!mine.activation_token.empty()) message["activationToken"] = mine.activation_token;
    if (!private_files::write_all(fd.get(), json::write(message)) ||
        ::shutdown(fd.get(), SHUT_WR) != 0)
        return std::unexpected(os_error("cannot hand over to the running copy"));
    auto answer = read_all(fd.get());
    if (!answer || *answer != "ok")
        return std::unexpected(Message{"the running copy did not take the hand-over"});
    return Connect::HandedOver;
}

}  // namespace

std::expected<std::filesystem::path, Message> socket_path(std::string_view identifier) {
    auto folder = runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / (std::string(identifier) + ".instance");
}

struct Access {
    static std::unique_ptr<Guard> make(std::filesystem::path socket, Fd fd,
                                       Guard::Callback callback) {
        return std::unique_ptr<Guard>(
            new Guard(std::move(socket), std::move(fd), std::move(callback)));
    }
};

std::expected<std::variant<std::unique_ptr<Guard>, HandedOver>, Message> acquire(
    const std::filesystem::path& socket, const Handover& mine, Guard::Callback on_second) {
    QOV_TRY(addr, address(socket));
    // Twice: a copy that starts at the same moment may bind between our two steps.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QOV_TRY(reached, hand_over(addr, mine));
        if (reached == Connect::HandedOver) return HandedOver{};

        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::unexpected(os_error("cannot make the instance socket"));
        ::unlink(socket.c_str());  // left by a copy that died: nobody listens on it
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno == EADDRINUSE) continue;
            return std::unexpected(os_error("cannot listen on the instance socket"));
        }
        ::chmod(socket.c_str(), 0600);
        if (::listen(fd.get(), 8) != 0)
            return std::unexpected(os_error("cannot listen on the instance socket"));
        return Access::make(socket, std::move(fd), std::move(on_second));
    }
    return std::unexpected(Message{"another copy is starting at the same time"});
}

Guard::Guard(std::filesystem::path socket, Fd fd, Callback on_second)
    : socket_(std::move(socket)), fd_(std::move(fd)), on_second_(std::move(on_second)) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    stop_read_ = Fd(stop[0]);
    stop_write_ = Fd(stop[1]);
    thread_ = start_thread_or_throw("qov-instance", [this] { serve(); });
}

Guard::~Guard() {
    const char byte = 0;
    (void)!::write(stop_write_.get(), &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_.c_str());
}

void Guard::serve() {
    while (true) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error(kTarget, "the single-instance guard stopped",
                       {log::text("error", std::strerror(errno))});
            return;
        }
        if (fds[1].revents != 0) return;
        Fd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) continue;
        if (!same_user(peer.get())) {
            log::warn(kTarget, "refused a launch of another user");
            continue;
        }
        auto text = read_all(peer.get());
        std::optional<Handover> handover = text ? read_handover(*text) : std::nullopt;
        if (!handover) {
            log::warn(kTarget, "refused an unreadable hand-over");
            continue;
        }
        (void)private_files::write_all(peer.get(), "ok");
        try {
            on_second_(std::move(*handover));
        } catch (const std::exception& e) {
            log::error(kTarget, "the second launch was not handled",
                       {log::text("error", e.what())});
        }
    }
}

}  // namespace qov::instance
