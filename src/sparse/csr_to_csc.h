// A whole CSR matrix in CSC form, made by blocks of rows on several threads: each block counts its
// entries per column, the counts give every block its place in each column, and each block then
// places its entries. Each column's rows come out ascending, whatever the order within the input rows.
//
// Placing scatters every entry to one of n_cols places far apart in memory. Written one at a time, each
// entry costs a cache line read for ownership and most of it written back later; so each block stages
// a line of values and of row numbers per column in a buffer of its own (software write-combining) and
// writes the line out whole when it fills, bypassing the caches where the machine can (non-temporal
// stores): the output is written once, in full lines, and never read. Beyond a number of columns the
// staging would not stay in the caches and takes too much memory: there, entries are placed one by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../threads.h"
#include "csr.h"
#include "types.h"

namespace vesk::sparse {

// The entries the CSR matrix x holds, after checking that its pointers can be followed: n_rows + 1 of
// them (check_row_count), the last within data and indices. Anything else aborts.
template <class T, class I>
std::size_t stored_entries(const CSRMatrix<T, I>& x) {
    check_row_count(x);
    std::size_t nnz = as_position(x.indptr[x.shape.n_rows]);
    if (nnz > x.data.len || nnz > x.indices.len)
        throw Panic(format("indptr points to entry {} of {} values and {} indices", nnz, x.data.len, x.indices.len));
    return nnz;
}

namespace detail {

[[noreturn, gnu::cold, gnu::noinline]] inline void column_changed(std::size_t c) {
    throw Panic(format("the entries of column {} changed while they were read", c));
}

// Copies `bytes` (a multiple of 64) from the line-aligned `from` to `to`, past the caches when `to` is
// line-aligned too (`streaming`) and the machine has non-temporal stores.
inline void write_lines(void* to, const void* from, std::size_t bytes, [[maybe_unused]] bool streaming) noexcept {
#if defined(__SSE2__)
    if (streaming) {
        auto* out = static_cast<__m128i*>(to);
        const auto* in = static_cast<const __m128i*>(from);
        for (std::size_t i = 0; i < bytes / sizeof(__m128i); ++i) _mm_stream_si128(out + i, _mm_load_si128(in + i));
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

// Orders the non-temporal stores before whatever the thread does next (they are weakly ordered).
inline void finish_streaming() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// One block's placing through a staged line per column. Column c's entries go to positions
// [begin[c], end[c]) of data and indices, in the order they are put. Positions are counted with a bias
// (width plus the entries that data lies into its first cache line), so that a line of `width`
// positions from a multiple of width lands on whole cache lines of data. Nothing is written outside
// [begin[c], end[c]): a column given more entries than that aborts before the write, and one given
// fewer in finish().
template <class T, class I>
class StagedColumns {
  public:
    static constexpr std::size_t line_bytes = 64;
    static constexpr std::size_t width = line_bytes / std::min(sizeof(T), sizeof(I));  // entries per line

    // begin and end hold n_cols positions each.
    StagedColumns(T* data, I* indices, const std::size_t* begin, const std::size_t* end, std::size_t n_cols)
        : data_(data), indices_(indices), values_(n_cols), rows_(n_cols), columns_(n_cols) {
        std::size_t value_items = address(data) / sizeof(T), index_items = address(indices) / sizeof(I);
        bias_ = width + value_items % width;
        streaming_values_ = address(data) % sizeof(T) == 0;
        // The row numbers' lines are cache-line aligned too when they lie as far into their cache line as
        // the values, counted in entries (as NumPy's arrays of types of one size mostly do).
        constexpr std::size_t per_line = line_bytes / sizeof(I);
        streaming_indices_ =
            streaming_values_ && address(indices) % sizeof(I) == 0 && index_items % per_line == value_items % per_line;
        for (std::size_t c = 0; c < n_cols; ++c) {
            std::size_t first = begin[c] + bias_;
            columns_[c] = {c * width + first % width, first - first % width, first, end[c] + bias_};
        }
    }

    // Staging memory per column.
    static constexpr std::size_t bytes_per_column = width * (sizeof(T) + sizeof(I)) + 4 * sizeof(std::size_t);

    // Stages the entries [first, last) of one row, which column_of(k) and value_of(k) read, and writes
    // each column's line out when it fills. Aborts on a column not below n_cols.
    template <class ColumnOf, class ValueOf>
    void put_row(std::size_t first, std::size_t last, I row, ColumnOf&& column_of, ValueOf&& value_of) {
        T* values = values_.data();
        I* rows = rows_.data();
        Column* columns = columns_.data();
        std::size_t n_cols = columns_.size();
        for (std::size_t k = first; k < last; ++k) {
            std::size_t c = as_position(column_of(k));
            check_index(c, n_cols);
            std::size_t at = columns[c].slot++;
            values[at] = value_of(k);
            rows[at] = row;
            if ((at + 1) % width == 0) flush(c);
        }
    }

    // Writes the entries still staged; aborts if a column did not get all of its entries.
    void finish() {
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const Column& column = columns_[c];
            std::size_t last = column.line + (column.slot - c * width);
            if (last != column.end) column_changed(c);
            write_part(c, std::max(column.line, column.first), last);
        }
        finish_streaming();
    }

  private:
    struct Column {
        std::size_t slot;   // the staging entry of the column's next entry
        std::size_t line;   // the biased position of the staged line
        std::size_t first;  // the biased positions of the column's entries: [first, end)
        std::size_t end;
    };

    static std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

    // Writes column c's full line: whole within the column's positions but for the first line, which
    // the cold path writes.
    [[gnu::always_inline]] void flush(std::size_t c) {
        Column& column = columns_[c];
        std::size_t line = column.line;
        if (line + width > column.end || line < column.first) [[unlikely]] {
            flush_first(c);
            return;
        }
        std::size_t at = line - bias_;
        write_lines(data_ + at, values_.line(c), width * sizeof(T), streaming_values_);
        write_lines(indices_ + at, rows_.line(c), width * sizeof(I), streaming_indices_);
        column.line = line + width;
        column.slot = c * width;
    }

    [[gnu::noinline, gnu::cold]] void flush_first(std::size_t c) {
        Column& column = columns_[c];
        if (column.line + width > column.end) column_changed(c);
        write_part(c, column.first, column.line + width);
        column.line += width;
        column.slot = c * width;
    }

    // Writes the staged positions [first, last) of column c's line (biased), with ordinary stores.
    void write_part(std::size_t c, std::size_t first, std::size_t last) {
        if (first >= last) return;
        std::size_t from = first - columns_[c].line, at = first - bias_, n = last - first;
        std::memcpy(data_ + at, values_.line(c) + from, n * sizeof(T));
        std::memcpy(indices_ + at, rows_.line(c) + from, n * sizeof(I));
    }

    // A cache-line aligned line of `width` values (or row numbers) per column.
    template <class U>
    class Lines {
      public:
        explicit Lines(std::size_t n) : lines_(n) {}
        U* data() noexcept { return reinterpret_cast<U*>(lines_.data()); }
        const U* line(std::size_t c) const noexcept { return lines_[c].items; }

      private:
        struct alignas(line_bytes) Line {
            U items[width];
        };
        nd::Buffer<Line> lines_;
    };

    T* data_;
    I* indices_;
    Lines<T> values_;
    Lines<I> rows_;
    nd::Buffer<Column> columns_;
    std::size_t bias_ = 0;
    bool streaming_values_ = false;
    bool streaming_indices_ = false;
};

// Columns up to which the blocks stage their lines: 8 MiB of staging per block with float values and
// 32-bit indices, most of it in the caches of the core.
template <class T, class I>
constexpr std::size_t staged_columns_limit = (std::size_t{8} << 20) / StagedColumns<T, I>::bytes_per_column;

}  // namespace detail

// Writes x (nnz = stored_entries(x) entries) in CSC form to data[nnz], indices[nnz] and indptr[n_cols + 1],
// using up to `threads` threads. Row numbers and pointers must fit I (checked). A pointer out of order, a
// column index not below n_cols, or arrays that another thread rewrites in between so that the two
// passes disagree, abort; no write ever leaves the outputs.
// Cost: two reads of the column indices and one of the values, one write of the outputs in whole cache
// lines (up to staged_columns_limit columns), and 2 n_cols counters per thread.
template <class T, class I>
void csr_to_csc(const CSRMatrix<T, I>& x, std::size_t nnz, T* data, I* indices, I* indptr, std::size_t threads) {
    std::size_t n_rows = x.shape.n_rows, n_cols = x.shape.n_cols;
    if (n_rows > 0) to_index<I>(n_rows - 1);
    to_index<I>(nnz);
    std::size_t blocks = std::max<std::size_t>(1, std::min(threads, n_rows / 4096 + 1));
    auto first_row = [&](std::size_t b) { return n_rows * b / blocks; };
    // Each block's rows [first, last) with their entries' positions checked as they are read.
    auto row_entries = [&](std::size_t r) {
        std::size_t first = as_position(x.indptr[r]), last = as_position(x.indptr[r + 1]);
        if (first > last || last > nnz) throw Panic(format("row {} has entries [{}, {}) of {}", r, first, last, nnz));
        return std::pair{first, last};
    };
    // visit(r, k, column) for the entries of block b's rows, in order; every column is checked below
    // n_cols. Contiguous indices are read without their stride.
    auto each_entry = [&](std::size_t b, auto&& visit) {
        auto rows = [&](auto&& column_of) {
            for (std::size_t r = first_row(b); r < first_row(b + 1); ++r) {
                auto [first, last] = row_entries(r);
                for (std::size_t k = first; k < last; ++k) {
                    std::size_t c = as_position(column_of(k));
                    check_index(c, n_cols);
                    visit(r, k, c);
                }
            }
        };
        if (x.indices.stride == 1) rows([columns = x.indices.data](std::size_t k) { return columns[k]; });
        else rows([&](std::size_t k) { return x.indices[k]; });
    };
    std::vector<std::vector<std::size_t>> next(blocks, std::vector<std::size_t>(n_cols + 1, 0));
    std::vector<std::vector<std::size_t>> limit(blocks);

    // Counting: next[b][c] is the number of block b's entries in column c.
    run_on_threads(blocks, [&](std::size_t b) {
        std::size_t* counts = next[b].data();
        each_entry(b, [&](std::size_t, std::size_t, std::size_t c) { ++counts[c]; });
    });
    // Block b's entries of column c go to [next[b][c], limit[b][c]), after those of the blocks before.
    std::size_t at = 0;
    indptr[0] = I{0};
    for (std::size_t c = 0; c < n_cols; ++c) {
        for (std::size_t b = 0; b < blocks; ++b) {
            std::size_t count = next[b][c];
            next[b][c] = at;
            at += count;
        }
        indptr[c + 1] = to_index<I>(at);
    }
    if (at != nnz) throw Panic(format("{} entries counted but indptr gives {}", at, nnz));
    for (std::size_t b = 0; b < blocks; ++b) {
        limit[b].assign(n_cols, 0);
        for (std::size_t c = 0; c < n_cols; ++c)
            limit[b][c] = b + 1 < blocks ? next[b + 1][c] : static_cast<std::size_t>(indptr[c + 1]);
    }
    // Placing, in row order within each block: staged below the limit, one entry at a time above it.
    run_on_threads(blocks, [&](std::size_t b) {
        auto place = [&](auto&& value_of) {
            if (n_cols <= detail::staged_columns_limit<T, I>) {
                detail::StagedColumns<T, I> columns(data, indices, next[b].data(), limit[b].data(), n_cols);
                auto rows = [&](auto&& column_of) {
                    for (std::size_t r = first_row(b); r < first_row(b + 1); ++r) {
                        auto [first, last] = row_entries(r);
                        columns.put_row(first, last, static_cast<I>(r), column_of, value_of);
                    }
                };
                if (x.indices.stride == 1) rows([columns = x.indices.data](std::size_t k) { return columns[k]; });
                else rows([&](std::size_t k) { return x.indices[k]; });
                columns.finish();
                return;
            }
            std::size_t* places = next[b].data();
            const std::size_t* ends = limit[b].data();
            each_entry(b, [&](std::size_t r, std::size_t k, std::size_t c) {
                std::size_t place = places[c]++;
                if (place >= ends[c]) detail::column_changed(c);
                data[place] = value_of(k);
                indices[place] = static_cast<I>(r);
            });
            for (std::size_t c = 0; c < n_cols; ++c)
                if (places[c] != ends[c]) detail::column_changed(c);
        };
        if (x.data.stride == 1) place([values = x.data.data](std::size_t k) { return values[k]; });
        else place([&](std::size_t k) { return x.data[k]; });
    });
}

}  // namespace vesk::sparse
