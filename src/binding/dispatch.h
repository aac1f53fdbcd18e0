// Element types of the chunk tests' matrices, chosen by dtype text: float32 or float64 values, and for
// sparse matrices int32 or int64 indices. The one place where the types enter; below it every
// computation is a template over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../sparse/types.h"
#include "arrays.h"
#include "sparse.h"

namespace vesk::binding {

namespace detail {

inline bool is_f32(std::string_view dtype) { return dtype == "f32" || dtype == "<f4"; }
inline bool is_f64(std::string_view dtype) { return dtype == "f64" || dtype == "<f8"; }
inline bool is_i32(std::string_view dtype) { return dtype == "i32" || dtype == "<i4"; }
inline bool is_i64(std::string_view dtype) { return dtype == "i64" || dtype == "<i8"; }

}  // namespace detail

// Takes `x` as a read-only 2-d array of the type its dtype text names and calls run(view of x) while
// the array is held. Any other text is a checked error; an array that does not match the chosen type
// raises TypeError.
template <class F>
auto dispatch(PyObject* x, F&& run) {
    auto take = [&]<class T>() {
        auto matrix = ArrayArg<const T, 2>::take(x);
        return run(matrix.view());
    };
    std::string dtype = dtype_text(x);
    if (detail::is_f32(dtype)) return take.template operator()<float>();
    if (detail::is_f64(dtype)) return take.template operator()<double>();
    throw CheckedError{format("Input data should be f32 or f64, received {}", dtype)};
}

// Picks (T, I) from the dtype texts of data and indices, takes the three arrays read-only as T, I and I
// and calls run(Matrix<T, I> view) while they are held.
template <template <class, class> class Matrix, class F>
auto dispatch(const PySparseMatrix<Matrix>& x, F&& run) {
    auto take = [&]<class T, class I>() {
        auto data = ArrayArg<const T, 1>::take(x.data.get());
        auto indices = ArrayArg<const I, 1>::take(x.indices.get());
        auto indptr = ArrayArg<const I, 1>::take(x.indptr.get());
        return run(Matrix<T, I>{{data.view(), indices.view(), indptr.view(), x.shape}});
    };
    std::string values = dtype_text(x.data.get());
    std::string index = dtype_text(x.indices.get());
    bool f32 = detail::is_f32(values), f64 = detail::is_f64(values);
    bool i32 = detail::is_i32(index), i64 = detail::is_i64(index);
    if (f32 && i32) return take.template operator()<float, std::int32_t>();
    if (f32 && i64) return take.template operator()<float, std::int64_t>();
    if (f64 && i32) return take.template operator()<double, std::int32_t>();
    if (f64 && i64) return take.template operator()<double, std::int64_t>();
    throw CheckedError{
        format("Error casting data (only f32 and f64 supported, received {}) and indices (only int32 "
               "and int64 supported, received {}).",
               values, index)};
}

}  // namespace vesk::binding
