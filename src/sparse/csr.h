// Operations on CSR matrices: cutting rows restricted to a column chunk into CSC form, and the left
// binary search that finds the chunk inside a row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "../groups.h"
#include "../prefetch.h"
#include "transpose.h"

namespace vesk::sparse {

// The error of column indices that a search needs in one run of memory and that are strided.
inline constexpr const char* csr_indices_not_contiguous = "CSR indices should a C-contiguous array.";

// A CSR matrix has n_rows + 1 row pointers. A shape that says otherwise aborts: the rows a test ranks
// would not be the rows that the group container counts, and the one-vs-rest test would rank fewer
// cells than its groups hold (a negative U); rows past the shape would be silently dropped.
template <class T, class I>
void check_row_count(const CSRMatrix<T, I>& x) {
    if (x.indptr.len == 0 || x.shape.n_rows != x.indptr.len - 1)
        throw Panic(format("{} rows but indptr has {} entries", x.shape.n_rows, x.indptr.len));
}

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

// The first position of the run a[0 .. len) not below v, searched outward from `guess`: galloping to
// bracket it, then bisecting. On an ascending run this is searchsorted_left(a, v); on any run it ends
// with a position in [0, len].
template <class I>
std::size_t lower_bound_near(nd::View1<const I> a, I v, std::size_t guess) {
    std::size_t len = a.len;
    if (len == 0) return 0;
    std::size_t probe = std::min(guess, len - 1), lo = 0, hi = len, step = 1;
    if (a[probe] < v) {  // the answer lies in (probe, len]
        for (;; step *= 2) {
            std::size_t next = probe + step;
            if (next >= len || !(a[next] < v)) {
                lo = probe + 1;
                hi = std::min(next, len);
                break;
            }
            probe = next;
        }
    } else {  // the answer lies in [0, probe]
        for (hi = probe;; step *= 2) {
            if (probe == 0) break;
            std::size_t next = probe > step ? probe - step : 0;
            if (a[next] < v) {
                lo = next + 1;
                break;
            }
            hi = probe = next;
        }
    }
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (a[mid] < v) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Cuts rows of a CSR matrix to the columns [lb, ub) and transposes them to CSC. Each row's chunk is
// located by lower_bound_near and scanned up to ub, counting its entries per column; the placing pass
// then revisits the chunk of every row. Both passes jump from row to row through memory, so each asks
// for the rows ahead early. Rows of one matrix put similar shares of their entries before a given
// column: the share seen in the rows cut so far guesses where the next row's chunk starts (and what to
// prefetch), and the search then mostly touches one cache line per row.
template <class T, class I>
class RowCutter {
  public:
    // For `rows` rows to be cut; lb <= ub. Chunk bounds that do not fit I abort when there are rows.
    RowCutter(const CompressedView<T, I>& x, std::size_t lb, std::size_t ub, std::size_t rows)
        : x_(x),
          lb_(lb),
          ub_(ub),
          lb_index_(rows > 0 ? to_index<I>(lb) : I{0}),
          ub_index_(rows > 0 ? to_index<I>(ub) : I{0}),
          transposer_(ub - lb),
          share_before_(x.shape.n_cols == 0 ? 0 : fraction(std::min(lb, x.shape.n_cols), x.shape.n_cols)) {
        spans_.reserve(rows);
    }

    // Asks the memory system early for where `row` will be searched; rows past indptr are ignored.
    void prefetch(std::size_t row) const {
        if (x_.indptr.len == 0 || row >= x_.indptr.len - 1) return;
        std::size_t first = as_position(x_.indptr[row]), last = as_position(x_.indptr[row + 1]);
        if (first >= last || last > x_.indices.len || last > x_.data.len) return;
        std::size_t at = first + guess(last - first);
        prefetch_line(&x_.indices[at]);
        prefetch_line(&x_.data[at]);
    }

    // Cuts `row`, the next output row, and returns how many of its entries lie in the chunk. Aborts when
    // the row has no pointer pair, its range is reversed (a decreasing indptr: rows would share entries)
    // or runs past the arrays. With `require_contiguous`, a row of two or more entries whose column
    // indices are not one run of memory is the contiguity error. An entry of the chunk out of column
    // order (an unsorted row) aborts.
    Result<std::size_t> cut(std::size_t row, bool require_contiguous) {
        check_pointer_pair(row, x_.indptr.len);
        std::size_t first = as_position(x_.indptr[row]), last = as_position(x_.indptr[row + 1]);
        if (first > last) throw Panic(format("row {} has a reversed pointer range", row));
        if (last > x_.indices.len || last > x_.data.len)
            throw Panic(
                format("row {} runs to entry {} of {} values and {} indices", row, last, x_.data.len, x_.indices.len));
        if (require_contiguous && last - first >= 2 && x_.indices.stride != 1) return error(csr_indices_not_contiguous);
        I lb = lb_index_, ub = ub_index_;
        nd::View1<const I> columns{x_.indices.data + static_cast<std::ptrdiff_t>(first) * x_.indices.stride,
                                   last - first, x_.indices.stride};
        std::size_t before = lower_bound_near(columns, lb, guess(last - first));
        if (columns.len > 0) {
            auto seen = static_cast<std::int64_t>(fraction(before, columns.len));
            share_before_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(share_before_) +
                                                       (seen - static_cast<std::int64_t>(share_before_)) / 8);
        }
        std::size_t p = first + before;
        std::size_t begin = p;
        for (; p < last; ++p) {
            I column = x_.indices[p];
            if (column >= ub) break;
            if (column < lb) throw Panic(format("row {} is not sorted by column", row));
            transposer_.count(static_cast<std::size_t>(column - lb));
        }
        spans_.push_back({begin, p});
        return p - begin;
    }

    // The rows cut so far as an owned CSC matrix: output row j is the j-th row cut.
    OwnedCSCMatrix<T, I> into_csc() {
        Shape shape{spans_.size(), ub_ - lb_};
        auto lb = static_cast<std::size_t>(lb_);
        return {transposer_.place(shape, [&](auto&& emit) {
            for (std::size_t j = 0; j < spans_.size(); ++j) {
                if (j + ahead < spans_.size() && spans_[j + ahead].end > spans_[j + ahead].begin) {
                    prefetch_line(&x_.indices[spans_[j + ahead].begin]);
                    prefetch_line(&x_.data[spans_[j + ahead].begin]);
                }
                for (std::size_t p = spans_[j].begin; p < spans_[j].end; ++p)
                    emit(as_position(x_.indices[p]) - lb, j, x_.data[p]);
            }
        })};
    }

    static constexpr std::size_t ahead = 32;  // rows between a prefetch and the pass that needs them

  private:
    // Where a row's entries inside the chunk lie: positions [begin, end) of data and indices.
    struct Span {
        std::size_t begin = 0, end = 0;
    };

    // part / whole (part <= whole, whole > 0) as a fraction with 32 bits after the point.
    static std::uint64_t fraction(std::size_t part, std::size_t whole) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(part) << 32) / whole);
    }

    // Where lb is expected in a row of `len` entries: at most len - 1.
    std::size_t guess(std::size_t len) const {
        if (len == 0) return 0;
        return static_cast<std::size_t>((static_cast<unsigned __int128>(len - 1) * share_before_) >> 32);
    }

    const CompressedView<T, I>& x_;
    std::size_t lb_, ub_;
    I lb_index_, ub_index_;
    Transposer<T, I> transposer_;
    std::uint64_t share_before_;  // running mean share of a row's entries below lb, 32 bits after the point
    nd::Buffer<Span> spans_;
};

}  // namespace detail

// All rows of x restricted to columns [lb, ub), as an owned CSC matrix n_rows x W; ub may lie beyond
// the matrix (the missing columns come out empty). Needs exactly n_rows + 1 pointers (check_row_count),
// which also keeps the shape from sizing the per-row buffer. Every row with two or more entries needs
// contiguous column indices ("CSR indices should a C-contiguous array.").
// Cost: a search near the chunk's expected place in each row and two passes over the chunk's entries.
template <class T, class I>
Result<OwnedCSCMatrix<T, I>> chunk_to_csc(const CSRMatrix<T, I>& x, std::size_t lb, std::size_t ub) {
    check_chunk_order(lb, ub);
    check_row_count(x);
    std::size_t n_rows = x.shape.n_rows;
    detail::RowCutter<T, I> cutter(x, lb, ub, n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        cutter.prefetch(i + cutter.ahead);
        auto cut = cutter.cut(i, true);
        if (!cut) return cut.error();
    }
    return cutter.into_csc();
}

// The listed rows of x (any order, repeats allowed) restricted to columns [lb, ub), as an owned CSC
// matrix len(rows) x W; output row j is rows[j]. Needs exactly n_rows + 1 pointers (check_row_count).
// Column indices must be contiguous when there are two or more. Output row numbers that do not fit I are
// the error "Can't format row index into generic integer: {}". Cost: proportional to the listed rows'
// entries.
template <class T, class I>
Result<OwnedCSCMatrix<T, I>> rows_of_chunk_to_csc(const CSRMatrix<T, I>& x, std::size_t lb, std::size_t ub,
                                                  nd::View1<const std::size_t> rows) {
    check_chunk_order(lb, ub);
    check_row_count(x);
    if (!x.indices.contiguous()) return error(csr_indices_not_contiguous);
    detail::RowCutter<T, I> cutter(x, lb, ub, rows.len);
    for (std::size_t j = 0; j < rows.len; ++j) {
        if (j + cutter.ahead < rows.len) cutter.prefetch(rows[j + cutter.ahead]);
        std::size_t row = rows[j];
        // A row the shape does not have is refused like a row past indptr, whatever indptr holds.
        check_index(row, x.shape.n_rows);
        // Cannot be the contiguity error: indices as a whole were checked above.
        std::size_t in_chunk = cutter.cut(row, false).value();
        if (in_chunk > 0 && j > static_cast<std::size_t>(std::numeric_limits<I>::max()))
            return error("Can't format row index into generic integer: {}", j);
    }
    return cutter.into_csc();
}

// The listed rows of an owned CSR chunk (its columns already the chunk's) as an owned CSC matrix
// len(rows) x n_cols; output row j is rows[j]. Cost: proportional to the listed rows' entries.
template <class T, class I>
OwnedCSCMatrix<T, I> rows_to_csc(const OwnedCSRMatrix<T, I>& x, nd::View1<const std::size_t> rows) {
    std::size_t n_cols = x.shape.n_cols;
    nd::Buffer<std::size_t> listed = owned_copy(rows);  // both passes must see the rows checked here
    for (std::size_t r : listed) check_pointer_pair(r, x.indptr.size());
    Shape shape{rows.len, n_cols};
    auto columns = detail::transpose_by_counting<T, I>(n_cols, shape, [&](auto&& emit) {
        for (std::size_t j = 0; j < listed.size(); ++j) {
            std::size_t r = listed[j];
            for (std::size_t p = static_cast<std::size_t>(x.indptr[r]); p < static_cast<std::size_t>(x.indptr[r + 1]);
                 ++p)
                emit(as_position(x.indices[p]), j, x.data[p]);
        }
    });
    return OwnedCSCMatrix<T, I>{std::move(columns)};
}

}  // namespace vesk::sparse
