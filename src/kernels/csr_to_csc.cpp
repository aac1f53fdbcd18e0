// Python entry point of the multi-threaded CSR to CSC conversion.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "../binding/args.h"
#include "../binding/arrays.h"
#include "../binding/dispatch.h"
#include "../binding/errors.h"
#include "../binding/gil.h"
#include "../binding/sparse.h"
#include "../sparse/csr_to_csc.h"
#include "../threads.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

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

#ifdef __linux__
// The mapping behind an array made by new_array, unmapped when the array goes.
struct Mapping {
    void* start;
    std::size_t bytes;
    std::uintptr_t first;  // the array's memory, traced as NumPy traces its own (tracemalloc)
};

// NumPy's tracemalloc domain, and CPython's functions that trace memory in it, by their C names:
// Python 3.12's header declares them without C linkage for C++.
constexpr unsigned int numpy_trace_domain = 389047;
extern "C" int trace_memory(unsigned int domain, std::uintptr_t ptr, std::size_t size) __asm__("PyTraceMalloc_Track");
extern "C" int untrace_memory(unsigned int domain, std::uintptr_t ptr) __asm__("PyTraceMalloc_Untrack");

void unmap(PyObject* capsule) {
    auto* mapping = static_cast<Mapping*>(PyCapsule_GetPointer(capsule, "vesk.mapping"));
    if (mapping == nullptr) {
        PyErr_Clear();
        return;
    }
    untrace_memory(numpy_trace_domain, mapping->first);
    munmap(mapping->start, mapping->bytes);
    delete mapping;
}
#endif

// A new one-dimensional array of n items of `typenum`: from 4 MiB on Linux, in a mapping of its
// own that asks for huge pages. The conversion writes to every column's place at once, thousands of
// pages apart: on 4 KiB pages most of its writes miss the TLB, and memory that the allocator hands back
// from an earlier array is often in such pages. Measured (200,000 x 2,000, 1 thread): 87 ms on huge
// pages against 167 ms. Elsewhere, or where the mapping fails, NumPy's memory.
binding::Ref new_array(std::size_t n, int typenum, std::size_t item_size) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
#ifdef __linux__
    constexpr std::size_t huge = std::size_t{2} << 20;
    std::size_t bytes = n * item_size;
    if (bytes >= 2 * huge) {
        std::size_t mapped = (bytes + huge - 1) / huge * huge + huge;  // a huge page more, to align the start
        auto mapping = std::make_unique<Mapping>();  // before the mapping: nothing to undo if it fails
        void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start != MAP_FAILED) {
            auto at = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) / huge * huge;
            void* first = reinterpret_cast<void*>(at);
            *mapping = Mapping{start, mapped, at};
            binding::Ref capsule = binding::Ref::steal(PyCapsule_New(mapping.get(), "vesk.mapping", unmap));
            if (!capsule) {
                munmap(start, mapped);
                binding::throw_python_error();
            }
            mapping.release();  // the capsule's now
            trace_memory(numpy_trace_domain, at, bytes);
            madvise(first, mapped - (at - reinterpret_cast<std::uintptr_t>(start)), MADV_HUGEPAGE);  // a hint
            binding::Ref array =
                binding::Ref::steal(binding::check(PyArray_SimpleNewFromData(1, dims, typenum, first)));
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0)
                binding::throw_python_error();
            return array;
        }
    }
#endif
    (void)item_size;
    return binding::Ref::steal(binding::check(PyArray_EMPTY(1, dims, typenum, 0)));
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
    run_on_threads(threads, part);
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
        binding::Ref data = new_array(nnz, binding::detail::typenum<T>(), sizeof(T));
        binding::Ref indices = new_array(nnz, binding::detail::typenum<I>(), sizeof(I));
        binding::Ref indptr = new_array(n_pointers, binding::detail::typenum<I>(), sizeof(I));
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
