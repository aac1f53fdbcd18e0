// The sparse matrix argument: any object with "data", "indices", "indptr" and "shape", read into a
// record of references, then dispatched by the dtype texts of its values and indices to a typed view.
#pragma once

#include <cstdint>
#include <string>

#include "../sparse/types.h"
#include "chunk_tests.h"

namespace vesk::binding {

// Matrix is sparse::CSCMatrix or sparse::CSRMatrix: the layout the arrays are read as.
template <template <class, class> class Matrix>
struct PySparseMatrix {
    Ref data, indices, indptr;
    sparse::Shape shape;
};

using PyCSCMatrix = PySparseMatrix<sparse::CSCMatrix>;
using PyCSRMatrix = PySparseMatrix<sparse::CSRMatrix>;

// Looks up the four attributes in order (a failed lookup raises its own error) and converts `shape`
// to a pair of sizes: not a tuple, or a dimension not an int: TypeError; not two long: ValueError;
// negative or too large: OverflowError. The arrays are not looked at here.
void read_sparse_matrix(PyObject* object, Ref& data, Ref& indices, Ref& indptr, sparse::Shape& shape);

template <template <class, class> class Matrix>
struct Arg<PySparseMatrix<Matrix>> {
    static PySparseMatrix<Matrix> convert(PyObject* object) {
        PySparseMatrix<Matrix> matrix;
        read_sparse_matrix(object, matrix.data, matrix.indices, matrix.indptr, matrix.shape);
        return matrix;
    }
};

// The body of a sparse chunk test: picks (D, I) from the dtype texts of data and indices, takes the
// three arrays read-only as D, I and I, then runs kernel(Matrix<D, I> view) without the interpreter lock.
template <template <class, class> class Matrix, class Kernel>
ChunkTests run_sparse_chunk_test(const PySparseMatrix<Matrix>& x, Kernel&& kernel) {
    std::string values = dtype_text(x.data.get());
    std::string index = dtype_text(x.indices.get());
    auto run = [&]<class D, class I>() {
        auto data = ArrayArg<const D, 1>::take(x.data.get());
        auto indices = ArrayArg<const I, 1>::take(x.indices.get());
        auto indptr = ArrayArg<const I, 1>::take(x.indptr.get());
        Matrix<D, I> matrix{{data.view(), indices.view(), indptr.view(), x.shape}};
        // Every Python object has been read and the kernel touches none; the arrays stay registered for
        // shared access meanwhile, so no other call can write them.
        return unwrap(without_gil([&] { return kernel(matrix); }));
    };
    bool f32 = values == "f32" || values == "<f4", f64 = values == "f64" || values == "<f8";
    bool i32 = index == "i32" || index == "<i4", i64 = index == "i64" || index == "<i8";
    if (f32 && i32) return run.template operator()<float, std::int32_t>();
    if (f32 && i64) return run.template operator()<float, std::int64_t>();
    if (f64 && i32) return run.template operator()<double, std::int32_t>();
    if (f64 && i64) return run.template operator()<double, std::int64_t>();
    throw CheckedError{format("Error casting data (only f32 and f64 supported, received {}) and indices (only int32 "
                              "and int64 supported, received {}).",
                              values, index)};
}

// The Python function of a sparse chunk test: Test::run(typed view of x, group record, chunk_lb,
// chunk_ub, options) for x's value and index types, without the interpreter lock.
template <template <class, class> class Matrix, class Test>
ChunkTests sparse_chunk_test(const PySparseMatrix<Matrix>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                             const GroupContainerArg& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
                             bool exp_post_agg, std::string alternative) {
    TestOptions options{is_log1p, use_continuity, tie_correct, exp_post_agg, std::move(alternative)};
    return run_sparse_chunk_test(x, [&]<class D, class I>(const Matrix<D, I>& matrix) {
        return Test::run(matrix, grpc.record(), chunk_lb, chunk_ub, options);
    });
}

}  // namespace vesk::binding
