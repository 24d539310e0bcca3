#include "testing/desktop_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace qov::testing {
namespace fs = std::filesystem;

namespace {
// The servers' chatter goes nowhere.
const fs::path kNoLog = "/dev/null";
}  // namespace

namespace {

// Starts an X server that writes its display number to -displayfd once it accepts connections;
// its ":N", or empty when it did not come up.
std::string startXServer(Child& process, std::vector<std::string> argv,
                         std::vector<std::string> environment) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    process = Child::spawn(argv, environment, {{fds[1], fds[1]}}, kNoLog).value_or(Child{});
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (process.running() && number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return {};
    return ":" + number.substr(0, number.find('\n'));
}

std::string screenSize(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height) + "x24";
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
    display_ = startXServer(
        process_,
        {"Xvfb", "-screen", "0", screenSize(width, height), "-nolisten", "tcp", "-noreset"},
        {"PATH=/usr/bin:/bin"});
}

NestedXServer::NestedXServer(const std::string& outer, int width, int height) {
    display_ = startXServer(process_,
                            {"Xephyr", "-screen", screenSize(width, height), "-resizeable",
                             "-nolisten", "tcp", "-noreset"},
                            {"PATH=/usr/bin:/bin", "DISPLAY=" + outer});
}

PulseServer::PulseServer(const std::string& script) {
    const fs::path runtime = home_.path / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    socket_ = runtime / "native";
    std::string text = script;
    text +=
        "\nload-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string() +
        "\n";
    const fs::path file = home_.path / "server.pa";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    process_ = Child::spawn({"pulseaudio", "-n", "-F", file.string(), "--daemonize=no",
                             "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                             "--disable-shm=yes", "--log-target=stderr"},
                            {"PATH=/usr/bin:/bin", "HOME=" + home_.path.string(),
                             "XDG_RUNTIME_DIR=" + runtime.string(),
                             "XDG_CONFIG_HOME=" + (home_.path / "config").string()},
                            {}, kNoLog)
                   .value_or(Child{});
    // The daemon answers once its start-up script has run.
    ready_ = process_.running() && waitFor([&] {
                 int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
                 bool ok = fd >= 0 &&
                           connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                 if (fd >= 0) close(fd);
                 return ok;
             });
}

std::string twoTonesScript() {
    std::ifstream in(QOV_TESTING_DIR "/two_tones.pa");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void PulseServer::kill() {
    process_.stop(SIGKILL);
}

}  // namespace qov::testing
