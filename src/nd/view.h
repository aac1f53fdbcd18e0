// Strided one- and two-dimensional views: a pointer, the lengths and the strides counted in elements.
// Views never own memory; `T` is const for read-only views.
#pragma once

#include <algorithm>
#include <cstddef>

#include "../result.h"

namespace vesk::nd {

template <class T>
struct View1 {
    T* data = nullptr;
    std::size_t len = 0;
    std::ptrdiff_t stride = 1;

    std::size_t size() const noexcept { return len; }
    bool empty() const noexcept { return len == 0; }
    // One run of memory: fewer than two elements, or a stride of exactly +1.
    bool contiguous() const noexcept { return len < 2 || stride == 1; }

    T& operator[](std::size_t i) const noexcept { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
    T& at(std::size_t i) const {
        check_index(i, len);
        return (*this)[i];
    }

    operator View1<const T>() const noexcept { return {data, len, stride}; }
};

template <class T>
struct View2 {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // elements between (r, c) and (r + 1, c)
    std::ptrdiff_t col_stride = 0;  // elements between (r, c) and (r, c + 1)

    T& operator()(std::size_t r, std::size_t c) const noexcept {
        return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
    T& at(std::size_t r, std::size_t c) const {
        check_index(r, rows);
        check_index(c, cols);
        return (*this)(r, c);
    }
    View1<T> col(std::size_t c) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(c) * col_stride, rows, row_stride};
    }
    View1<T> row(std::size_t r) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(r) * row_stride, cols, col_stride};
    }
    // Columns [first, first + count), all rows; not checked: the caller keeps them inside the view.
    View2 columns(std::size_t first, std::size_t count) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(first) * col_stride, rows, count, row_stride, col_stride};
    }
    // The same elements with rows and columns swapped.
    View2 transposed() const noexcept { return {data, cols, rows, col_stride, row_stride}; }

    operator View2<const T>() const noexcept { return {data, rows, cols, row_stride, col_stride}; }
};

// The largest value, or T{} for an empty view.
template <class T>
T largest(View1<const T> values) {
    T best{};
    for (std::size_t i = 0; i < values.len; ++i) best = std::max(best, values[i]);
    return best;
}

}  // namespace vesk::nd
