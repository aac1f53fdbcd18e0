// Operations on CSR matrices: cutting rows restricted to a column chunk into CSC form, and the left
// binary search that finds the chunk inside a row.
#pragma once

#include <optional>

#include "transpose.h"

namespace vesk::sparse {

// The number of leading entries of `sorted` (a run of I, ascending, not checked) that are below
// `value`, by a branch-free binary search with signed comparisons. A value that does not fit I aborts.
template <class I>
std::size_t searchsorted_left(nd::View1<const I> sorted, std::size_t value) {
    I v = to_index<I>(value);
    if (sorted.empty()) return 0;
    std::size_t base = 0, size = sorted.len;
    while (size > 1) {
        std::size_t half = size / 2;
        if (sorted[base + half] < v) base += half;
        size -= half;
    }
    return base + (sorted[base] < v ? 1 : 0);
}

namespace detail {

// Where a row's entries inside the chunk lie: positions [begin, end) of data and indices.
struct RowSpan {
    std::size_t begin = 0, end = 0;
};

enum class ReversedRow { empty, abort };

// The entries of CSR row `row` whose column lies in [lb, ub), found by two binary searches in the row's
// (ascending) column indices. Aborts when the row has no pointer pair or its range runs past the arrays;
// a reversed range is an empty row or an abort as `reversed` says. A row of two or more entries whose
// column indices are not one run of memory is the contiguity error. An entry found in the span with a
// column outside the chunk (an unsorted row) aborts.
template <class D, class I>
Result<RowSpan> chunk_of_row(const CompressedView<D, I>& x, std::size_t row, std::size_t lb, std::size_t ub,
                             ReversedRow reversed) {
    check_pointer_pair(row, x.indptr.len);
    std::size_t first = as_position(x.indptr[row]), last = as_position(x.indptr[row + 1]);
    if (first > last) {
        if (reversed == ReversedRow::abort) throw Panic(format("row {} has a reversed pointer range", row));
        return RowSpan{};
    }
    if (last > x.indices.len || last > x.data.len)
        throw Panic(format("row {} runs to entry {} of {} values and {} indices", row, last, x.data.len, x.indices.len));
    if (last - first >= 2 && x.indices.stride != 1) return error("CSR indices should a C-contiguous array.");
    nd::View1<const I> columns{x.indices.data + static_cast<std::ptrdiff_t>(first) * x.indices.stride, last - first,
                               x.indices.stride};
    RowSpan span{first + searchsorted_left(columns, lb), first + searchsorted_left(columns, ub)};
    for (std::size_t p = span.begin; p < span.end; ++p) {
        std::size_t column = as_position(x.indices[p]);
        if (column < lb || column >= ub) throw Panic(format("row {} is not sorted by column", row));
    }
    return span;
}

// The listed rows (or all n_rows rows) of x cut to [lb, ub), transposed to CSC: output row j is the
// j-th row visited. `spans` were found by chunk_of_row; entries are placed by ascending output row.
template <class D, class I>
OwnedCSCMatrix<D, I> place_row_spans(const CompressedView<D, I>& x, std::size_t lb, std::size_t ub,
                                     const nd::Buffer<RowSpan>& spans) {
    Shape shape{spans.size(), ub - lb};
    auto columns = transpose_by_counting<D, I>(shape.n_cols, shape, [&](auto&& emit) {
        for (std::size_t j = 0; j < spans.size(); ++j)
            for (std::size_t p = spans[j].begin; p < spans[j].end; ++p)
                emit(as_position(x.indices[p]) - lb, j, x.data[p]);
    });
    return OwnedCSCMatrix<D, I>{std::move(columns)};
}

}  // namespace detail

// All rows of x restricted to columns [lb, ub), as an owned CSC matrix n_rows x W; ub may lie beyond
// the matrix (the missing columns come out empty). Needs n_rows + 1 pointers. Every row with two or
// more entries needs contiguous column indices ("CSR indices should a C-contiguous array.").
// Cost: two binary searches per row, two passes over the chunk's entries.
template <class D, class I>
Result<OwnedCSCMatrix<D, I>> contig_col_chunk_into_csc(const CSRMatrix<D, I>& x, std::size_t lb, std::size_t ub) {
    if (lb > ub) throw Panic(format("chunk lower bound {} is larger than its upper bound {}", lb, ub));
    std::size_t n_rows = x.shape.n_rows;
    // The shape must not size the per-row buffer beyond the rows that indptr describes.
    if (x.indptr.len == 0 ? n_rows > 0 : n_rows > x.indptr.len - 1)
        throw Panic(format("{} rows but indptr has {} entries", n_rows, x.indptr.len));
    nd::Buffer<detail::RowSpan> spans(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        auto span = detail::chunk_of_row(x, i, lb, ub, detail::ReversedRow::empty);
        if (!span) return span.error();
        spans[i] = span.value();
    }
    return detail::place_row_spans(x, lb, ub, spans);
}

// The listed rows of x (any order, repeats allowed) restricted to columns [lb, ub), as an owned CSC
// matrix len(rows) x W; output row j is rows[j]. Column indices must be contiguous when there are two
// or more. Output row numbers that do not fit I are the error "Can't format row index into generic
// integer: {}". Cost: proportional to the listed rows' entries.
template <class D, class I>
Result<OwnedCSCMatrix<D, I>> index_rows_contig_cols_into_csc(const CSRMatrix<D, I>& x, std::size_t lb,
                                                             std::size_t ub, nd::View1<const std::size_t> rows) {
    if (lb > ub) throw Panic(format("chunk lower bound {} is larger than its upper bound {}", lb, ub));
    if (!x.indices.contiguous()) return error("CSR indices should a C-contiguous array.");
    nd::Buffer<detail::RowSpan> spans(rows.len);
    for (std::size_t j = 0; j < rows.len; ++j) {
        // Cannot be the contiguity error: that was checked for the whole of indices above.
        spans[j] = detail::chunk_of_row(x, rows[j], lb, ub, detail::ReversedRow::abort).value();
        if (spans[j].end > spans[j].begin && j > static_cast<std::size_t>(std::numeric_limits<I>::max()))
            return error("Can't format row index into generic integer: {}", j);
    }
    return detail::place_row_spans(x, lb, ub, spans);
}

// The listed rows of an owned CSR chunk (its columns already the chunk's) as an owned CSC matrix
// len(rows) x n_cols; output row j is rows[j]. Cost: proportional to the listed rows' entries.
template <class D, class I>
Result<OwnedCSCMatrix<D, I>> index_rows_into_csc(const OwnedCSRMatrix<D, I>& x, nd::View1<const std::size_t> rows) {
    std::size_t n_cols = x.shape.n_cols;
    for (std::size_t j = 0; j < rows.len; ++j) check_pointer_pair(rows[j], x.indptr.size());
    Shape shape{rows.len, n_cols};
    auto columns = detail::transpose_by_counting<D, I>(n_cols, shape, [&](auto&& emit) {
        for (std::size_t j = 0; j < rows.len; ++j) {
            std::size_t r = rows[j];
            for (std::size_t p = static_cast<std::size_t>(x.indptr[r]); p < static_cast<std::size_t>(x.indptr[r + 1]); ++p)
                emit(as_position(x.indices[p]), j, x.data[p]);
        }
    });
    return OwnedCSCMatrix<D, I>{std::move(columns)};
}

}  // namespace vesk::sparse
