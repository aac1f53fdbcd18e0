// The dense one-vs-reference test over a column chunk: every group against the reference group, every
// column of [chunk_lb, chunk_ub), plus fold changes. Runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "../chunk_tests.h"
#include "../groups.h"
#include "../extraction.h"
#include "../fast_math.h"
#include "../fold_change.h"
#include "../ranking.h"
#include "../sorting.h"

namespace vesk {

namespace detail {

// Whether the container lists every row of an n-row matrix exactly once, under the row's own code,
// each group's rows ascending, and names a reference among its groups: then the groups' blocks hold
// every value of the chunk once, in the order the fold changes sum them. Reads without aborting.
inline bool groups_partition_rows(const GroupContainer& grpc, std::size_t n_rows) {
    std::size_t groups = grpc.n_groups();
    if (grpc.encoded_groups.len != n_rows || grpc.indptr.len <= groups) return false;
    if (grpc.encoded_ref_group < 0 || static_cast<std::size_t>(grpc.encoded_ref_group) >= groups) return false;
    std::size_t listed = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t lo = grpc.indptr[g], hi = grpc.indptr[g + 1];
        if (lo > hi || hi > grpc.indices.len) return false;
        for (std::size_t k = lo; k < hi; ++k) {
            std::size_t row = grpc.indices[k];
            if (row >= n_rows || (k > lo && row <= grpc.indices[k - 1]) || grpc.encoded_groups[row] != g) return false;
        }
        listed += hi - lo;
    }
    return listed == n_rows;
}

// The nonzero values of a group's rows of the chunk, each column sorted ascending (NaN last). When
// `sums` is given, first adds each column's values (their expm1 with `expm1_values`), in the listed
// order, to sums[j].
template <class T>
Result<NonzeroColumns<T>> sorted_nonzero_columns(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                                 nd::View1<const std::size_t> rows, RadixScratch<T>& scratch,
                                                 std::optional<nd::View1<double>> sums, bool expm1_values) {
    auto block = nonzero_columns<T>(x, lb, ub, rows);
    if (!block) return block;
    nd::Buffer<double> values, transformed;
    for (std::size_t j = 0; j < block.value().width(); ++j) {
        nd::View1<T> column = block.value().column(j);
        if (sums) {
            values.assign(column.data, column.data + column.len);
            if (expm1_values) {
                transformed.resize(column.len);
                expm1_doubles(values.data(), transformed.data(), column.len);
            }
            const double* added = expm1_values ? transformed.data() : values.data();
            for (std::size_t k = 0; k < column.len; ++k) (*sums)[j] += added[k];
        }
        sort_column(column.data, column.data + column.len, scratch);
    }
    return block;
}

// All groups' rows when one sort per column can serve every test of the call (rows_for_one_sort), the
// chunk lies inside x, every listed row lies inside it and each group's rows are one run of memory, so
// that no test can fail half way. Otherwise nullopt: the tests run group by group, which reports what is
// wrong where it meets it.
inline std::optional<PooledRows> one_sort_rows(std::size_t n_rows, std::size_t n_cols, std::size_t chunk_ub,
                                               const GroupContainer& grpc, std::size_t ref,
                                               const TestOptions& options) {
    if (chunk_ub > n_cols) return std::nullopt;
    auto pooled = rows_for_one_sort(grpc, ref, options.alternative);
    if (!pooled) return std::nullopt;
    bool runs = grpc.indices.stride == 1 ||
                std::all_of(pooled->sizes.begin(), pooled->sizes.end(), [](std::size_t size) { return size < 2; });
    bool inside = std::all_of(pooled->rows.begin(), pooled->rows.end(), [&](std::size_t row) { return row < n_rows; });
    if (!runs || !inside) return std::nullopt;
    return pooled;
}

// Every test of the chunk [lb, lb + width) from one sort per column of the nonzero values of all groups'
// rows (`pooled`, from one_sort_rows), each value carrying its group. Adds to `summed` (when given) each
// group's column sums (of the values' expm1 with options.expm1_values()), in the order of its listed
// rows, as the group blocks give them.
template <class T>
Status one_sort_tests(nd::View2<const T> x, std::size_t lb, std::size_t width, const PooledRows& pooled,
                      std::size_t ref, const TestOptions& options, std::optional<nd::View2<double>> summed,
                      ChunkTests& out) {
    std::size_t groups = pooled.sizes.size(), total = pooled.rows.size();
    double n_ref = static_cast<double>(pooled.sizes[ref]);

    nd::View2<const T> chunk = x.columns(lb, width);
    NonzeroItems<T> nonzero(total, width);
    ItemSortScratch<T> scratch;
    nd::Buffer<double> values, transformed;
    AgainstReference<T> tests(groups, ref);
    for (std::size_t first = 0; first < width; first += nonzero.panel()) {
        std::size_t cols = std::min(nonzero.panel(), width - first);
        nonzero.gather(
            chunk, first, cols, [&](std::size_t k) { return pooled.rows[k]; },
            [&](std::size_t k) { return pooled.groups[k]; });

        for (std::size_t c = 0; c < cols; ++c) {
            std::size_t len = nonzero.length(c);
            RankingItem<T>* column = nonzero.column(c);
            if (summed)  // the items are still in the listed order
                add_item_values<T>(column, len, options.expm1_values(), *summed, first + c, values, transformed);
            const RankingItem<T>* sorted = sort_items(column, scratch, len, ZeroCount<T>{});
            tests(sorted, len, pooled.sizes.data());
            for (std::size_t g = 0; g < groups; ++g) {
                if (g == ref) continue;
                RankSums sums = tests.sums(g);
                double n_tgt = static_cast<double>(pooled.sizes[g]);
                Status tested =
                    out.put(g, first + c, sums.rank_sum, n_ref, n_tgt, n_ref + n_tgt, sums.tie_sum, options);
                if (!tested) return tested;
            }
        }
    }
    out.mark_reference_row(ref);
    return {};
}

}  // namespace detail

// The test of x (n_rows x n_cols, any strides). Expression data are mostly zeros, so a block of rows is
// kept as its nonzero values and the count of its zeros per column: the reference group's block is
// gathered and sorted once; then each other group's block is gathered, sorted and merged against it
// column by column, its zeros and the reference's entering the merge as one counted run. The ranks are
// those of the full columns, bit for bit.
// The reference group's own row holds p = 1, U = -1, z = 0. Cost: one sort of the nonzero values per
// group and column plus one linear merge per group and column; one group block alive at a time.
struct DenseOneVsReference {
    // The tests group by group: each group's block gathered, sorted and merged with the reference's.
    template <class T, class SumsOf>
    static Status merge_tests(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                              const GroupContainer& grpc, std::size_t ref_group, const TestOptions& options,
                              SumsOf&& sums_of, ChunkTests& out) {
        detail::RadixScratch<T> scratch;
        auto controls = detail::sorted_nonzero_columns<T>(x, chunk_lb, chunk_ub, grpc.rows_of(ref_group), scratch,
                                                          sums_of(ref_group), options.expm1_values());
        if (!controls) return controls.error();
        const NonzeroColumns<T>& ref = controls.value();
        double n_ref = static_cast<double>(ref.rows);
        for (std::size_t g = 0; g < grpc.n_groups(); ++g) {
            if (g == ref_group) {
                out.mark_reference_row(g);
                continue;
            }
            auto target = detail::sorted_nonzero_columns<T>(x, chunk_lb, chunk_ub, grpc.rows_of(g), scratch, sums_of(g),
                                                            options.expm1_values());
            if (!target) return target.error();
            const NonzeroColumns<T>& tgt = target.value();
            double n_tgt = static_cast<double>(tgt.rows);
            for (std::size_t j = 0; j < chunk_ub - chunk_lb; ++j) {
                RankSums sums = rank_sum_and_ties<T>(ref.column(j), ref.zeros(j), tgt.column(j), tgt.zeros(j));
                Status tested = out.put(g, j, sums.rank_sum, n_ref, n_tgt, n_ref + n_tgt, sums.tie_sum, options);
                if (!tested) return tested;
            }
        }
        return {};
    }

    template <class T>
    Result<ChunkTests> operator()(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainer& grpc, const TestOptions& options) const {
        if (chunk_lb >= chunk_ub)
            return error("Chunking error: lower bound ({}) is not smaller than upper bound ({}).", chunk_lb, chunk_ub);
        auto reference = reference_group(grpc);
        if (!reference) return reference.error();
        std::size_t ref_group = reference.value();

        std::size_t groups = grpc.n_groups();
        std::size_t width = chunk_ub - chunk_lb;
        // The fold changes' group sums come from the blocks when those cover the chunk, rather than
        // from another pass over it.
        bool sum_blocks = detail::groups_partition_rows(grpc, x.rows);
        nd::Array2<double> summed(sum_blocks ? groups : 0, width, nd::Order::row_major);
        auto sums_of = [&](std::size_t g) -> std::optional<nd::View1<double>> {
            if (!sum_blocks) return std::nullopt;
            return summed.view().row(g);
        };

        ChunkTests out = ChunkTests::zeros(groups, width);
        if (auto pooled = detail::one_sort_rows(x.rows, x.cols, chunk_ub, grpc, ref_group, options)) {
            std::optional<nd::View2<double>> sums;
            if (sum_blocks) sums = summed.view();
            Status tested = detail::one_sort_tests<T>(x, chunk_lb, width, *pooled, ref_group, options, sums, out);
            if (!tested) return tested.error();
        } else {
            Status tested = merge_tests(x, chunk_lb, chunk_ub, grpc, ref_group, options, sums_of, out);
            if (!tested) return tested.error();
        }

        if (sum_blocks)
            return std::move(out).with_fold_changes(
                fold_change_from_summed_expr(std::as_const(summed).view(), grpc, options.expm1_means()));
        return std::move(out).with_fold_changes(
            dense_fold_change<T>(x.columns(chunk_lb, width), grpc, options.expm1_values(), options.expm1_means()));
    }
};

}  // namespace vesk
