// The sparse one-vs-rest test over a column chunk: every group against all other cells, the implicit
// zeros never expanded. Each column's stored values are ranked once, in one argsort, and the ranks are
// credited to the groups of their rows; the zeros form one tie block below every stored value.
#pragma once

#include <string_view>

#include "../chunk_tests.h"
#include "../groups.h"
#include "../ranking.h"
#include "../sparse/canonical.h"
#include "../sparse/csc.h"
#include "../sparse/csr.h"
#include "../stats.h"

namespace vesk::sparse {

struct OvrTests {
    nd::Array2<double> p_values, u_stats, z_scores;
};

// The tests of one chunk (N rows, W columns) for the G groups of grpc.counts; a row's group is
// encoded_groups[row], looked up per stored entry. Each column is ranked and tested for every group
// before the next one. Cost per column: one sort of its stored values plus O(G).
template <class D, class I>
Result<OvrTests> sparse_ovr_mwu_kernel(const OwnedCSCMatrix<D, I>& chunk, const GroupContainerNamedTuple& grpc,
                                       bool use_continuity, bool tie_correct, std::string_view alternative) {
    std::size_t n_rows = chunk.shape.n_rows, width = chunk.n_cols(), groups = grpc.n_groups();
    double n = static_cast<double>(n_rows);
    double contin_corr = use_continuity ? 0.5 : 0.0;
    nd::Array1<double> n_group(groups), n_rest(groups), mu(groups), half(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        n_group[g] = static_cast<double>(grpc.counts[g]);
        n_rest[g] = n - n_group[g];
        mu[g] = (n_rest[g] * n_group[g]) * 0.5;
        half[g] = (n_group[g] * (n_group[g] + 1.0)) * 0.5;
    }

    OvrTests out{nd::Array2<double>(groups, width, nd::Order::row_major),
                 nd::Array2<double>(groups, width, nd::Order::row_major),
                 nd::Array2<double>(groups, width, nd::Order::row_major)};
    nd::Array1<double> rank_sums(groups);
    nd::Array1<std::size_t> stored_per_group(groups);
    GroupRanker<D> rank_column;
    for (std::size_t j = 0; j < width; ++j) {
        nd::View1<const D> values = chunk.values_of(j);
        nd::View1<const I> rows = chunk.indices_of(j);
        std::fill_n(rank_sums.data(), groups, 0.0);
        std::fill_n(stored_per_group.data(), groups, std::size_t{0});
        double tie_sum = 0.0;
        auto code_of = [&](std::size_t k) { return grpc.encoded_groups.at(as_position(rows[k])); };
        Status ranked = rank_column(values, code_of, rank_sums.view(), stored_per_group.data(), tie_sum);
        if (!ranked) return ranked.error();

        double zeros = static_cast<double>(n_rows - values.len);
        for (std::size_t g = 0; g < groups; ++g) {
            double stored = static_cast<double>(stored_per_group[g]);
            double group_zeros = n_group[g] - stored;
            rank_sums[g] += stored * zeros;
            rank_sums[g] += (group_zeros * (zeros + 1.0)) * 0.5;
        }
        tie_sum += zeros * (zeros * zeros) - zeros;
        for (std::size_t g = 0; g < groups; ++g) {
            double U = rank_sums[g] - half[g];
            auto result = compute_pvalue(n_rest[g], n_group[g], n, tie_correct ? tie_sum : 0.0, U, mu[g], contin_corr,
                                         alternative);
            if (!result) return result.error();
            out.p_values.view()(g, j) = result.value().p;
            out.u_stats.view()(g, j) = U;
            out.z_scores.view()(g, j) = result.value().z;
        }
    }
    return out;
}

namespace detail {

template <class D, class I>
Result<ChunkTests> ovr_tests(Result<OwnedCSCMatrix<D, I>> chunk, std::size_t chunk_lb,
                             const GroupContainerNamedTuple& grpc, const TestOptions& options) {
    if (!chunk) return chunk.error();
    Status canonical = check_rows(chunk.value(), chunk_lb);
    if (!canonical) return canonical.error();
    auto tests = sparse_ovr_mwu_kernel(chunk.value(), grpc, options.use_continuity, options.tie_correct,
                                       options.alternative);
    if (!tests) return tests.error();
    auto fold_changes = csc_fold_change(chunk.value(), grpc, options.is_log1p, options.exp_post_agg);
    if (!fold_changes) return fold_changes.error();
    OvrTests& t = tests.value();
    return ChunkTests{std::move(t.p_values), std::move(t.u_stats), std::move(t.z_scores),
                      std::move(fold_changes.value())};
}

}  // namespace detail

template <class D, class I>
Result<ChunkTests> csc_ovr_mwu_kernel_over_contiguous_col_chunk(const CSCMatrix<D, I>& x,
                                                                const GroupContainerNamedTuple& grpc,
                                                                std::size_t chunk_lb, std::size_t chunk_ub,
                                                                const TestOptions& options) {
    return detail::ovr_tests(contig_col_chunk_into_csc(x, chunk_lb, chunk_ub), chunk_lb, grpc, options);
}

template <class D, class I>
Result<ChunkTests> csr_ovr_mwu_kernel_over_contiguous_col_chunk(const CSRMatrix<D, I>& x,
                                                                const GroupContainerNamedTuple& grpc,
                                                                std::size_t chunk_lb, std::size_t chunk_ub,
                                                                const TestOptions& options) {
    return detail::ovr_tests(contig_col_chunk_into_csc(x, chunk_lb, chunk_ub), chunk_lb, grpc, options);
}

}  // namespace vesk::sparse
