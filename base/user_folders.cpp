#include "base/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qov {
namespace {

std::expected<std::filesystem::path, Message> password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return std::unexpected(Message{"the home folder is not known"});
        return std::filesystem::path(found->pw_dir);
    }
}

Message os_error(const std::string& what) {
    return Message{what + ": " + std::strerror(errno)};
}

}  // namespace

std::expected<std::filesystem::path, Message> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
    return password_home();
}

std::expected<std::filesystem::path, Message> runtime_folder() {
    // A folder of a fixed name in /tmp could be made first by another user, who would then hold
    // the single-instance socket's place: without the session's own folder, no start.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return std::unexpected(Message{
            "XDG_RUNTIME_DIR is not set to a folder: set it to a folder that only you can use "
            "(a desktop session sets it)"});
    const std::filesystem::path folder = runtime;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(os_error("cannot read the runtime folder " + folder.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        return std::unexpected(
            Message{"the runtime folder " + folder.string() + " is not this user's own"});
    return folder;
}

}  // namespace qov
