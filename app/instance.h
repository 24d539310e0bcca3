#pragma once
// The single-instance guard: the first copy of the program listens on a Unix socket in the
// user's runtime folder; a later copy of the same user hands its arguments over and ends.
// Connections from another user are refused on both sides.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace qov::instance {

struct Handover {
    std::vector<std::string> args;
    std::string working_folder;
    // The launcher's activation token or startup id, which lets the first copy's window take the
    // focus; empty when it gave none.
    std::string activation_token;
    bool operator==(const Handover&) const = default;
};

// "<runtime folder>/<identifier>.instance", in the runtime folder that runtime_folder() finds.
std::expected<std::filesystem::path, Message> socket_path(std::string_view identifier);

class Guard {
  public:
    using Callback = std::function<void(Handover)>;
    // Stops listening and removes the socket.
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    friend struct Access;
    Guard(std::filesystem::path socket, Fd fd, Callback on_second);
    void serve();

    std::filesystem::path socket_;
    Fd fd_;
    Fd stop_read_;  // the pipe that ends serve()
    Fd stop_write_;
    Callback on_second_;
    std::thread thread_;
};

// Another copy was running and took the hand-over.
struct HandedOver {};

// The first copy gets the guard, whose thread calls `on_second` for each hand-over; a later copy
// hands `mine` over. A socket left by a copy that died is replaced.
std::expected<std::variant<std::unique_ptr<Guard>, HandedOver>, Message> acquire(
    const std::filesystem::path& socket, const Handover& mine, Guard::Callback on_second);

}  // namespace qov::instance
