#include "app/update/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/private_files.h"

namespace qov::bundle {
namespace fs = std::filesystem;
namespace {

Message system_error(int error) {
    return Message{std::system_category().message(error)};
}

// A folder that is removed with its content unless it was released.
class Staging {
  public:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    ~Staging() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// What the staging folders beside the bundle are named, before mkdtemp's six characters.
std::string staging_prefix(const fs::path& bundle) {
    // Built by appending: GCC 12 takes `"." + string` for an overlapping copy when it optimises.
    std::string prefix = ".";
    prefix += bundle.filename().string();
    prefix += ".update-";
    return prefix;
}

}  // namespace

std::expected<fs::path, Message> executable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(Message{error.message()});
    return path;
}

std::expected<fs::path, Message> find(const fs::path& executable) {
    for (fs::path at = executable;; at = at.parent_path()) {
        if (at.extension() == ".app") return at;
        if (!at.has_relative_path() || !at.has_parent_path()) break;
    }
    return std::unexpected(Message{executable.string() + " is not inside an .app"});
}

std::expected<void, Message> writable(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || !bundle.has_relative_path())
        return std::unexpected(Message{"the app bundle has no parent folder"});
    if (::access(bundle.c_str(), W_OK) != 0) return std::unexpected(system_error(errno));
    if (::access(parent.c_str(), W_OK) != 0) return std::unexpected(system_error(errno));
    struct stat folder {};
    if (::stat(parent.c_str(), &folder) != 0) return std::unexpected(system_error(errno));
    if ((folder.st_mode & S_ISVTX) == 0) return {};
    // In a sticky folder only the owner may move the bundle away.
    struct stat own {};
    if (::stat(bundle.c_str(), &own) != 0) return std::unexpected(system_error(errno));
    if (own.st_uid != ::geteuid())
        return std::unexpected(Message{"another user owns the app in a sticky folder"});
    return {};
}

std::expected<void, Message> replace(const fs::path& bundle, std::span<const std::uint8_t> package,
                                     std::string_view program,
                                     const updates::ArchiveLimits& limits) {
    const fs::path parent = bundle.parent_path();
    // Beside the bundle, so the exchange stays on one file system.
    std::string pattern = (parent / (staging_prefix(bundle) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error(errno));
    Staging staging(pattern);
    if (::chmod(staging.path().c_str(), 0755) != 0) return std::unexpected(system_error(errno));

    QOV_CHECK_AS(updates::unpack(package, staging.path(), program, limits), wrap);
    Fd folder(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new bundle is on disk before it takes the old one's place.
    if (!folder || ::syncfs(folder.get()) != 0) return std::unexpected(system_error(errno));
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) !=
        0)
        return std::unexpected(system_error(errno));
    // The exchange itself outlives a crash; the staging path now holds the old bundle, which
    // goes with it.
    (void)private_files::sync_folder(parent);
    return {};
}

void remove_leftovers(const fs::path& bundle) {
    const std::string prefix = staging_prefix(bundle);
    std::error_code error;
    for (fs::directory_iterator it(bundle.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        // A link of that name is removed as a link, never followed.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            it->symlink_status(ignored).type() == fs::file_type::directory) {
            fs::remove_all(it->path(), ignored);
        }
    }
}

Message relaunch(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return system_error(errno);
}

}  // namespace qov::bundle
