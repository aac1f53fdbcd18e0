// Python entry point of the multi-threaded CSR to CSC conversion.
#include <tuple>

#include "../binding/args.h"
#include "../binding/arrays.h"
#include "../binding/dispatch.h"
#include "../binding/gil.h"
#include "../binding/sparse.h"
#include "../sparse/csr_to_csc.h"

namespace vesk {

namespace {

// (data, indices, indptr) of the CSR matrix x in CSC form, new arrays of x's value and index types,
// made by up to `n_threads` threads without the interpreter lock.
std::tuple<binding::Ref, binding::Ref, binding::Ref> csr_to_csc(const binding::PyCSRMatrix& x, std::size_t n_threads) {
    return binding::dispatch(x, [&]<class T, class I>(const sparse::CSRMatrix<T, I>& matrix) {
        std::size_t nnz = sparse::stored_entries(matrix);
        npy_intp entries[1] = {static_cast<npy_intp>(nnz)};
        npy_intp pointers[1] = {static_cast<npy_intp>(matrix.shape.n_cols) + 1};
        auto array = [](int ndim, npy_intp* dims, int typenum) {
            return binding::Ref::steal(binding::check(PyArray_EMPTY(ndim, dims, typenum, 0)));
        };
        binding::Ref data = array(1, entries, binding::detail::typenum<T>());
        binding::Ref indices = array(1, entries, binding::detail::typenum<I>());
        binding::Ref indptr = array(1, pointers, binding::detail::typenum<I>());
        auto at = [](const binding::Ref& a) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())); };
        // The new arrays are nobody else's until they are returned.
        binding::without_gil([&] {
            sparse::csr_to_csc(matrix, nnz, static_cast<T*>(at(data)), static_cast<I*>(at(indices)),
                               static_cast<I*>(at(indptr)), std::max<std::size_t>(1, n_threads));
        });
        return std::tuple{std::move(data), std::move(indices), std::move(indptr)};
    });
}

}  // namespace

PyMethodDef csr_to_csc_method = binding::method<binding::Signature<"csr_to_csc", "x", "n_threads">, &csr_to_csc>();

}  // namespace vesk
