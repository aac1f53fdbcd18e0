// The Mann–Whitney test of a tested sample ("target") against a reference sample ("controls"),
// column by column, on samples whose columns are already sorted.
#pragma once

#include "../chunk_tests.h"
#include "../nd/view.h"
#include "../ranking.h"

namespace vesk {

// controls: n_ref x C, target: n_tgt x (>= C) columns, every column ascending (not checked).
// Row g, column j of `out` (at least C wide) receives the test of target column j against controls
// column j. U is the target's. Stops at the first error (an unknown alternative); earlier columns keep
// their results. Cost: one linear merge per column, no allocation.
template <class T>
Status dense_ovo_kernel(nd::View2<const T> controls, nd::View2<const T> target, const TestOptions& options,
                        ChunkTests& out, std::size_t g) {
    double n_ref = static_cast<double>(controls.rows);
    double n_tgt = static_cast<double>(target.rows);
    for (std::size_t j = 0; j < controls.cols; ++j) {
        assert_below(j, target.cols);
        RankSums sums = rank_sum_and_ties<T>(controls.col(j), target.col(j));
        Status tested = out.put(g, j, sums.rank_sum, n_ref, n_tgt, n_ref + n_tgt, sums.tie_sum, options);
        if (!tested) return tested;
    }
    return {};
}

}  // namespace vesk
