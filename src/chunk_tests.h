// What every chunk test takes besides its matrix, what it returns, and the one place where a group's
// rank sum in a column becomes its p-value, U and z-score.
#pragma once

#include <cstddef>
#include <utility>

#include "nd/array.h"
#include "result.h"
#include "stats.h"

namespace vesk {

struct TestOptions {
    bool is_log1p = false;        // values are log1p-transformed (fold changes only)
    bool use_continuity = false;  // continuity correction 0.5
    bool tie_correct = false;     // tie-corrected variance
    bool exp_post_agg = false;    // with is_log1p: expm1 of the group means rather than of the values
    Alternative alternative;      // an unknown one is reported by the first test that reads it

    double contin_corr() const noexcept { return use_continuity ? 0.5 : 0.0; }
    // The fold changes of log1p-transformed values undo the transform: expm1 of every value before the
    // group sums, or with exp_post_agg expm1 of each group's mean after them.
    bool expm1_values() const noexcept { return is_log1p && !exp_post_agg; }
    bool expm1_means() const noexcept { return is_log1p && exp_post_agg; }
};

// G x W, row g = group code g, column k = matrix column chunk_lb + k; all row-major.
struct ChunkTests {
    nd::Array2<double> p_values;
    nd::Array2<double> u_stats;
    nd::Array2<double> z_scores;
    nd::Array2<double> fold_changes;

    // Zero-filled p-values, U and z of G groups by W columns; the fold changes are set last.
    static ChunkTests zeros(std::size_t groups, std::size_t width) {
        return {nd::Array2<double>(groups, width, nd::Order::row_major),
                nd::Array2<double>(groups, width, nd::Order::row_major),
                nd::Array2<double>(groups, width, nd::Order::row_major),
                {}};
    }

    // The test of group g in column k: `rank_sum` is the group's (n_tgt values) among the n values
    // pooled with its n_ref comparison values, `tie_sum` the pooled sum of t^3 - t, used only with
    // tie correction. Returns the error of an unknown alternative.
    Status put(std::size_t g, std::size_t k, double rank_sum, double n_ref, double n_tgt, double n, double tie_sum,
               const TestOptions& options) {
        auto test = mann_whitney(rank_sum, n_ref, n_tgt, n, options.tie_correct ? tie_sum : 0.0, options.contin_corr(),
                                 options.alternative);
        if (!test) return test.error();
        p_values.view().at(g, k) = test.value().p;
        u_stats.view().at(g, k) = test.value().U;
        z_scores.view().at(g, k) = test.value().z;
        return {};
    }

    // The last step of every chunk test: these tests with the fold changes (G x W) added, or the fold
    // changes' error.
    Result<ChunkTests> with_fold_changes(Result<nd::Array2<double>> fold_changes) && {
        if (!fold_changes) return fold_changes.error();
        this->fold_changes = std::move(fold_changes).value();
        return std::move(*this);
    }

    // A one-vs-reference test leaves the reference group's row untested: p = 1, U = -1, z = 0.
    void mark_reference_row(std::size_t g) {
        for (std::size_t k = 0; k < p_values.cols(); ++k) {
            p_values.view()(g, k) = 1.0;
            u_stats.view()(g, k) = -1.0;
            z_scores.view()(g, k) = 0.0;
        }
    }
};

}  // namespace vesk
