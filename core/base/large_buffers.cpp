#include "core/base/large_buffers.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarveno {

void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // Below this the faults saved are too few to matter.
    if (data == nullptr || bytes < 4 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end <= begin) return;
    // Refused (no transparent huge pages, or a kernel without them): the
    // buffer keeps ordinary pages.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarveno
