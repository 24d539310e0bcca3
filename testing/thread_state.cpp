#include "testing/thread_state.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qov::testing {

pid_t threadId() {
    return gettid();
}

bool asleep(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    // "tid (name) state ...": the name may hold spaces and parentheses, the state follows the last.
    const auto name = stat.rfind(") ");
    if (name == std::string::npos || name + 2 >= stat.size()) return false;
    const char state = stat[name + 2];
    return state == 'S' || state == 'D';
}

}  // namespace qov::testing
