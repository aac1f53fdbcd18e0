// Python entry point of the multi-threaded CSR to CSC conversion.
#include <cstddef>
#include <thread>
#include <tuple>
#include <vector>

#include "../binding/args.h"
#include "../binding/arrays.h"
#include "../binding/dispatch.h"
#include "../binding/errors.h"
#include "../binding/gil.h"
#include "../binding/sparse.h"
#include "../sparse/csr_to_csc.h"

namespace vesk {

namespace {

// One array of `out`: its item `at`, taken for writing, one-dimensional and contiguous, with room for
// `needed` items.
template <class T>
binding::ArrayArg<T, 1> out_array(PyObject* out, Py_ssize_t at, std::size_t needed) {
    auto array = binding::ArrayArg<T, 1>::take(PyTuple_GET_ITEM(out, at));
    if (!array.view().contiguous() || array.view().len < needed)
        throw binding::CheckedError{
            format("out[{}] should be contiguous with room for {} items, it has {}", at, needed, array.view().len)};
    return array;
}

// Writes to every page of the new arrays data[nnz] and indices[nnz], on `threads` threads, so that the
// conversion's non-temporal stores find their pages there. Faulted in by those stores, each page comes
// zeroed through the caches of whichever core touched it, and a non-temporal store to a cached line is
// slow: measured on 200,000 x 2,000, twice the conversion's time.
template <class T, class I>
void fault_in(T* data, I* indices, std::size_t nnz, std::size_t threads) {
    auto pages = [](void* first, std::size_t bytes) {
        constexpr std::size_t page = 4096;
        auto* at = static_cast<volatile char*>(first);
        for (std::size_t offset = 0; offset < bytes; offset += page) at[offset] = 0;
    };
    auto part = [&](std::size_t b) {
        std::size_t first = nnz * b / threads, last = nnz * (b + 1) / threads;
        pages(data + first, (last - first) * sizeof(T));
        pages(indices + first, (last - first) * sizeof(I));
    };
    std::vector<std::thread> helpers;
    for (std::size_t b = 1; b < threads; ++b) helpers.emplace_back(part, b);
    part(0);
    for (std::thread& helper : helpers) helper.join();
}

// (data, indices, indptr) of the CSR matrix x in CSC form, of x's value and index types, made by up to
// `n_threads` threads without the interpreter lock: new arrays, or when `out` is a tuple of three
// arrays, those arrays, written from their start (the caller's to keep reusing; the conversion fills
// data[:nnz], indices[:nnz] and indptr[:n_cols + 1]).
std::tuple<binding::Ref, binding::Ref, binding::Ref> csr_to_csc(const binding::PyCSRMatrix& x, std::size_t n_threads,
                                                                PyObject* out) {
    if (out != Py_None && !(PyTuple_Check(out) && PyTuple_GET_SIZE(out) == 3)) {
        PyErr_SetString(PyExc_TypeError, "out must be None or a tuple of three arrays (data, indices, indptr)");
        binding::throw_python_error();
    }
    return binding::dispatch(x, [&]<class T, class I>(const sparse::CSRMatrix<T, I>& matrix) {
        std::size_t nnz = sparse::stored_entries(matrix);
        std::size_t n_pointers = matrix.shape.n_cols + 1;
        std::size_t threads = std::max<std::size_t>(1, n_threads);
        if (out != Py_None) {
            auto data = out_array<T>(out, 0, nnz);
            auto indices = out_array<I>(out, 1, nnz);
            auto indptr = out_array<I>(out, 2, n_pointers);
            binding::without_gil([&] {
                sparse::csr_to_csc(matrix, nnz, data.view().data, indices.view().data, indptr.view().data, threads);
            });
            return std::tuple{binding::Ref::borrow(PyTuple_GET_ITEM(out, 0)),
                              binding::Ref::borrow(PyTuple_GET_ITEM(out, 1)),
                              binding::Ref::borrow(PyTuple_GET_ITEM(out, 2))};
        }
        npy_intp entries[1] = {static_cast<npy_intp>(nnz)};
        npy_intp pointers[1] = {static_cast<npy_intp>(n_pointers)};
        auto array = [](int ndim, npy_intp* dims, int typenum) {
            return binding::Ref::steal(binding::check(PyArray_EMPTY(ndim, dims, typenum, 0)));
        };
        binding::Ref data = array(1, entries, binding::detail::typenum<T>());
        binding::Ref indices = array(1, entries, binding::detail::typenum<I>());
        binding::Ref indptr = array(1, pointers, binding::detail::typenum<I>());
        auto at = [](const binding::Ref& a) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())); };
        // The new arrays are nobody else's until they are returned.
        binding::without_gil([&] {
            auto* values = static_cast<T*>(at(data));
            auto* rows = static_cast<I*>(at(indices));
            fault_in(values, rows, nnz, std::min<std::size_t>(threads, nnz / (1 << 20) + 1));
            sparse::csr_to_csc(matrix, nnz, values, rows, static_cast<I*>(at(indptr)), threads);
        });
        return std::tuple{std::move(data), std::move(indices), std::move(indptr)};
    });
}

}  // namespace

PyMethodDef csr_to_csc_method =
    binding::method<binding::Signature<"csr_to_csc", "x", "n_threads", "out">, &csr_to_csc>();

}  // namespace vesk
