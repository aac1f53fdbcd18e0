// The sparse one-vs-reference test over a column chunk: every group against the reference group, the
// implicit zeros never expanded. Only stored values are sorted and merged; each column's implicit zeros
// (both samples together) form one tie block below every stored value, accounted for by counting.
#pragma once

#include <algorithm>

#include "../chunk_tests.h"
#include "../fold_change.h"
#include "../groups.h"
#include "../ranking.h"
#include "../sparse/canonical.h"
#include "../sparse/csc.h"
#include "../sparse/csr.h"
#include "../sparse/zero_block.h"

namespace vesk::sparse {

// Tests `targets` against `controls` column by column (both with sorted column values, equal column
// counts) into row g of `out`. The samples' sizes are their row counts.
template <class T, class I>
Status single_group_sparse_ovo_mwu_kernel(const OwnedCSCMatrix<T, I>& controls, const OwnedCSCMatrix<T, I>& targets,
                                          const TestOptions& options, ChunkTests& out, std::size_t g) {
    if (controls.n_cols() != targets.n_cols())
        return error("Uneven number of columns in controls ({}) and targets ({}).", controls.n_cols(), targets.n_cols());
    double n_ref = static_cast<double>(controls.shape.n_rows);
    double n_tgt = static_cast<double>(targets.shape.n_rows);
    for (std::size_t j = 0; j < controls.n_cols(); ++j) {
        nd::View1<const T> a = controls.values_of(j), b = targets.values_of(j);
        RankSums stored = rank_sum_and_ties<T>(a, b);
        double zeros_tgt = n_tgt - static_cast<double>(b.len);
        double zeros = (n_ref - static_cast<double>(a.len)) + zeros_tgt;
        double rank_sum = with_zero_block(stored.rank_sum, static_cast<double>(b.len), zeros_tgt, zeros);
        Status tested = out.put(g, j, rank_sum, n_ref, n_tgt, n_ref + n_tgt, zero_block_ties(zeros) + stored.tie_sum,
                                options);
        if (!tested) return tested;
    }
    return {};
}

namespace detail {

// The body shared by CSC and CSR input: `cut(rows)` returns the owned CSC sub-matrix of the chunk
// holding the listed rows, each column's rows ascending. The reference block is cut and sorted once;
// one group block at a time.
template <class T, class I, class Cut>
Result<ChunkTests> ovo_tests(std::size_t chunk_lb, const GroupContainerNamedTuple& grpc, const TestOptions& options,
                             Cut&& cut) {
    auto reference = reference_group(grpc);
    if (!reference) return reference.error();
    std::size_t ref_group = reference.value();
    // With ascending rows, a duplicate entry of the input shows as two equal neighbours.
    auto sorted_block = [&](nd::View1<const std::size_t> rows) -> Result<OwnedCSCMatrix<T, I>> {
        Result<OwnedCSCMatrix<T, I>> block = cut(rows);
        if (!block) return block;
        Status canonical = check_rows(block.value(), chunk_lb);
        if (!canonical) return canonical.error();
        sort_columns_inplace(block.value());
        return block;
    };
    Result<OwnedCSCMatrix<T, I>> controls = sorted_block(grpc.rows_of(ref_group));
    if (!controls) return controls.error();

    std::size_t groups = grpc.n_groups();
    std::size_t width = controls.value().n_cols();
    bool expm1_values = options.is_log1p && !options.exp_post_agg;
    nd::Array2<T> summed(groups, width, nd::Order::row_major);
    ChunkTests out = ChunkTests::zeros(groups, width);
    auto store_sums = [&](std::size_t g, const nd::Array1<T>& sums) {
        std::copy_n(sums.data(), width, summed.view().row(g).data);
    };
    for (std::size_t g = 0; g < groups; ++g) {
        if (g == ref_group) {
            out.mark_reference_row(g);
            store_sums(g, sum_axis0(controls.value(), expm1_values));
            continue;
        }
        Result<OwnedCSCMatrix<T, I>> targets = sorted_block(grpc.rows_of(g));
        if (!targets) return targets.error();
        Status tested = single_group_sparse_ovo_mwu_kernel(controls.value(), targets.value(), options, out, g);
        if (!tested) return tested.error();
        store_sums(g, sum_axis0(targets.value(), expm1_values));  // as wide as the controls: checked above
    }

    auto fold_changes = fold_change_from_summed_expr(std::as_const(summed).view(), grpc,
                                                     options.is_log1p && options.exp_post_agg);
    if (!fold_changes) return fold_changes.error();
    out.fold_changes = std::move(fold_changes.value());
    return out;
}

// The rows a CSC one-vs-reference call can touch: those of stored entries of the chunk and those the
// container lists. Rows past them hold nothing and are never gathered, so the row form of the chunk
// needs no pointers for them; a row space the group container does not describe aborts instead of
// sizing buffers by the shape alone.
template <class T, class I>
std::size_t rows_touched(const CSCMatrix<T, I>& x, std::size_t lb, std::size_t ub,
                         const GroupContainerNamedTuple& grpc) {
    nd::Buffer<std::size_t> pointers = chunk_pointers(x, lb, ub);
    std::size_t bound = 0;
    for (std::size_t k = pointers.front(); k < pointers.back(); ++k)
        bound = std::max(bound, as_position(x.indices[k]) + 1);
    for (std::size_t i = 0; i < grpc.indices.len; ++i) bound = std::max(bound, grpc.indices[i] + 1);
    bound = std::min(bound, x.shape.n_rows);
    if (bound > grpc.encoded_groups.len)
        throw Panic(format("the chunk reaches row {} but the group container describes {} rows", bound - 1,
                           grpc.encoded_groups.len));
    return bound;
}

}  // namespace detail

// The one-vs-reference chunk test. CSC input: the chunk is turned into row form once, then each group's
// rows are gathered from it. CSR input: each group's rows are cut directly from the input rows.
struct OneVsReference {
    template <class T, class I>
    Result<ChunkTests> operator()(const CSCMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) const {
        CSCMatrix<T, I> touched = x;
        touched.shape.n_rows = detail::rows_touched(x, chunk_lb, chunk_ub, grpc);
        OwnedCSRMatrix<T, I> chunk = contig_cols_into_csr(touched, chunk_lb, chunk_ub);
        return detail::ovo_tests<T, I>(chunk_lb, grpc, options, [&](nd::View1<const std::size_t> rows) {
            return Result<OwnedCSCMatrix<T, I>>(index_rows_into_csc(chunk, rows));
        });
    }

    template <class T, class I>
    Result<ChunkTests> operator()(const CSRMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) const {
        return detail::ovo_tests<T, I>(chunk_lb, grpc, options, [&](nd::View1<const std::size_t> rows) {
            return index_rows_contig_cols_into_csc(x, chunk_lb, chunk_ub, rows);
        });
    }
};

}  // namespace vesk::sparse
