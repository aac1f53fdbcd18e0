// Sorts of unsigned integer arrays with vector instructions, chosen for the CPU at run time: the
// ranking items of sorting.h (packed 64-bit items and compact 32-bit ones) sort as plain integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// Sorts items[n] ascending as unsigned integers, with spare[n] as working memory (its contents are
// lost), and returns true; returns false and leaves both arrays alone where the level has no vector
// sort of 64-bit items that beats the caller's radix sort (below AVX-512, more than 16,384 items, or
// where the radix sort measured faster on this CPU at about n items: the first call from 128 items at
// each of four sizes measures both sorts at that size, once per process, under a millisecond but for
// the largest).
// Never reads or writes outside the two arrays. Unstable, which only shows on equal integers, and those
// are identical.
// Cost: a quicksort whose partitions are vector compares and stores, O(n log n) at worst (a depth
// limit hands a bad run of pivots to an introsort); parts of up to 8 vectors are sorted by a sorting
// network in registers.
bool vector_sort(std::uint64_t* items, std::uint64_t* spare, std::size_t n) noexcept;

// Sorts the packed items[n] (see vector_sort) as compact 32-bit items, ((key - smallest key) << b) |
// payload with key the high half, payload the low half and b the payloads' bit count, when the keys
// span less than 2^(32 - b): the same order in half the memory, for a vector sort twice as wide.
// compact[2 n] is working memory. Returns false, items untouched, when they do not fit, the level
// has no vector sort, or the radix sort measured faster on this CPU at about n items (as above). Expression data (log1p
// counts) nearly always fits. Cost: three passes over the items besides the sort, vectorised for the level.
bool vector_sort_compact(std::uint64_t* items, std::uint32_t* compact, std::size_t n) noexcept;

// Whether vector_sort_32 sorts n items: the level has a vector sort and, from 128 items, it measured
// faster than the radix sort on this CPU at about n (compact) items, as for vector_sort_compact.
bool vector_sort_32_runs(std::size_t n) noexcept;

// Sorts items[n] ascending as unsigned integers with spare[n] as working memory (its contents are lost)
// where vector_sort_32_runs(n); otherwise leaves both alone. Never reads or writes outside the two
// arrays.
void vector_sort_32(std::uint32_t* items, std::uint32_t* spare, std::size_t n) noexcept;

}  // namespace vesk
