// Operations on CSC matrices: a column chunk read in place or transposed to CSR, sorting the stored
// values of each column, column sums, and the fold changes of a chunk.
#pragma once

#include <cmath>
#include <type_traits>

#include "../groups.h"
#include "../fast_math.h"
#include "../fold_change.h"
#include "../sorting.h"
#include "transpose.h"

namespace vesk::sparse {

namespace detail {

// The pointers indptr[lb .. ub] as positions, after checking that they can be followed: lb <= ub <
// len(indptr), non-decreasing, and the last within data and indices. Anything else aborts.
template <class T, class I>
nd::Buffer<std::size_t> chunk_pointers(const CompressedView<T, I>& x, std::size_t lb, std::size_t ub) {
    check_chunk_order(lb, ub);
    check_index(ub, x.indptr.len);
    nd::Buffer<std::size_t> pointers(ub - lb + 1);
    for (std::size_t k = 0; k < pointers.size(); ++k) {
        pointers[k] = as_position(x.indptr[lb + k]);
        if (k > 0 && pointers[k] < pointers[k - 1])
            throw Panic(format("indptr decreases from {} to {} at {}", pointers[k - 1], pointers[k], lb + k));
    }
    std::size_t end = pointers.back();
    if (end > x.data.len || end > x.indices.len)
        throw Panic(format("indptr points to entry {} of {} values and {} indices", end, x.data.len, x.indices.len));
    return pointers;
}

}  // namespace detail

// Columns [lb, ub) of a caller's CSC matrix read where they are, with the interface of an owned chunk
// (shape, n_cols, values_of, indices_of). The column pointers are read and checked once (chunk_pointers);
// the row indices are read again at every use, so every use checks them.
template <class T, class I>
class CSCColumns {
  public:
    using value_type = T;
    using index_type = I;

    CSCColumns(const CSCMatrix<T, I>& x, std::size_t lb, std::size_t ub)
        : shape{x.shape.n_rows, ub - lb}, x_(x), pointers_(detail::chunk_pointers(x, lb, ub)) {}

    std::size_t n_cols() const noexcept { return shape.n_cols; }
    nd::View1<const T> values_of(std::size_t j) const noexcept { return part(x_.data, j); }
    nd::View1<const I> indices_of(std::size_t j) const noexcept { return part(x_.indices, j); }

    Shape shape;

  private:
    template <class U>
    nd::View1<const U> part(nd::View1<const U> all, std::size_t j) const noexcept {
        return {all.data + static_cast<std::ptrdiff_t>(pointers_[j]) * all.stride, pointers_[j + 1] - pointers_[j],
                all.stride};
    }

    const CSCMatrix<T, I>& x_;
    nd::Buffer<std::size_t> pointers_;
};

// Columns [lb, ub) of x transposed to an owned CSR matrix: n_rows x W, every input row present (empty
// or not), each row's entries by ascending chunk column. A row index not below n_rows aborts.
// Cost: two passes over the chunk's entries and one over n_rows + 1 counters.
template <class T, class I>
OwnedCSRMatrix<T, I> chunk_to_csr(const CSCMatrix<T, I>& x, std::size_t lb, std::size_t ub) {
    nd::Buffer<std::size_t> pointers = detail::chunk_pointers(x, lb, ub);
    Shape shape{x.shape.n_rows, ub - lb};
    auto rows = detail::transpose_by_counting<T, I>(shape.n_rows, shape, [&](auto&& emit) {
        for (std::size_t c = 0; c + 1 < pointers.size(); ++c)
            for (std::size_t k = pointers[c]; k < pointers[c + 1]; ++k) emit(as_position(x.indices[k]), c, x.data[k]);
    });
    return OwnedCSRMatrix<T, I>{std::move(rows)};
}

// Sorts the stored values of every column ascending in place (NaN last); only `data` moves, so the row
// indices no longer belong to the values.
template <class T, class I>
void sort_columns_inplace(OwnedCSCMatrix<T, I>& matrix) {
    vesk::detail::RadixScratch<T> scratch;
    for (std::size_t c = 0; c < matrix.n_cols(); ++c) {
        T* first = matrix.data.data() + matrix.indptr[c];
        vesk::detail::sort_column(first, first + matrix.major_len(c), scratch);
    }
}

// The sum of `values` accumulated in T: eight partial sums over blocks of eight values, combined as
// ((s0+s4) + (s1+s5)) + ..., then the remaining values one by one. The order fixes the single-precision
// rounding of 32-bit data.
template <class T>
T blocked_sum(nd::View1<const T> values) {
    T partial[8] = {};
    std::size_t blocks = values.len / 8;
    for (std::size_t b = 0; b < blocks; ++b)
        for (int i = 0; i < 8; ++i) partial[i] += values[8 * b + i];
    T total = (((T(0) + (partial[0] + partial[4])) + (partial[1] + partial[5])) + (partial[2] + partial[6])) +
              (partial[3] + partial[7]);
    for (std::size_t i = 8 * blocks; i < values.len; ++i) total += values[i];
    return total;
}

// blocked_sum of `values`, or of their expm1 in T with `expm1_values` (vectorised for float), with
// `scratch` as working memory.
template <class T>
T blocked_sum(nd::View1<const T> values, bool expm1_values, nd::Buffer<T>& scratch) {
    if (!expm1_values) return blocked_sum(values);
    scratch.resize(values.len);
    if constexpr (std::is_same_v<T, float>) {
        expm1_floats(values.data, scratch.data(), values.len);
    } else {
        for (std::size_t i = 0; i < values.len; ++i) scratch[i] = std::expm1(values[i]);
    }
    return blocked_sum(nd::View1<const T>{scratch.data(), values.len, 1});
}

// The blocked_sum of each column's stored values (of their expm1, with `expm1_values`).
template <class T, class I>
nd::Array1<T> sum_axis0(const OwnedCSCMatrix<T, I>& matrix, bool expm1_values) {
    nd::Array1<T> out(matrix.n_cols());
    nd::Buffer<T> scratch;
    for (std::size_t c = 0; c < matrix.n_cols(); ++c) out[c] = blocked_sum(matrix.values_of(c), expm1_values, scratch);
    return out;
}

// Adds a column's stored values to the sums of their groups: sums[codes[k]] += values[k], each value
// rounded to float32 (and replaced by its single-precision expm1 with `expm1_values`) before it is
// added in double. Every code must be below the length of `sums`. `scratch` is reused working memory.
template <class T, class Code>
void add_to_group_sums(nd::View1<const T> values, const Code* codes, bool expm1_values, nd::View1<double> sums,
                       nd::Buffer<float>& scratch) {
    if constexpr (std::is_same_v<T, float>) {
        if (!expm1_values && values.stride == 1) {  // added as they stand
            for (std::size_t k = 0; k < values.len; ++k) sums[codes[k]] += static_cast<double>(values.data[k]);
            return;
        }
    }
    scratch.resize(values.len);
    for (std::size_t k = 0; k < values.len; ++k) scratch[k] = static_cast<float>(values[k]);
    if (expm1_values) expm1_floats(scratch.data(), scratch.data(), values.len);
    for (std::size_t k = 0; k < values.len; ++k) sums[codes[k]] += static_cast<double>(scratch[k]);
}

}  // namespace vesk::sparse
