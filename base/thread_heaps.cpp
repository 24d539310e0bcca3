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
#endif
}

}  // namespace qov
