#include "QovmarkMac/host/picture_memory.h"

#include <sys/mman.h>

namespace QovmarkMac::host {

void* mapPictureMemory(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
}

void unmapPictureMemory(void* at, std::size_t bytes) noexcept {
    if (at) munmap(at, bytes == 0 ? 1 : bytes);
}

}  // namespace QovmarkMac::host
