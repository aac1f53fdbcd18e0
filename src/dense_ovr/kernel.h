// The dense one-vs-rest test over a column chunk: every group against all cells outside it, every
// column of [chunk_lb, chunk_ub), plus fold changes. Runs without the interpreter lock.
#pragma once

#include <string_view>

#include "../chunk_tests.h"
#include "../groups.h"
#include "../extraction.h"
#include "../fold_change.h"
#include "../ranking.h"
#include "../stats.h"

namespace vesk {

// x: n_rows x n_cols, any strides; grpc.encoded_groups gives each row's group, grpc.counts the group
// sizes (used as given). Each chunk column is copied once, sorted once and credited to the groups in
// one pass; the per-group work per column is one subtraction and one p-value.
// chunk_lb = chunk_ub gives G x 0 results; chunk_lb > chunk_ub aborts.
template <class T>
Result<ChunkTests> dense_ovr_kernel(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                    const GroupContainerNamedTuple& grpc, const TestOptions& options) {
    auto chunk = chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, std::nullopt);
    if (!chunk) return chunk.error();
    nd::View2<const T> columns = std::as_const(chunk.value()).view();

    std::size_t groups = grpc.n_groups();
    std::size_t width = columns.cols;
    nd::Array2<double> rank_sums(groups, width, nd::Order::col_major);
    nd::Array1<double> tie_sums(width);
    if (width > 0 && grpc.encoded_groups.len != columns.rows)
        return error("Group indices not compatible with values to index");
    GroupRanker<T> rank_column;
    for (std::size_t k = 0; k < width; ++k) {
        Status ranked = rank_column(columns.col(k), [&](std::size_t r) { return grpc.encoded_groups[r]; },
                                    rank_sums.view().col(k), nullptr, tie_sums[k]);
        if (!ranked) return ranked.error();
    }

    double n = static_cast<double>(columns.rows);
    double contin_corr = options.contin_corr();
    ChunkTests out = ChunkTests::zeros(groups, width);
    for (std::size_t g = 0; g < groups; ++g) {
        double n_tgt = static_cast<double>(grpc.counts[g]);
        double n_ref = n - n_tgt;
        double mu = (n_ref * n_tgt) * 0.5;
        double smallest_rank_sum = (n_tgt * (n_tgt + 1.0)) * 0.5;
        for (std::size_t k = 0; k < width; ++k) {
            double U = rank_sums.view()(g, k) - smallest_rank_sum;
            auto result = compute_pvalue(n_ref, n_tgt, n, options.tie_correct ? tie_sums[k] : 0.0, U, mu,
                                         contin_corr, options.alternative);
            if (!result) return result.error();
            out.p_values.view()(g, k) = result.value().p;
            out.u_stats.view()(g, k) = U;
            out.z_scores.view()(g, k) = result.value().z;
        }
    }

    auto fold_changes = dense_fold_change<T>(columns, grpc, options.is_log1p, options.exp_post_agg);
    if (!fold_changes) return fold_changes.error();
    out.fold_changes = std::move(fold_changes.value());
    return out;
}

}  // namespace vesk
