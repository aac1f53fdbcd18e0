// Reading the sparse matrix argument.
#include "sparse.h"

namespace vesk::binding {

// If a step throws, the references already assigned stay with the caller's Ref objects, which drop
// them on unwinding.
void read_sparse_matrix(PyObject* object, Ref& data, Ref& indices, Ref& indptr, sparse::Shape& shape) {
    data = Ref::steal(check(PyObject_GetAttrString(object, "data")));
    indices = Ref::steal(check(PyObject_GetAttrString(object, "indices")));
    indptr = Ref::steal(check(PyObject_GetAttrString(object, "indptr")));
    Ref value = Ref::steal(check(PyObject_GetAttrString(object, "shape")));
    // This must come first, because the PyTuple_GET_* macros below do not check their argument; a
    // list such as [3, 4] is refused.
    if (!PyTuple_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "shape should be a tuple, got '%.200s'", Py_TYPE(value.get())->tp_name);
        throw_python_error();
    }
    if (PyTuple_GET_SIZE(value.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "shape should have 2 dimensions, got %zd", PyTuple_GET_SIZE(value.get()));
        throw_python_error();
    }
    // The items are borrowed from the tuple, which `value` keeps alive through both conversions.
    shape.n_rows = Arg<std::size_t>::convert(PyTuple_GET_ITEM(value.get(), 0));
    shape.n_cols = Arg<std::size_t>::convert(PyTuple_GET_ITEM(value.get(), 1));
}

}  // namespace vesk::binding
