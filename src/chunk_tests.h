// What every chunk test takes besides its matrix, and what it returns.
#pragma once

#include <string>

#include "nd/array.h"

namespace vesk {

struct TestOptions {
    bool is_log1p = false;        // values are log1p-transformed (fold changes only)
    bool use_continuity = false;  // continuity correction 0.5
    bool tie_correct = false;     // tie-corrected variance
    bool exp_post_agg = false;    // with is_log1p: expm1 of the group means rather than of the values
    std::string alternative;      // "two-sided", "greater" or "less", read by compute_pvalue

    double contin_corr() const noexcept { return use_continuity ? 0.5 : 0.0; }
};

// G x W, row g = group code g, column k = matrix column chunk_lb + k; all row-major.
struct ChunkTests {
    nd::Array2<double> p_values;
    nd::Array2<double> u_stats;
    nd::Array2<double> z_scores;
    nd::Array2<double> fold_changes;
};

}  // namespace vesk
