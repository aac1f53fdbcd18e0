// The compressed sparse matrices: borrowed views of a caller's CSC/CSR arrays, and matrices that own
// their arrays. T is the value type (float, double), I the index type (int32, int64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "../result.h"
#include "../nd/array.h"

namespace vesk::sparse {

struct Shape {
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
};

// A caller's arrays, any strides, nothing checked when the view is made: every operation checks the
// pointers and indices it reads. CSC: `indices` are row numbers and `indptr` has a pointer per column
// (plus one); CSR: the other way round. Pointers need not start at 0.
template <class T, class I>
struct CompressedView {
    using value_type = T;
    using index_type = I;
    nd::View1<const T> data;
    nd::View1<const I> indices;
    nd::View1<const I> indptr;
    Shape shape;
};

template <class T, class I>
struct CSCMatrix : CompressedView<T, I> {};

template <class T, class I>
struct CSRMatrix : CompressedView<T, I> {};

// Owned arrays, contiguous, with indptr[0] = 0, indptr non-decreasing, indptr.back() = nnz =
// data.size() = indices.size(). Row and column numbers count from the chunk or row list it was cut from.
template <class T, class I>
struct OwnedCompressed {
    using value_type = T;
    using index_type = I;
    nd::Buffer<T> data;
    nd::Buffer<I> indices;
    nd::Buffer<I> indptr;
    Shape shape;

    std::size_t major_len(std::size_t m) const noexcept {
        return static_cast<std::size_t>(indptr[m + 1]) - static_cast<std::size_t>(indptr[m]);
    }
    nd::View1<const T> values_of(std::size_t m) const noexcept { return {data.data() + indptr[m], major_len(m), 1}; }
    nd::View1<const I> indices_of(std::size_t m) const noexcept {
        return {indices.data() + indptr[m], major_len(m), 1};
    }
};

template <class T, class I>
struct OwnedCSCMatrix : OwnedCompressed<T, I> {
    std::size_t n_cols() const noexcept { return this->shape.n_cols; }
};

template <class T, class I>
struct OwnedCSRMatrix : OwnedCompressed<T, I> {};

// A position or count as an index of type I; aborts when it does not fit.
template <class I>
I to_index(std::size_t value) {
    if (value > static_cast<std::size_t>(std::numeric_limits<I>::max()))
        throw Panic(format("{} does not fit the index type", value));
    return static_cast<I>(value);
}

// An index or pointer read from a caller's array, as an unsigned position: a negative one becomes a
// huge value that every bounds check refuses.
template <class I>
std::size_t as_position(I value) noexcept {
    return static_cast<std::size_t>(value);  // modular: -1 becomes SIZE_MAX
}

}  // namespace vesk::sparse
