#include "base/thread_heaps.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qov {

void cap_thread_heaps() {
#if defined(__GLIBC__)
    // Two rather than one, so that threads allocating at once (the encoder's) seldom wait on one
    // lock; a recording so capped takes no more CPU and drops no more pictures.
    (void)mallopt(M_ARENA_MAX, 2);
    // Blocks from 128 KiB up (encoded pictures, the muxer's fragments) are mapped each on its
    // own and go back to the system when freed. By default glibc raises that threshold to the
    // largest such block once freed, and from then on takes them from the heaps, where blocks
    // freed among ones still in use stay with the process: a recording's heaps grew by a few
    // MB in its first minutes while what was in use held still.
    (void)mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

}  // namespace qov
