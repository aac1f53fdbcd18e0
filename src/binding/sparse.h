// The sparse matrix argument: any object with "data", "indices", "indptr" and "shape", read into a
// record of references; the arrays are taken, by their dtypes, when a test runs (dispatch.h).
#pragma once

#include "../sparse/types.h"
#include "args.h"
#include "ref.h"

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

}  // namespace vesk::binding
