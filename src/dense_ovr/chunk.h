// The dense one-vs-rest test over a column chunk: every group against all cells outside it, every
// column of [chunk_lb, chunk_ub), plus fold changes. Runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../chunk_tests.h"
#include "../group_stats.h"
#include "../groups.h"
#include "../extraction.h"
#include "../fast_math.h"
#include "../fold_change.h"
#include "../ranking.h"
#include "../sorting.h"
#include "../stats.h"

namespace vesk {

namespace detail {

// Ranks every column of `columns` (n rows, W >= 1 columns, any strides) for all groups at once: adds to
// rank_sums (G x W) each group's rank sum and to tie_sums (W) each column's tie sum, exactly as ranking
// every value would; and adds to group_sums (G x W) each group's sum of the values (of their expm1 with
// `expm1_values`), rows in ascending order. Expression data are mostly zeros, so only the nonzero
// values are sorted and summed: the zeros of a column are one tie group, counted per group and credited
// with its mid-rank.
// The items are gathered a panel of columns at a time (NonzeroItems), reading the matrix once in memory
// order. With `stats` (G x W), each group's statistics are added from the same items.
template <class T>
Status rank_dense_columns(nd::View2<const T> columns, const GroupContainer& grpc, nd::View2<double> rank_sums,
                          nd::View1<double> tie_sums, bool expm1_values, nd::View2<double> group_sums,
                          GroupStats* stats = nullptr) {
    std::size_t n = columns.rows, width = columns.cols, groups = rank_sums.rows;
    check_payload_groups(groups);

    // The codes are read once, into owned memory: another thread may rewrite the caller's array, and the
    // codes checked must be the codes used. Every column holds every row, so the largest code is what
    // ranking any column would report.
    nd::Buffer<std::uint32_t> codes(n);
    std::size_t largest_code = 0;
    for (std::size_t r = 0; r < n; ++r) {
        std::size_t code = grpc.encoded_groups[r];
        largest_code = std::max(largest_code, code);
        codes[r] = static_cast<std::uint32_t>(code);
    }
    if (largest_code >= groups) return error(group_code_out_of_bounds_text, groups, largest_code);
    nd::Array1<std::size_t> group_rows(groups);
    for (std::size_t r = 0; r < n; ++r) ++group_rows[codes[r]];

    NonzeroItems<T> nonzero(n, width);
    nd::Array1<std::size_t> stored(groups);
    ItemSortScratch<T> scratch;
    RankCredit<T> credit_ranks;
    nd::Buffer<double> values, transformed;
    for (std::size_t first = 0; first < width; first += nonzero.panel()) {
        std::size_t cols = std::min(nonzero.panel(), width - first);
        // Zeros (most values) are only skipped: the groups' row counts account for them.
        nonzero.gather(columns, first, cols, [](std::size_t r) { return r; }, [&](std::size_t r) { return codes[r]; });

        for (std::size_t c = 0; c < cols; ++c) {
            std::size_t len = nonzero.length(c);
            // The items are still in row order.
            if (stats != nullptr) stats->add_items<T>(first + c, nonzero.column(c), len);
            if (stats != nullptr && !expm1_values) {
                // The same values, widened to double and added in the same order.
                for (std::size_t g = 0; g < groups; ++g) group_sums(g, first + c) = stats->sums.view()(g, first + c);
            } else {
                add_item_values<T>(nonzero.column(c), len, expm1_values, group_sums, first + c, values, transformed);
            }
            const RankingItem<T>* sorted = sort_items(nonzero.column(c), scratch, len, ZeroCount<T>{});
            auto below_zero = [](const RankingItem<T>& item) {
                return RankingItems<T>::key(item) < ZeroCount<T>::zero;
            };
            CountedZeros zeros{0, n - len};
            zeros.below = static_cast<std::size_t>(std::partition_point(sorted, sorted + len, below_zero) - sorted);
            nd::View1<double> column_sums = rank_sums.col(first + c);
            std::fill_n(stored.data(), groups, std::size_t{0});
            credit_ranks(sorted, len, zeros, column_sums, stored.data(), tie_sums[first + c]);
            // Every term is a multiple of 1/2 below n (n + 1) / 2, exact in a double: one product per group
            // equals adding the mid-rank once per zero.
            double zero_rank = zeros.rank();
            for (std::size_t g = 0; g < groups; ++g)
                if (std::size_t group_zeros = group_rows[g] - stored[g]; group_zeros > 0)
                    column_sums[g] += static_cast<double>(group_zeros) * zero_rank;
        }
    }
    return {};
}

}  // namespace detail

// The test of x (n_rows x n_cols, any strides); grpc.encoded_groups gives each row's group, grpc.counts the
// group sizes (used as given). Each chunk column is ranked once for all groups (its zeros counted, its
// other values sorted); the per-group work per column is one subtraction and one p-value.
// chunk_lb = chunk_ub gives G x 0 results; chunk_lb > chunk_ub aborts.
// With `stats`, each group's statistics of the chunk are made (G x W) and added from the same read.
struct DenseOneVsRest {
    template <class T>
    Result<ChunkTests> operator()(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainer& grpc, const TestOptions& options,
                                  GroupStats* stats = nullptr) const {
        if (chunk_ub > x.cols) return error(chunk_upper_bound_text, chunk_ub, x.cols);
        check_chunk_order(chunk_lb, chunk_ub);
        nd::View2<const T> columns = x.columns(chunk_lb, chunk_ub - chunk_lb);

        std::size_t groups = grpc.n_groups();
        std::size_t width = columns.cols;
        nd::Array2<double> rank_sums(groups, width, nd::Order::col_major);
        nd::Array1<double> tie_sums(width);
        if (width > 0 && grpc.encoded_groups.len != columns.rows)
            return error("Group indices not compatible with values to index");
        nd::Array2<double> group_sums(groups, width, nd::Order::row_major);
        if (stats != nullptr) *stats = GroupStats::zeros(groups, width);
        bool summed = width > 0 && columns.rows > 0;
        if (summed) {
            Status ranked = detail::rank_dense_columns<T>(columns, grpc, rank_sums.view(), tie_sums.view(),
                                                          options.expm1_values(), group_sums.view(), stats);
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

        if (summed)
            return std::move(out).with_fold_changes(
                fold_change_from_summed_expr(std::as_const(group_sums).view(), grpc, options.expm1_means()));
        // With nothing ranked, the fold changes still check the codes as they always do.
        return std::move(out).with_fold_changes(
            dense_fold_change<T>(columns, grpc, options.expm1_values(), options.expm1_means()));
    }
};

}  // namespace vesk
