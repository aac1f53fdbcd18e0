// The sparse one-vs-rest test over a column chunk: every group against all other cells, the implicit
// zeros never expanded. Each column's stored values are ranked once, and the ranks are credited to the
// groups of their rows; the zeros form one tie block below every stored value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "../chunk_tests.h"
#include "../group_stats.h"
#include "../groups.h"
#include "../ranking.h"
#include "../sparse/canonical.h"
#include "../sparse/csc.h"
#include "../sparse/csr.h"
#include "../sparse/zero_block.h"

namespace vesk::sparse {

// The ranking's error for a column whose rows' codes do not all fit 32 bits, with its largest code.
template <class Rows, class CodeOfRow>
[[gnu::cold, gnu::noinline]] Error wide_code_error(const Rows& rows, CodeOfRow& code_of_row, std::size_t groups) {
    std::size_t largest = 0;
    for (std::size_t k = 0; k < rows.len; ++k) largest = std::max(largest, code_of_row(as_position(rows[k])));
    return error(group_code_out_of_bounds_text, groups, largest);
}

// The tests of one chunk (N rows, W columns) for the G groups of grpc.counts (G x W results) with their
// fold changes. A row's group is encoded_groups[row], looked up once per stored entry and used by
// the ranking and the group sums alike. Each column is ranked and tested for every group before the
// next one; the fold changes follow all tests. Cost per column: one sort of its stored values plus O(G).
// With `stats` (G x W), each group's statistics are added from the same read of each column.
// `chunk` is an owned CSC chunk or the columns of a caller's CSC matrix (CSCColumns).
template <class Chunk>
Result<ChunkTests> sparse_ovr_mwu_kernel(const Chunk& chunk, const GroupContainer& grpc, const TestOptions& options,
                                         GroupStats* stats = nullptr) {
    using T = typename Chunk::value_type;
    using I = typename Chunk::index_type;
    std::size_t n_rows = chunk.shape.n_rows, groups = grpc.n_groups();
    // Every row needs its group: a row the container does not describe would count as a zero of the rest
    // of every group. (A stored entry in such a row aborts as well, below; the dense test refuses both.)
    if (chunk.n_cols() > 0 && grpc.encoded_groups.len < n_rows)
        throw Panic(
            format("the matrix has {} rows but the group container describes {}", n_rows, grpc.encoded_groups.len));
    double n = static_cast<double>(n_rows);
    ChunkTests out = ChunkTests::zeros(groups, chunk.n_cols());
    nd::Array1<double> rank_sums(groups);
    nd::Array1<std::size_t> stored_per_group(groups);
    nd::Array2<double> summed(chunk.n_cols(), groups, nd::Order::row_major);  // transposed: a row per column
    nd::Buffer<std::uint32_t> codes;
    nd::Buffer<float> scratch;
    GroupRanker<T> rank_column;
    // The codes of the rows a column can hold, read once into 16 bits when they all fit them (up to
    // 65,536 groups): the lookups of every column then stay in cache. Otherwise every lookup reads the
    // container (a code beyond the groups is an error the ranking reports with its value).
    std::size_t described = std::min(grpc.encoded_groups.len, n_rows);
    nd::Buffer<std::uint16_t> row_codes(described);
    bool narrow = true;
    for (std::size_t r = 0; r < described && narrow; ++r) {
        std::size_t g = grpc.encoded_groups[r];
        narrow = g <= std::numeric_limits<std::uint16_t>::max();
        row_codes[r] = static_cast<std::uint16_t>(g);
    }
    auto code_of_row = [&](std::size_t row) -> std::size_t {
        if (!narrow) return grpc.encoded_groups.at(row);
        check_index(row, described);
        return row_codes[row];
    };
    // The fold changes' sums of float values are the statistics' sums: the same values, widened to
    // double and added in the same order.
    bool sums_from_stats = stats != nullptr && std::is_same_v<T, float> && !options.expm1_values();
    for (std::size_t j = 0; j < chunk.n_cols(); ++j) {
        nd::View1<const T> values = chunk.values_of(j);
        nd::View1<const I> rows = chunk.indices_of(j);
        codes.resize(values.len);
        bool wide_code = false;  // beyond 32 bits, so beyond the groups
        for (std::size_t k = 0; k < values.len; ++k) {
            std::size_t code = code_of_row(as_position(rows[k]));
            wide_code |= code > std::numeric_limits<std::uint32_t>::max();
            codes[k] = static_cast<std::uint32_t>(code);
        }
        if (wide_code) return wide_code_error(rows, code_of_row, groups);
        std::fill_n(rank_sums.data(), groups, 0.0);
        std::fill_n(stored_per_group.data(), groups, std::size_t{0});
        double tie_sum = 0.0;
        // Checks every code against the groups before anything is added.
        Status ranked =
            rank_column(values, CodeArray{codes.data()}, rank_sums.view(), stored_per_group.data(), tie_sum);
        if (!ranked) return ranked.error();

        double zeros = static_cast<double>(n_rows - values.len);
        tie_sum += zero_block_ties(zeros);
        for (std::size_t g = 0; g < groups; ++g) {
            double n_group = static_cast<double>(grpc.counts[g]);
            double stored = static_cast<double>(stored_per_group[g]);
            double rank_sum = with_zero_block(rank_sums[g], stored, n_group - stored, zeros);
            Status tested = out.put(g, j, rank_sum, n - n_group, n_group, n, tie_sum, options);
            if (!tested) return tested.error();
        }
        if (stats != nullptr) stats->add_column(j, values, [&](std::size_t k) { return codes[k]; });
        if (sums_from_stats) {
            for (std::size_t g = 0; g < groups; ++g) summed.view()(j, g) = stats->sums.view()(g, j);
        } else {
            add_to_group_sums(values, codes.data(), options.expm1_values(), summed.view().row(j), scratch);
        }
    }

    return std::move(out).with_fold_changes(
        fold_change_from_summed_expr(std::as_const(summed).view().transposed(), grpc, options.expm1_means()));
}

// The one-vs-rest chunk test of a CSC or CSR matrix, with `stats` (made G x W here) the group statistics
// too. CSC columns are read where they are; a CSR chunk is cut out once, in column form.
struct OneVsRest {
    template <class Matrix>
    Result<ChunkTests> operator()(const Matrix& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainer& grpc, const TestOptions& options,
                                  GroupStats* stats = nullptr) const {
        if constexpr (std::is_same_v<Matrix, CSCMatrix<typename Matrix::value_type, typename Matrix::index_type>>) {
            return tests_of(CSCColumns(x, chunk_lb, chunk_ub), chunk_lb, grpc, options, stats);
        } else {
            auto chunk = chunk_to_csc(x, chunk_lb, chunk_ub);
            if (!chunk) return chunk.error();
            return tests_of(chunk.value(), chunk_lb, grpc, options, stats);
        }
    }

  private:
    template <class Chunk>
    static Result<ChunkTests> tests_of(const Chunk& chunk, std::size_t chunk_lb, const GroupContainer& grpc,
                                       const TestOptions& options, GroupStats* stats) {
        Status canonical = check_rows(chunk, chunk_lb);
        if (!canonical) return canonical.error();
        if (stats != nullptr) *stats = GroupStats::zeros(grpc.n_groups(), chunk.n_cols());
        return sparse_ovr_mwu_kernel(chunk, grpc, options, stats);
    }
};

}  // namespace vesk::sparse
