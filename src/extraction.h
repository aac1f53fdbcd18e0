// Dense array utilities of the tests: column-chunk extraction into column-major order, and scatter-add.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "groups.h"
#include "prefetch.h"
#include "sorting.h"
#include "nd/array.h"
#include "result.h"

namespace vesk {

// {} are the upper bound and the number of columns.
inline constexpr const char* chunk_upper_bound_text = "Chunk upper bound {} is larger than the number of columns {}";

// The checks of a chunk [lb, ub) of x and of a row list, in the order the extractions report them. The
// caller's row list is read once, into owned memory: another thread may rewrite it meanwhile, and the
// rows checked must be the rows read. lb > ub aborts.
template <class T>
Result<nd::Buffer<std::size_t>> checked_chunk_rows(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                                   std::optional<nd::View1<const std::size_t>> rows) {
    if (ub > x.cols) return error(chunk_upper_bound_text, ub, x.cols);
    nd::Buffer<std::size_t> listed;
    if (rows) {
        listed = owned_copy(*rows);
        std::size_t m = nd::largest(nd::View1<const std::size_t>{listed.data(), listed.size(), 1});
        if (!listed.empty() && m >= x.rows) return error("Indices are out of bounds: {} is bigger than {}", m, x.rows);
    }
    check_chunk_order(lb, ub);
    if (rows && !rows->contiguous()) return error("Group indices must be mem-contiguous");
    return listed;
}

// Copies columns [lb, ub) of `x` (n_rows x n_cols, any strides) into a new column-major matrix, all
// rows or the rows listed in `rows` (any order, repeats allowed), so that every column of the chunk is
// one run of memory. Result (r, j) = x(rows[r], lb + j). Every check precedes the copy.
// lb > ub aborts: the width would wrap around.
template <class T>
Result<nd::Array2<T>> chunk_and_fortranize(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                           std::optional<nd::View1<const std::size_t>> rows) {
    auto checked = checked_chunk_rows(x, lb, ub, rows);
    if (!checked) return checked.error();
    const nd::Buffer<std::size_t>& listed = checked.value();
    std::size_t width = ub - lb;
    std::size_t height = rows ? listed.size() : x.rows;
    nd::Array2<T> out(height, width, nd::Order::col_major);
    T* dst = out.data();
    for (std::size_t j = 0; j < width; ++j) {
        nd::View1<const T> src = x.col(lb + j);
        if (rows) {
            for (std::size_t r = 0; r < height; ++r) *dst++ = src[listed[r]];
        } else {
            for (std::size_t r = 0; r < height; ++r) *dst++ = src[r];
        }
    }
    return out;
}

// The nonzero values of the listed rows of a column chunk, column by column: a column-major copy of
// the block with its zeros (of either sign) counted instead of stored. NaN is kept as a value.
template <class T>
struct NonzeroColumns {
    std::size_t rows = 0;  // of the block, its zeros included
    nd::Buffer<T> values;  // column j's nonzero values: values[j * rows .. j * rows + lengths[j])
    nd::Buffer<std::size_t> lengths;

    std::size_t width() const noexcept { return lengths.size(); }
    nd::View1<T> column(std::size_t j) noexcept { return {values.data() + j * rows, lengths[j], 1}; }
    nd::View1<const T> column(std::size_t j) const noexcept { return {values.data() + j * rows, lengths[j], 1}; }
    std::size_t zeros(std::size_t j) const noexcept { return rows - lengths[j]; }
};

// Columns [lb, ub) of x (any strides), rows x(rows[r], .) in the listed order, as NonzeroColumns. The
// checks and their errors are those of chunk_and_fortranize. The block is read in memory order of x:
// a row-major matrix a row at a time (the rows ahead fetched early, as the hardware cannot guess them),
// a column-major one a column at a time. Memory: room for the whole block, written only as far as the
// columns have nonzero values.
template <class T>
Result<NonzeroColumns<T>> nonzero_columns(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                          nd::View1<const std::size_t> rows) {
    auto checked = checked_chunk_rows(x, lb, ub, std::optional{rows});
    if (!checked) return checked.error();
    const nd::Buffer<std::size_t>& listed = checked.value();
    std::size_t width = ub - lb;
    NonzeroColumns<T> block;
    block.rows = listed.size();
    block.values.resize(nd::checked_area(block.rows, width));
    block.lengths.assign(width, 0);
    auto gather = [&](std::size_t r, std::size_t j) {
        T v = x(listed[r], lb + j);
        if (v != T(0)) [[unlikely]]
            block.values[j * block.rows + block.lengths[j]++] = v;
    };
    if (x.row_stride == 1) {
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t r = 0; r < block.rows; ++r) gather(r, j);
    } else {
        constexpr std::size_t ahead = 8;
        for (std::size_t r = 0; r < block.rows; ++r) {
            if (r + ahead < block.rows && x.col_stride == 1) prefetch_run(&x(listed[r + ahead], lb), width);
            for (std::size_t j = 0; j < width; ++j) gather(r, j);
        }
    }
    return block;
}

// The nonzero values of some rows of a matrix as ranking items (key, group), column by column, a panel
// of columns at a time: a panel's items (`count` per column, written only as far as a column has
// nonzero values) stay within a fixed working memory.
template <class T>
class NonzeroItems {
  public:
    // For `count` rows and chunks of up to `width` columns.
    NonzeroItems(std::size_t count, std::size_t width)
        : count_(count),
          panel_(std::clamp<std::size_t>(panel_bytes / (sizeof(RankingItem<T>) * std::max<std::size_t>(count, 1)), 1,
                                         width)),
          items_(panel_ * count),
          lengths_(panel_) {}

    // The most columns one gather takes.
    std::size_t panel() const noexcept { return panel_; }

    // The items of columns [first, first + cols) of x, cols <= panel(): for k < count, in order of k, the
    // value x(row_of(k), .) with the group group_of(k), skipped when it is zero (of either sign; NaN is
    // kept). Rows row_of(k) must lie inside x. x is read in memory order: a row-major matrix a row at a
    // time, its rows ahead fetched early (a row's panel is a short run far from the next row's, a
    // pattern the hardware does not see coming), a column-major one a column at a time.
    template <class RowOf, class GroupOf>
    void gather(nd::View2<const T> x, std::size_t first, std::size_t cols, RowOf&& row_of, GroupOf&& group_of) {
        std::fill_n(lengths_.data(), cols, std::size_t{0});
        auto take = [&](std::size_t k, std::size_t row, std::size_t c) {
            T v = x(row, first + c);
            if (v != T(0)) [[unlikely]]
                items_[c * count_ + lengths_[c]++] = RankingItems<T>::make(SortKey<T>::of(v), group_of(k));
        };
        // Each run of up to 64 values gets a word of flags, made without branches; only the nonzero
        // values (a few) are visited, so no branch depends on each value's zero test.
        if (x.row_stride == 1) {
            for (std::size_t c = 0; c < cols; ++c) {
                std::size_t* length = &lengths_[c];
                RankingItem<T>* column = items_.data() + c * count_;
                for (std::size_t k0 = 0; k0 < count_; k0 += 64) {
                    std::size_t len = std::min<std::size_t>(64, count_ - k0);
                    std::uint64_t nonzero = 0;
                    for (std::size_t i = 0; i < len; ++i)
                        nonzero |= std::uint64_t{x(row_of(k0 + i), first + c) != T(0)} << i;
                    for (; nonzero != 0; nonzero &= nonzero - 1) {
                        std::size_t k = k0 + static_cast<std::size_t>(std::countr_zero(nonzero));
                        column[(*length)++] =
                            RankingItems<T>::make(SortKey<T>::of(x(row_of(k), first + c)), group_of(k));
                    }
                }
            }
        } else if (x.col_stride == 1) {
            constexpr std::size_t ahead = 8;
            for (std::size_t k = 0; k < count_; ++k) {
                if (k + ahead < count_) prefetch_run(&x(row_of(k + ahead), first), cols);
                std::size_t row = row_of(k);
                const T* run = &x(row, first);
                for (std::size_t c = 0; c < cols; c += 64) {
                    std::size_t len = std::min<std::size_t>(64, cols - c);
                    std::uint64_t nonzero = 0;
                    for (std::size_t i = 0; i < len; ++i) nonzero |= std::uint64_t{run[c + i] != T(0)} << i;
                    for (; nonzero != 0; nonzero &= nonzero - 1) {
                        std::size_t j = c + static_cast<std::size_t>(std::countr_zero(nonzero));
                        items_[j * count_ + lengths_[j]++] = RankingItems<T>::make(SortKey<T>::of(run[j]), group_of(k));
                    }
                }
            }
        } else {
            for (std::size_t k = 0; k < count_; ++k) {
                std::size_t row = row_of(k);
                for (std::size_t c = 0; c < cols; ++c) take(k, row, c);
            }
        }
    }

    // Column c of the last gather: its items, in order of k.
    RankingItem<T>* column(std::size_t c) noexcept { return items_.data() + c * count_; }
    std::size_t length(std::size_t c) const noexcept { return lengths_[c]; }

  private:
    static constexpr std::size_t panel_bytes = std::size_t{32} << 20;

    std::size_t count_, panel_;
    nd::Buffer<RankingItem<T>> items_;
    nd::Buffer<std::size_t> lengths_;
};

// x[indices[i]] += y[i] for every i in order, in T arithmetic; repeated positions accumulate.
// Every check precedes the first addition, so a failure leaves x unchanged.
template <class T>
Status add_at(nd::View1<T> x, nd::View1<const T> y, nd::View1<const std::size_t> indices) {
    if (indices.empty()) {
        if (!y.empty()) return error("Indices is empty but not values.");
        return {};
    }
    std::size_t m = nd::largest(indices);
    if (m >= x.len) return error("Out-of-bound error: {} is not smaller than {}", m, x.len);
    if (indices.len != y.len) return error("Values and indices have different sizes: {} and {}", y.len, indices.len);
    for (std::size_t i = 0; i < y.len; ++i) x[indices[i]] += y[i];
    return {};
}

}  // namespace vesk
