// core/base/large_buffers.hpp
// Reservation of large buffers (answers of tens of megabytes and their
// scratch): the memory is asked for in huge pages where the system allows
// them, so that filling it takes one page fault per 2 MiB instead of one
// per 4 KiB (on virtual machines each fault is costly, and a 100 MB answer
// took more time faulting in its pages than writing them).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarveno {

// Asks for huge pages over the whole 2 MiB pages inside [data, data+bytes).
// A hint only: nothing changes where the system has them off, or for less
// than a few huge pages.
void advise_huge_pages(const void* data, size_t bytes);

// reserve(n) followed by the advice on the reserved storage.
inline void reserve_large(std::string& s, size_t n) {
    s.reserve(n);
    advise_huge_pages(s.data(), s.capacity());
}

// For a buffer that may grow past its reserve: call after appending, with
// the capacity seen before; a new allocation gets the advice too.
inline void readvise_if_grown(const std::string& s, size_t& seen_capacity) {
    if (s.capacity() == seen_capacity) return;
    seen_capacity = s.capacity();
    advise_huge_pages(s.data(), s.capacity());
}

template <class T>
void reserve_large(std::vector<T>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tarveno
