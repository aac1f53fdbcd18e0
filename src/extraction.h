// Dense array utilities of the tests: column-chunk extraction into column-major order, and scatter-add.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "groups.h"
#include "nd/array.h"
#include "result.h"

namespace vesk {

// {} are the upper bound and the number of columns.
inline constexpr const char* chunk_upper_bound_text = "Chunk upper bound {} is larger than the number of columns {}";

// Copies columns [lb, ub) of `x` (n_rows x n_cols, any strides) into a new column-major matrix, all
// rows or the rows listed in `rows` (any order, repeats allowed), so that every column of the chunk is
// one run of memory. Result (r, j) = x(rows[r], lb + j). Every check precedes the copy.
// lb > ub aborts: the width would wrap around.
template <class T>
Result<nd::Array2<T>> chunk_and_fortranize(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                           std::optional<nd::View1<const std::size_t>> rows) {
    if (ub > x.cols) return error(chunk_upper_bound_text, ub, x.cols);
    // The caller's row list is read once, into owned memory: another thread may rewrite it meanwhile, and
    // the rows checked must be the rows read.
    nd::Buffer<std::size_t> listed;
    if (rows) {
        listed = owned_copy(*rows);
        std::size_t m = nd::largest(nd::View1<const std::size_t>{listed.data(), listed.size(), 1});
        if (!listed.empty() && m >= x.rows) return error("Indices are out of bounds: {} is bigger than {}", m, x.rows);
    }
    check_chunk_order(lb, ub);
    std::size_t width = ub - lb;
    std::size_t height = rows ? rows->len : x.rows;
    nd::Array2<T> out(height, width, nd::Order::col_major);
    if (rows && !rows->contiguous()) return error("Group indices must be mem-contiguous");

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
