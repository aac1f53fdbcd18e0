// The sparse one-vs-reference test over a column chunk: every group against the reference group, the
// implicit zeros never expanded. Only stored values are sorted and merged; each column's implicit zeros
// (both samples together) form one tie block below every stored value, accounted for by counting.
#pragma once

#include <string_view>

#include "../chunk_tests.h"
#include "../groups.h"
#include "../fold_change.h"
#include "../sparse/canonical.h"
#include "../sparse/csc.h"
#include "../sparse/csr.h"
#include "../stats.h"

namespace vesk::sparse {

// Tests `targets` against `controls` column by column (both with sorted column values, equal column
// counts) and writes p-value, U and z of column j to p[j], u[j], z[j]. n_ref and n_tgt are the row
// counts. The zero block takes ranks 1 .. Z, so every stored rank rises by Z. Takes `targets` over.
template <class D, class I>
Status single_group_sparse_ovo_mwu_kernel(const OwnedCSCMatrix<D, I>& controls, OwnedCSCMatrix<D, I> targets,
                                          bool use_continuity, bool tie_correct, std::string_view alternative,
                                          nd::View1<double> p, nd::View1<double> u, nd::View1<double> z) {
    if (controls.n_cols() != targets.n_cols())
        return error("Uneven number of columns in controls ({}) and targets ({}).", controls.n_cols(), targets.n_cols());
    double n_ref = static_cast<double>(controls.shape.n_rows);
    double n_tgt = static_cast<double>(targets.shape.n_rows);
    double contin_corr = use_continuity ? 0.5 : 0.0;
    for (std::size_t j = 0; j < controls.n_cols(); ++j) {
        nd::View1<const D> a = controls.values_of(j), b = targets.values_of(j);
        RankSums stored = rank_sum_and_ties<D>(a, b);
        double zeros_ref = n_ref - static_cast<double>(a.len);
        double zeros_tgt = n_tgt - static_cast<double>(b.len);
        double zeros = zeros_ref + zeros_tgt;
        double rank_sum = (stored.rank_sum + zeros * static_cast<double>(b.len)) +
                          zeros_tgt * (((zeros_ref + zeros_tgt) + 1.0) * 0.5);
        double U = rank_sum - ((n_tgt + 1.0) * n_tgt) * 0.5;
        double tie_sum = tie_correct ? (zeros * (zeros * zeros) - zeros) + stored.tie_sum : 0.0;
        auto result =
            compute_pvalue(n_ref, n_tgt, n_ref + n_tgt, tie_sum, U, (n_ref * n_tgt) * 0.5, contin_corr, alternative);
        if (!result) return result.error();
        p.at(j) = result.value().p;
        u.at(j) = U;
        z.at(j) = result.value().z;
    }
    return {};
}

namespace detail {

// The body shared by CSC and CSR input: `cut(rows)` returns the owned CSC sub-matrix of the chunk
// holding the listed rows. The reference block is cut and sorted once; one group block at a time.
template <class D, class I, class Cut>
Result<ChunkTests> ovo_tests(std::size_t chunk_lb, const GroupContainerNamedTuple& grpc, const TestOptions& options,
                             Cut&& cut) {
    std::ptrdiff_t ref = grpc.encoded_ref_group;
    if (ref < 0) return error("Encoded ref group can not be negative. Received {}.", ref);
    auto ref_group = static_cast<std::size_t>(ref);
    // Every cut lists its rows in ascending order in each column: a duplicate entry of the input shows
    // as two equal neighbours.
    auto checked_cut = [&](nd::View1<const std::size_t> rows) -> Result<OwnedCSCMatrix<D, I>> {
        Result<OwnedCSCMatrix<D, I>> block = cut(rows);
        if (!block) return block;
        Status canonical = check_rows(block.value(), chunk_lb);
        if (!canonical) return canonical.error();
        return block;
    };
    Result<OwnedCSCMatrix<D, I>> controls = checked_cut(grpc.rows_of(ref_group));
    if (!controls) return controls.error();
    expect_ok(sort_columns_inplace(controls.value()));

    std::size_t groups = grpc.n_groups();
    std::size_t width = controls.value().n_cols();
    bool expm1_values = options.is_log1p && !options.exp_post_agg;
    nd::Array2<D> summed(groups, width, nd::Order::row_major);
    ChunkTests out = ChunkTests::zeros(groups, width);
    auto store_sums = [&](std::size_t g, const nd::Array1<D>& sums) {
        std::copy_n(sums.data(), width, summed.view().row(g).data);
    };
    for (std::size_t g = 0; g < groups; ++g) {
        if (g == ref_group) {
            out.mark_reference_row(g);
            store_sums(g, sum_axis0(controls.value(), expm1_values));
            continue;
        }
        Result<OwnedCSCMatrix<D, I>> targets = checked_cut(grpc.rows_of(g));
        if (!targets) return targets.error();
        expect_ok(sort_columns_inplace(targets.value()));
        nd::Array1<D> sums = sum_axis0(targets.value(), expm1_values);
        Status tested = single_group_sparse_ovo_mwu_kernel(controls.value(), std::move(targets.value()),
                                                           options.use_continuity, options.tie_correct,
                                                           options.alternative, out.p_values.view().row(g),
                                                           out.u_stats.view().row(g), out.z_scores.view().row(g));
        if (!tested) return tested.error();
        store_sums(g, sums);  // as wide as the controls: the kernel checked the column counts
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
template <class D, class I>
std::size_t rows_touched(const CSCMatrix<D, I>& x, std::size_t lb, std::size_t ub,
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

// CSC input: the chunk is turned into row form once, then each group's rows are gathered from it.
template <class D, class I>
Result<ChunkTests> csc_ovo_mwu_kernel_over_contiguous_col_chunk(const CSCMatrix<D, I>& x,
                                                                const GroupContainerNamedTuple& grpc,
                                                                std::size_t chunk_lb, std::size_t chunk_ub,
                                                                const TestOptions& options) {
    CSCMatrix<D, I> touched = x;
    touched.shape.n_rows = detail::rows_touched(x, chunk_lb, chunk_ub, grpc);
    Result<OwnedCSRMatrix<D, I>> chunk = contig_cols_into_csr(touched, chunk_lb, chunk_ub);
    if (!chunk) return chunk.error();
    return detail::ovo_tests<D, I>(chunk_lb, grpc, options, [&](nd::View1<const std::size_t> rows) {
        return index_rows_into_csc(chunk.value(), rows);
    });
}

// CSR input: each group's rows are cut directly from the input rows.
template <class D, class I>
Result<ChunkTests> csr_ovo_mwu_kernel_over_contiguous_col_chunk(const CSRMatrix<D, I>& x,
                                                                const GroupContainerNamedTuple& grpc,
                                                                std::size_t chunk_lb, std::size_t chunk_ub,
                                                                const TestOptions& options) {
    return detail::ovo_tests<D, I>(chunk_lb, grpc, options, [&](nd::View1<const std::size_t> rows) {
        return index_rows_contig_cols_into_csc(x, chunk_lb, chunk_ub, rows);
    });
}

}  // namespace vesk::sparse
