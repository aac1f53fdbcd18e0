// The Mann–Whitney test of a tested sample ("target") against a reference sample ("controls"),
// column by column, on samples whose columns are already sorted.
#pragma once

#include <string_view>

#include "../nd/view.h"
#include "../ranking.h"
#include "../stats.h"

namespace vesk {

// controls: n_ref x C, target: n_tgt x (>= C) columns, every column ascending (not checked).
// Column j of the outputs p_values, u_stats and z_scores (each at least C long) receives the test of
// target column j against controls column j. U is the target's: rank sum - n_tgt (n_tgt + 1) / 2.
// Stops at the first error of compute_pvalue; earlier columns keep their results. Cost: one linear merge
// per column, no allocation.
template <class T>
Status dense_ovo_kernel(nd::View2<const T> controls, nd::View2<const T> target, bool use_continuity,
                        bool tie_correct, std::string_view alternative, nd::View1<double> p_values,
                        nd::View1<double> u_stats, nd::View1<double> z_scores) {
    double n_ref = static_cast<double>(controls.rows);
    double n_tgt = static_cast<double>(target.rows);
    double n = n_ref + n_tgt;
    double mu = (n_ref * n_tgt) * 0.5;
    double offset = ((n_tgt + 1.0) * n_tgt) * 0.5;
    double contin_corr = use_continuity ? 0.5 : 0.0;

    for (std::size_t j = 0; j < controls.cols; ++j) {
        if (j >= target.cols) throw Panic("assertion failed: index < dim");
        RankSums sums = rank_sum_and_ties<T>(controls.col(j), target.col(j));
        double U = sums.rank_sum - offset;
        auto result = compute_pvalue(n_ref, n_tgt, n, tie_correct ? sums.tie_sum : 0.0, U, mu, contin_corr,
                                     alternative);
        if (!result) return result.error();
        p_values.at(j) = result.value().p;
        u_stats.at(j) = U;
        z_scores.at(j) = result.value().z;
    }
    return {};
}

}  // namespace vesk
