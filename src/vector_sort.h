// Sorts of unsigned integer arrays with vector instructions, chosen for the CPU at run time: the
// ranking items of sorting.h (packed 64-bit items and compact 32-bit ones) sort as plain integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

// Sorts items[n] ascending as unsigned integers, with spare[n] as working memory (its contents are
// lost), and returns true; returns false and leaves both arrays alone where the level has no vector
// sort of 64-bit items that beats the caller's radix sort (below AVX-512, more than 16,384 items, or
// where the radix sort measured faster on this CPU at about n items: the first call from 128 items at
// each of four sizes measures both sorts on a probe column of that size, once per process, under a
// millisecond but for the largest).
// Never reads or writes outside the two arrays. Unstable, which only shows on equal integers, and those
// are identical.
// Cost: a quicksort whose partitions are vector compares and stores, O(n log n) at worst (a depth
// limit hands a bad run of pivots to an introsort); parts of up to 8 vectors are sorted by a sorting
// network in registers.
bool vector_sort(std::uint64_t* items, std::uint64_t* spare, std::size_t n) noexcept;

// Sorts the packed items[n] (see vector_sort) as compact 32-bit items, ((key - smallest key) << b) |
// payload with key the high half, payload the low half and b the payloads' bit count, when the keys
// span less than 2^(32 - b): the same order in half the memory, sorted by sort_32 (below), counts its
// radix sort's counters. compact[2 n] is working memory. Returns false, items untouched, when they do
// not fit or the level has no vector sort. Expression data (log1p counts) nearly always fits. Cost:
// three passes over the items besides the sort, vectorised for the level.
bool vector_sort_compact(std::uint64_t* items, std::uint32_t* compact, std::size_t n, std::vector<std::size_t>& counts);

// Whether sort_32 has a sort of 32-bit items that beats the callers' sorts of packed 64-bit ones: where
// the level has a vector sort.
bool sorts_32_bit_items() noexcept;

// Sorts items[n] ascending as unsigned integers, with spare[n] as working memory and counts as the radix
// sort's (both lost), and returns the array that holds them sorted (items or spare). Below 128 items the
// level's vector sort runs (a comparison sort at the portable level); from there on each of four size
// classes gets the level's vector sort, AVX2's (under AVX-512) or the radix sort: the one found fastest
// on the first columns of about that size (they take the sorts in turn, timed, five each), or the one
// VESK_SORT names. Never reads or writes outside the arrays; throws std::bad_alloc if counts cannot grow.
std::uint32_t* sort_32(std::uint32_t* items, std::uint32_t* spare, std::size_t n, std::vector<std::size_t>& counts);

}  // namespace vesk
