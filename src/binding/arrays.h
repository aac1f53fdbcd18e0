// NumPy array arguments: typed strided views taken without casting or copying, guarded by the
// process-wide access registry (one for both modules), and the conversion of owned results into new NumPy arrays.
//
// ArrayArg<const T, N> is a read-only argument (shared access), ArrayArg<T, N> a writable one
// (exclusive access). T is float, double, std::int32_t, std::int64_t or std::size_t (numpy.uintp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "../nd/array.h"
#include "args.h"

namespace vesk::binding {

// The access registry is one per process, shared by both modules: vesk_backend's exec step publishes its
// registry as the capsule vesk_backend._access_registry and vesk._kernels' exec step adopts it, so that a
// call of either module is refused an array that a running call of the other holds. False with the
// Python error set on failure.
bool publish_access_registry(PyObject* module);
bool adopt_access_registry();

// One entry of the access registry, removed when destroyed. Shared entries may overlap each other;
// an exclusive entry overlaps nothing. Only touched with the interpreter lock held.
class Borrow {
  public:
    Borrow() = default;
    // Registers [lo, hi) or throws Panic ("...NotWriteable" / "...AlreadyBorrowed").
    Borrow(std::uintptr_t lo, std::uintptr_t hi, bool exclusive);
    Borrow(Borrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Borrow& operator=(Borrow&& other) noexcept;
    ~Borrow();

  private:
    void swap_into(Borrow& other) noexcept;
    std::uint64_t id_ = 0;  // 0: nothing registered
};

namespace detail {

template <class T>
constexpr int typenum() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<U, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<U, std::int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<U, std::int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<U, std::size_t>) return NPY_UINTP;
    else static_assert(sizeof(U) == 0, "unsupported array element type: add it to typenum()");
}

// Checks type, dimension count, dtype (native byte order), element-multiple strides and alignment;
// returns the array or throws TypeError. Strides come back in elements.
PyArrayObject* match_array(PyObject* object, int ndim, int typenum, std::size_t itemsize, std::size_t alignment,
                           std::ptrdiff_t* strides);

// Registers the memory the array's view spans.
Borrow borrow_array(PyArrayObject* array, bool exclusive);

}  // namespace detail

template <class T, int N>
class ArrayArg {
    static_assert(N == 1 || N == 2);

  public:
    using View = std::conditional_t<N == 1, nd::View1<T>, nd::View2<T>>;

    static ArrayArg take(PyObject* object) {
        std::ptrdiff_t strides[2] = {0, 0};
        PyArrayObject* array = detail::match_array(object, N, detail::typenum<T>(), sizeof(T), alignof(T), strides);
        ArrayArg arg;
        arg.object_ = Ref::borrow(object);
        arg.borrow_ = detail::borrow_array(array, !std::is_const_v<T>);
        auto* data = static_cast<T*>(PyArray_DATA(array));
        const npy_intp* shape = PyArray_DIMS(array);
        if constexpr (N == 1) {
            arg.view_ = View{data, static_cast<std::size_t>(shape[0]), strides[0]};
        } else {
            arg.view_ = View{data, static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]), strides[0],
                             strides[1]};
        }
        return arg;
    }

    const View& view() const noexcept { return view_; }

  private:
    Ref object_;
    Borrow borrow_;
    View view_{};
};

template <class T, int N>
struct Arg<ArrayArg<T, N>> {
    static ArrayArg<T, N> convert(PyObject* object) { return ArrayArg<T, N>::take(object); }
};

template <class T, int N>
struct Arg<std::optional<ArrayArg<T, N>>> {  // None, or the array
    static std::optional<ArrayArg<T, N>> convert(PyObject* object) {
        if (object == Py_None) return std::nullopt;
        return ArrayArg<T, N>::take(object);
    }
};

// The text of obj.dtype.str, which the chunk tests dispatch on. A missing attribute or a non-str value
// raises that Python error.
std::string dtype_text(PyObject* object);

// Owned results become new NumPy arrays that own a copy of the data, keeping a contiguous layout.
template <class T>
struct ToPython<nd::Array1<T>> {
    static PyObject* convert(const nd::Array1<T>& array) {
        npy_intp dims[1] = {static_cast<npy_intp>(array.size())};
        PyObject* out = check(PyArray_SimpleNew(1, dims, detail::typenum<T>()));
        std::copy_n(array.data(), array.size(), static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
        return out;
    }
};

template <class T>
struct ToPython<nd::Array2<T>> {
    static PyObject* convert(const nd::Array2<T>& array) {
        npy_intp dims[2] = {static_cast<npy_intp>(array.rows()), static_cast<npy_intp>(array.cols())};
        int fortran = array.order() == nd::Order::col_major ? 1 : 0;
        PyObject* out = check(PyArray_EMPTY(2, dims, detail::typenum<T>(), fortran));
        std::copy_n(array.data(), array.rows() * array.cols(),
                    static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
        return out;
    }
};

// A vector becomes the buffer of a one-dimensional array without a copy; a capsule owns it and frees
// it when NumPy releases the array.
PyObject* adopt_index_vector(nd::IndexVector&& indices);

template <>
struct ToPython<nd::IndexVector> {
    static PyObject* convert(nd::IndexVector&& indices) { return adopt_index_vector(std::move(indices)); }
};

}  // namespace vesk::binding
