#include "testing/unprivileged.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <system_error>

#include "testing/child_process.h"

namespace qov::testing {

bool can_change_owner() {
    return ::geteuid() == 0;
}

void give_to_unprivileged(const std::filesystem::path& path) {
    if (!can_change_owner()) return;
    auto give = [](const std::filesystem::path& p) {
        if (::lchown(p.c_str(), kNobody, kNobody) != 0)
            throw std::system_error(errno, std::generic_category(), "lchown");
    };
    give(path);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        for (const auto& e : std::filesystem::recursive_directory_iterator(path)) give(e.path());
}

std::string unprivileged(const std::function<std::string()>& body) {
    if (!can_change_owner()) return body();
    return forked_output([&](int out) {
        std::string text = "cannot drop root's privileges";
        // Dumpable again, as a process the user started is: a change of user leaves /proc/self
        // to root, and services that read it (the desktop portal) refuse such a caller.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
            ::setresuid(kNobody, kNobody, kNobody) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0)
            text = body();
        (void)!::write(out, text.data(), text.size());
    });
}

}  // namespace qov::testing
