// The passes over a column's ranking items besides their sort, vectorised for the level in use: the
// keys and packing of the one-vs-rest tests' compact 32-bit items (see GroupRanker::rank_compact), the
// twice mid-rank of every sorted item, the sums of the one-vs-reference tests from their sorted
// packed items, and the levels of a column counted by LevelCounts. Runs of equal keys are found by
// vector compares instead of a branch per item: single-cell columns are mostly ties (log1p of
// normalised counts has runs of about nine values).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// The least and greatest of some keys, and the largest of their group codes.
struct KeySpan {
    std::uint32_t lowest = ~std::uint32_t{0};
    std::uint32_t highest = 0;
    std::uint32_t largest_code = 0;
};

// keys[k] = float_key(values[k]) (ranking.h) for k < n, their span and the largest of codes[n]. At the
// portable level, or off x86, a plain loop.
KeySpan float_keys(const float* values, const std::uint32_t* codes, std::uint32_t* keys, std::size_t n) noexcept;

// keys[k] = ((keys[k] - lowest) << bits) | codes[k] for k < n: the compact items of the keys.
void pack_items(std::uint32_t* keys, const std::uint32_t* codes, std::size_t n, std::uint32_t lowest,
                int bits) noexcept;

// The most levels match_levels compares values with.
inline constexpr std::size_t matched_levels_most = 16;

// From item `from` on: levels[k] = the l < known (at most matched_levels_most) with level_keys[l] ==
// float_key(values[k]), up to the first value whose key is none of them or the last whole vector of
// values; returns where it stopped (`from` at the portable level, or off x86).
std::size_t match_levels(const float* values, std::size_t from, std::size_t n, const std::uint32_t* level_keys,
                         std::size_t known, std::uint8_t* levels) noexcept;

// The same for packed 64-bit ranking items (sorting.h: the key in the high half): levels[k] = the l
// with level_keys[l] == the key of items[k].
std::size_t match_item_levels(const std::uint64_t* items, std::size_t from, std::size_t n,
                              const std::uint32_t* level_keys, std::size_t known, std::uint8_t* levels) noexcept;

// Up to this many items, every tie sum of a column (at most n^3) is an integer below 2^53, exact in a
// double whatever the order of its terms, and twice a group's rank sum stays below 2^40.
inline constexpr std::size_t twice_ranks_below = std::size_t{1} << 17;

// For sorted[n] ascending (n < twice_ranks_below), compared by their bits above the low `bits` ones:
// twice[k] = twice the mid-rank (ranks from 1) of the run of equal keys that holds item k, and
// tie_terms the sum of t^3 - t over the runs of t items (exact, see twice_ranks_below). Returns false,
// nothing written, where the level has no vector pass (portable, off x86): the caller walks the items.
bool twice_ranks(const std::uint32_t* sorted, std::size_t n, int bits, std::uint32_t* twice,
                 double& tie_terms) noexcept;

// Positions of items against_reference counts in 32 bits.
inline constexpr std::size_t against_reference_below = std::size_t{1} << 31;

// For packed 64-bit ranking items[n] (sorting.h: key, then group code) ascending as integers, and the
// reference's code `ref`: twice[p] = twice the reference's items ranked below item p, those tied with
// it counting one half (the reference's items before p's run of equal keys and before its end, added);
// place[p] = k + o for an item of another group, k for one of the reference, k being the item's place
// among its group's items of the run (from 1) and o the reference's items in the run. Summed over a
// group's items, twice[] gives twice its U statistic against the reference, and 3 place (place - 1)
// its share of the pooled tie sum, (o + i)^3 - (o + i) - (o^3 - o) for the i items of each run (the
// reference's own o^3 - o for its items). Returns false where the level has no vector passes or the
// items do not ascend (the caller then walks them); n below against_reference_below.
bool against_reference(const std::uint64_t* items, std::size_t n, std::uint32_t ref, std::uint32_t* twice,
                       std::uint32_t* place) noexcept;

}  // namespace vesk
