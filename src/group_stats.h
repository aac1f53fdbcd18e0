// Per-group statistics of a column chunk, gathered while the chunk tests read it (or in a pass of their
// own): each group's sum of the values, sum of their squares and number of nonzero values, per column.
// They give the means, variances and expressing fractions reported beside the tests, and the tests
// that need nothing else (the t-tests).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "extraction.h"
#include "groups.h"
#include "result.h"
#include "sorting.h"
#include "sparse/csc.h"
#include "sparse/csr.h"
#include "sparse/types.h"
#include "nd/array.h"

namespace vesk {

// G x W, row g = group code g, column k = matrix column chunk_lb + k; row-major, in double. A sum adds
// its group's values widened to double (a sum of squares their squares, each rounded to double), rows in
// the order the column stores them (ascending for canonical input), from +0: the bits of any other pass
// that adds the same values in the same order. A value counts as nonzero when it is not equal to 0 (NaN
// counts).
struct GroupStats {
    nd::Array2<double> sums;
    nd::Array2<double> squares;
    nd::Array2<double> nonzero;

    static GroupStats zeros(std::size_t groups, std::size_t width) {
        GroupStats stats;
        stats.sums = nd::Array2<double>(groups, width, nd::Order::row_major);
        stats.squares = nd::Array2<double>(groups, width, nd::Order::row_major);
        stats.nonzero = nd::Array2<double>(groups, width, nd::Order::row_major);
        return stats;
    }

    // Adds value k of column c to group code_of(k), which must be below the number of groups (checked).
    template <class T, class CodeOf>
    void add_column(std::size_t c, nd::View1<const T> values, CodeOf&& code_of) {
        start_column();
        std::size_t groups = column_sums_.size();
        for (std::size_t k = 0; k < values.len; ++k) {
            std::size_t g = code_of(k);
            check_index(g, groups);
            double v = static_cast<double>(values[k]);
            column_sums_[g] += v;
            column_squares_[g] += v * v;
            column_counts_[g] += v != 0.0;
        }
        finish_column(c);
    }

    // Adds to column c the values of items[n], ranking items of T values whose payloads are their group
    // codes (below the number of groups: checked when they were made), in the items' order. A zero's
    // key stands for +0, which changes no sum, and is not counted.
    template <class T>
    void add_items(std::size_t c, const RankingItem<T>* items, std::size_t n) {
        constexpr auto zero = SortKey<T>::ordered_bits(T(0));
        start_column();
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t g = RankingItems<T>::payload(items[k]);
            auto key = RankingItems<T>::key(items[k]);
            double v = static_cast<double>(SortKey<T>::value_of(key));
            column_sums_[g] += v;
            column_squares_[g] += v * v;
            column_counts_[g] += key != zero;
        }
        finish_column(c);
    }

  private:
    // A column is summed in a row of its own, in cache, and then stored: each sum still starts at +0 and
    // receives the same values in the same order.
    void start_column() {
        std::size_t groups = sums.rows();
        column_sums_.assign(groups, 0.0);
        column_squares_.assign(groups, 0.0);
        column_counts_.assign(groups, 0);
    }
    void finish_column(std::size_t c) {
        nd::View2<double> s = sums.view(), q = squares.view(), z = nonzero.view();
        for (std::size_t g = 0; g < column_sums_.size(); ++g) {
            s(g, c) += column_sums_[g];
            q(g, c) += column_squares_[g];
            z(g, c) += static_cast<double>(column_counts_[g]);
        }
    }

    std::vector<double> column_sums_;
    std::vector<double> column_squares_;
    std::vector<std::size_t> column_counts_;
};

// The statistics of an owned chunk: each column's stored values, their groups looked up through their
// rows (a row beyond the group codes aborts).
template <class T, class I>
GroupStats group_stats(const sparse::OwnedCSCMatrix<T, I>& chunk, const GroupContainer& grpc) {
    GroupStats stats = GroupStats::zeros(grpc.n_groups(), chunk.n_cols());
    for (std::size_t j = 0; j < chunk.n_cols(); ++j) {
        nd::View1<const I> rows = chunk.indices_of(j);
        stats.add_column(j, chunk.values_of(j),
                         [&](std::size_t k) { return grpc.encoded_groups.at(sparse::as_position(rows[k])); });
    }
    return stats;
}

// The statistics of columns [chunk_lb, chunk_ub) of a dense matrix (rows = cells, any strides). Zeros
// change no sum (a sum that starts at +0 stays +0 when -0 or +0 is added) and are not counted: they
// are skipped. The loops follow the layout; each sum still receives its rows in ascending order.
template <class T>
Result<GroupStats> group_stats(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                               const GroupContainer& grpc) {
    if (chunk_ub > x.cols) return error(chunk_upper_bound_text, chunk_ub, x.cols);
    check_chunk_order(chunk_lb, chunk_ub);
    nd::View2<const T> columns = x.columns(chunk_lb, chunk_ub - chunk_lb);
    std::size_t groups = grpc.n_groups();
    GroupStats stats = GroupStats::zeros(groups, columns.cols);
    if (columns.cols == 0) return stats;
    if (grpc.encoded_groups.len != columns.rows) return error("Group indices not compatible with values to index");
    // The codes are read once and checked: another thread may rewrite the caller's array.
    nd::Buffer<std::uint32_t> codes(columns.rows);
    for (std::size_t r = 0; r < columns.rows; ++r) {
        std::size_t g = grpc.encoded_groups[r];
        check_index(g, groups);
        codes[r] = static_cast<std::uint32_t>(g);
    }
    nd::View2<double> s = stats.sums.view(), q = stats.squares.view(), z = stats.nonzero.view();
    auto add = [&](std::size_t g, std::size_t c, T value) {
        if (value == T(0)) return;
        double v = static_cast<double>(value);
        s(g, c) += v;
        q(g, c) += v * v;
        z(g, c) += 1.0;
    };
    if (columns.row_stride == 1) {
        for (std::size_t c = 0; c < columns.cols; ++c) {
            nd::View1<const T> column = columns.col(c);
            for (std::size_t r = 0; r < columns.rows; ++r) add(codes[r], c, column[r]);
        }
    } else {
        for (std::size_t r = 0; r < columns.rows; ++r)
            for (std::size_t c = 0; c < columns.cols; ++c) add(codes[r], c, columns(r, c));
    }
    return stats;
}

// The statistics of columns [chunk_lb, chunk_ub) of a CSC matrix, read where it is: each stored value's
// group looked up through its row (a row beyond the group codes aborts).
template <class T, class I>
Result<GroupStats> group_stats(const sparse::CSCMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                               const GroupContainer& grpc) {
    nd::Buffer<std::size_t> pointers = sparse::detail::chunk_pointers(x, chunk_lb, chunk_ub);
    if (grpc.encoded_groups.len != x.shape.n_rows) return error("Group indices not compatible with values to index");
    std::size_t groups = grpc.n_groups();
    GroupStats stats = GroupStats::zeros(groups, chunk_ub - chunk_lb);
    // The codes are copied once, checked, in half the width: the lookups of a column walk all of them.
    nd::Buffer<std::uint32_t> codes(grpc.encoded_groups.len);
    for (std::size_t r = 0; r < codes.size(); ++r) {
        std::size_t g = grpc.encoded_groups[r];
        check_index(g, groups);
        codes[r] = static_cast<std::uint32_t>(g);
    }
    for (std::size_t j = 0; j + 1 < pointers.size(); ++j) {
        std::size_t start = pointers[j];
        nd::View1<const T> values{x.data.data + static_cast<std::ptrdiff_t>(start) * x.data.stride,
                                  pointers[j + 1] - start, x.data.stride};
        stats.add_column(j, values, [&](std::size_t k) {
            std::size_t row = sparse::as_position(x.indices[start + k]);
            check_index(row, codes.size());
            return std::size_t{codes[row]};
        });
    }
    return stats;
}

// The statistics of columns [chunk_lb, chunk_ub) of a CSR matrix, read where it is: one walk over the
// rows, each stored value of the chunk added to its group's column. Each sum receives its column's values
// in ascending row order, as a pass over the column does: the same bits. Columns beyond the matrix come
// out empty, as the CSR tests take them. A group code per row, else the error; needs exactly n_rows + 1
// pointers (check_row_count): a row's pointers out of order or beyond the stored entries abort.
template <class T, class I>
Result<GroupStats> group_stats(const sparse::CSRMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                               const GroupContainer& grpc) {
    check_chunk_order(chunk_lb, chunk_ub);
    sparse::check_row_count(x);
    std::size_t n_rows = x.shape.n_rows, groups = grpc.n_groups(), width = chunk_ub - chunk_lb;
    if (grpc.encoded_groups.len != n_rows) return error("Group indices not compatible with values to index");
    GroupStats stats = GroupStats::zeros(groups, width);
    if (width == 0 || groups == 0) return stats;
    std::size_t stored = std::min(x.data.len, x.indices.len);
    // A row adds to one group's row of the statistics, its columns ascending: in cache as it walks.
    nd::View2<double> s = stats.sums.view(), q = stats.squares.view(), z = stats.nonzero.view();
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::size_t first = sparse::as_position(x.indptr[r]), last = sparse::as_position(x.indptr[r + 1]);
        if (first > last || last > stored)
            throw Panic(format("row {} has entries [{}, {}) of {}", r, first, last, stored));
        if (first == last) continue;
        check_index(r, grpc.encoded_groups.len);
        std::size_t g = grpc.encoded_groups[r];
        check_index(g, groups);
        double* row_sums = &s(g, 0);
        double* row_squares = &q(g, 0);
        double* row_counts = &z(g, 0);
        for (std::size_t k = first; k < last; ++k) {
            std::size_t column = sparse::as_position(x.indices[k]);
            if (column < chunk_lb || column >= chunk_ub) continue;
            std::size_t c = column - chunk_lb;
            double v = static_cast<double>(x.data[k]);
            row_sums[c] += v;
            row_squares[c] += v * v;
            row_counts[c] += v != 0.0 ? 1.0 : 0.0;
        }
    }
    return stats;
}

}  // namespace vesk
