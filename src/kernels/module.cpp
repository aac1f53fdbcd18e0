// The package's own kernels, beside vesk_backend and built from the same code: the chunk tests with
// the group statistics of their chunks, those statistics alone, the one-pass summary of a matrix's
// values, and a CSR to CSC conversion on several threads with the copy of its blocks' runs into panels of columns. Its
// aborts raise vesk_backend.PanicException, the one class of both modules, and its array arguments are registered in
// vesk_backend's access registry, the one registry of both.
#define VESK_IMPORTS_NUMPY
#include "../binding/arrays.h"
#include "../binding/errors.h"
#include "../binding/module.h"
#include "../binding/ref.h"

namespace vesk {

extern PyMethodDef dense_ovr_with_stats_method;
extern PyMethodDef dense_ovo_with_stats_method;
extern PyMethodDef csc_ovr_with_stats_method;
extern PyMethodDef csr_ovr_with_stats_method;
extern PyMethodDef csc_ovo_with_stats_method;
extern PyMethodDef csr_ovo_with_stats_method;
extern PyMethodDef value_summary_method;
extern PyMethodDef csr_to_csc_method;
extern PyMethodDef place_runs_method;
extern PyMethodDef dense_group_stats_method;
extern PyMethodDef csc_group_stats_method;
extern PyMethodDef csr_group_stats_method;

namespace {

using binding::Ref;

PyMethodDef* const function_table[] = {
    &dense_ovr_with_stats_method, &dense_ovo_with_stats_method, &csc_ovr_with_stats_method, &csr_ovr_with_stats_method,
    &csc_ovo_with_stats_method,   &csr_ovo_with_stats_method,   &value_summary_method,      &csr_to_csc_method,
    &place_runs_method,           &dense_group_stats_method,    &csc_group_stats_method,    &csr_group_stats_method,
};

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "vesk._kernels must be initialised into a module object");
        return -1;
    }
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    Ref backend = Ref::steal(PyImport_ImportModule("vesk_backend"));
    if (!backend) return -1;
    Ref panic = Ref::steal(PyObject_GetAttrString(backend.get(), "PanicException"));
    if (!panic || !binding::adopt_panic_exception(panic.get())) return -1;
    if (PyModule_AddObjectRef(module, "PanicException", panic.get()) < 0) return -1;
    if (!binding::adopt_access_registry()) return -1;

    return binding::add_functions(module, function_table) ? 0 : -1;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk._kernels",
    "",
    0,
    nullptr,
    binding::module_slots<exec_module>(),
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vesk

PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&vesk::module_def); }
