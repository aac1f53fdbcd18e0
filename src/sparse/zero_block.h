// The implicit zeros of a sparse column in a rank test: one tie block below every stored value,
// accounted for by counting instead of being ranked.
#pragma once

namespace vesk::sparse {

// A group's rank sum once the column's `zeros` implicit zeros take the ranks 1 .. zeros: each of the
// group's `stored` values rises by the whole block, each of its `group_zeros` zeros takes the block's
// mid-rank (zeros + 1) / 2. Every term is an exact double below 2^53.
inline double with_zero_block(double stored_rank_sum, double stored, double group_zeros, double zeros) {
    return (stored_rank_sum + stored * zeros) + (group_zeros * (zeros + 1.0)) * 0.5;
}

// The zero block's t^3 - t.
inline double zero_block_ties(double zeros) { return zeros * (zeros * zeros) - zeros; }

}  // namespace vesk::sparse
