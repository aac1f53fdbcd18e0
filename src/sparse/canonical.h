// The structure checks of an owned chunk before it is ranked: every row index below the row count and
// no (row, column) stored twice. SciPy accepts duplicate entries (its toarray() adds them up), but
// ranked as they stand they would count as two cells.
#pragma once

#include "types.h"

namespace vesk::sparse {

// {} is the matrix column.
inline constexpr const char* duplicate_entries_text =
    "Duplicate entries in column {} of the sparse matrix: sum them first (scipy.sparse: x.sum_duplicates())";

// Whether rows[n] ascend strictly from at least 0 to below n_rows: the common case, in one pass without
// a branch per row (vectorised). Otherwise the checks below find what is wrong.
template <class I>
bool ascending_below(const I* rows, std::size_t n, std::size_t n_rows) noexcept {
    if (n == 0) return true;
    if (as_position(rows[0]) >= n_rows || as_position(rows[n - 1]) >= n_rows) return false;
    bool out_of_order = false;
    for (std::size_t k = 1; k < n; ++k) out_of_order |= rows[k] <= rows[k - 1];
    return !out_of_order;
}

// Checks every column of `chunk`, whose column j is matrix column first_column + j. A row index not
// below the chunk's row count aborts; a row stored twice in a column is the error above. A column whose
// rows ascend is checked by comparing neighbours; a column out of order (CSC input with unsorted
// indices) by marking the rows it stores, in a per-row buffer made on first need. Since every row is
// below the row count, a column of more entries than rows always has a duplicate.
// Cost: one pass over the entries (two for a column out of order).
// `chunk` is an owned CSC chunk or the columns of a caller's matrix (CSCColumns), whose row indices are
// checked at every read.
template <class Chunk>
Status check_rows(const Chunk& chunk, std::size_t first_column) {
    std::size_t n_rows = chunk.shape.n_rows;
    nd::Buffer<std::size_t> seen_in;  // 1 + the last column out of order that stored the row, or 0
    for (std::size_t j = 0; j < chunk.n_cols(); ++j) {
        auto rows = chunk.indices_of(j);
        if (rows.stride == 1 && ascending_below(rows.data, rows.len, n_rows)) continue;
        bool ascending = true;
        std::size_t previous = 0;
        for (std::size_t k = 0; k < rows.len; ++k) {
            std::size_t r = as_position(rows[k]);
            if (r >= n_rows)
                throw Panic(format("row index {} in column {} is not below the {} rows of the matrix", r,
                                   first_column + j, n_rows));
            if (k > 0 && r <= previous) {
                if (r == previous) return error(duplicate_entries_text, first_column + j);
                ascending = false;
            }
            previous = r;
        }
        if (ascending) continue;
        if (seen_in.empty()) seen_in.assign(n_rows, 0);
        for (std::size_t k = 0; k < rows.len; ++k) {
            // Read again, and checked again: the rows of a caller's matrix may have changed since.
            std::size_t r = as_position(rows[k]);
            check_index(r, n_rows);
            if (seen_in[r] == j + 1) return error(duplicate_entries_text, first_column + j);
            seen_in[r] = j + 1;
        }
    }
    return {};
}

}  // namespace vesk::sparse
