#pragma once
// How many heaps the process's threads share. glibc gives threads heaps of their own (up to
// eight per core) and gives one back only once nearly every block in it is free, so the web
// engine's short-lived threads and the encoder's workers leave heaps that a few blocks keep.

namespace qov {

// Caps the process at two heaps, and keeps blocks of 128 KiB and more out of them, each mapped on
// its own (glibc only; elsewhere it does nothing). Called first in main: a thread keeps the heap
// it was first given, so only threads started afterwards share.
void cap_thread_heaps();

}  // namespace qov
