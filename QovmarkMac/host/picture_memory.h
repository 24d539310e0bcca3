#pragma once
// Memory for pictures: each buffer is a mapping of its own, so a picture freed gives its pages
// back to the system at once. From the heap, a freed 3 MB picture stays with the allocator (after
// the first one, glibc no longer maps blocks of that size), and a recording kept the most its
// busiest moment ever held.
#include <cstddef>
#include <new>

namespace QovmarkMac::host {

// Zeroed pages; throws std::bad_alloc when the system has none.
void* mapPictureMemory(std::size_t bytes);
void unmapPictureMemory(void* at, std::size_t bytes) noexcept;

template <class T>
struct PictureAllocator {
    using value_type = T;
    PictureAllocator() = default;
    template <class U>
    PictureAllocator(const PictureAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(mapPictureMemory(n * sizeof(T))); }
    void deallocate(T* at, std::size_t n) noexcept { unmapPictureMemory(at, n * sizeof(T)); }
    template <class U>
    bool operator==(const PictureAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace QovmarkMac::host
