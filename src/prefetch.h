// Hints that memory will be read soon, for access patterns the hardware prefetcher does not follow.
#pragma once

#include <cstddef>

namespace vesk {

// A hint that the cache line holding `p` will be read soon; never faults. An asm statement, because GCC
// 12 drops __builtin_prefetch of an address loaded through a member.
inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// The same for every cache line of the run first[0 .. n).
template <class T>
void prefetch_run(const T* first, std::size_t n) noexcept {
    constexpr std::size_t line = 64;
    const char* begin = reinterpret_cast<const char*>(first);
    const char* end = reinterpret_cast<const char*>(first + n);
    for (const char* p = begin; p < end; p += line) prefetch_line(p);
    if (n > 0) prefetch_line(end - 1);
}

}  // namespace vesk
