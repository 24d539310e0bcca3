#pragma once
// Whether another thread of the test has reached a wait, asked of the kernel instead of guessed
// with a sleep: a test holds an event back until the thread that must not act yet is waiting.
#include <sys/types.h>

namespace qov::testing {

// The calling thread's id.
pid_t threadId();

// True while the thread is asleep in the kernel (on a lock, a condition or a read); false while
// it runs or is ready to, and once it has ended.
bool asleep(pid_t thread);

}  // namespace qov::testing
