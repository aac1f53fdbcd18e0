// The dense one-vs-rest test over a column chunk: every group against all cells outside it, every
// column of [chunk_lb, chunk_ub), plus fold changes. Runs without the interpreter lock.
#pragma once

#include "../chunk_tests.h"
#include "../groups.h"
#include "../extraction.h"
#include "../fold_change.h"
#include "../ranking.h"
#include "../stats.h"

namespace vesk {

// The test of x (n_rows x n_cols, any strides); grpc.encoded_groups gives each row's group, grpc.counts the
// group sizes (used as given). Each chunk column is read once, sorted once and credited to the groups in
// one pass; the per-group work per column is one subtraction and one p-value.
// chunk_lb = chunk_ub gives G x 0 results; chunk_lb > chunk_ub aborts.
struct DenseOneVsRest {
    template <class T>
    Result<ChunkTests> operator()(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) const {
        // The chunk is ranked in place, column by column: each column is read once, into the ranking's
        // items, so a column-major copy would only cost memory (and, that large, fresh pages each call).
        if (chunk_ub > x.cols) return error(chunk_upper_bound_text, chunk_ub, x.cols);
        check_chunk_order(chunk_lb, chunk_ub);
        nd::View2<const T> columns{x.data + static_cast<std::ptrdiff_t>(chunk_lb) * x.col_stride, x.rows,
                                   chunk_ub - chunk_lb, x.row_stride, x.col_stride};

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
        ChunkTests out = ChunkTests::zeros(groups, width);
        for (std::size_t g = 0; g < groups; ++g) {
            double n_tgt = static_cast<double>(grpc.counts[g]);
            for (std::size_t k = 0; k < width; ++k) {
                Status tested = out.put(g, k, rank_sums.view()(g, k), n - n_tgt, n_tgt, n, tie_sums[k], options);
                if (!tested) return tested.error();
            }
        }

        auto fold_changes = dense_fold_change<T>(columns, grpc, options.is_log1p, options.exp_post_agg);
        if (!fold_changes) return fold_changes.error();
        out.fold_changes = std::move(fold_changes.value());
        return out;
    }
};

}  // namespace vesk
