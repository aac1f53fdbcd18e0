// The module definition: multi-phase initialisation whose exec step registers the exported functions
// in table order and lists them in __all__.
#define VESK_IMPORTS_NUMPY
#include "../binding/arrays.h"
#include "../binding/errors.h"
#include "../binding/module.h"
#include "../binding/ref.h"

namespace vesk {

// These must stay in namespace vesk, outside the unnamed namespace below. Declared inside it, they
// would name different objects from the ones defined next to each function, and linking would
// fail.
extern PyMethodDef sort_along_axis_0_inplace_vesk_method;
extern PyMethodDef rank_sum_and_ties_vesk_method;
extern PyMethodDef argsort_vesk_method;
extern PyMethodDef compute_pvalue_vesk_method;
extern PyMethodDef chunk_and_fortranize_vesk_method;
extern PyMethodDef add_at_vec_vesk_method;
extern PyMethodDef dense_fold_change_vesk_method;
extern PyMethodDef fold_change_from_summed_expr_vesk_method;
extern PyMethodDef searchsorted_left_vesk_method;
extern PyMethodDef dense_ovo_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef dense_ovo_kernel_vesk_method;
extern PyMethodDef dense_ovr_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method;
extern PyMethodDef erfc_vesk_method;

namespace {

using binding::Ref;

// The exported functions, in registration order.
PyMethodDef* const function_table[] = {
    &sort_along_axis_0_inplace_vesk_method,
    &rank_sum_and_ties_vesk_method,
    &argsort_vesk_method,
    &compute_pvalue_vesk_method,
    &chunk_and_fortranize_vesk_method,
    &add_at_vec_vesk_method,
    &dense_fold_change_vesk_method,
    &fold_change_from_summed_expr_vesk_method,
    &searchsorted_left_vesk_method,
    &dense_ovo_over_contiguous_col_chunk_vesk_method,
    &dense_ovo_kernel_vesk_method,
    &dense_ovr_over_contiguous_col_chunk_vesk_method,
    &csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method,
    &csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method,
    &csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method,
    &csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method,
    &erfc_vesk_method,
};

// Returns 0 on success, or -1 with a Python exception set, as the interpreter expects of an exec
// slot. The first failing step ends the import.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "vesk_backend must be initialised into a module object");
        return -1;
    }
    if (!binding::check_simd_setting()) return -1;
    // The NumPy C API is reached through a table that this call fills, so it must succeed before
    // any array function can run.
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    // The exception type has to exist before the next line can export it.
    if (!binding::create_panic_exception()) return -1;
    // PyModule_AddObjectRef takes a reference of its own, so the one behind panic_exception() is
    // still held for later raises.
    if (PyModule_AddObjectRef(module, "PanicException", binding::panic_exception()) < 0) return -1;
    if (!binding::publish_access_registry(module)) return -1;

    // Functions come last, so they become reachable from Python only after the NumPy table, the
    // exception and the registry are ready.
    return binding::add_functions(module, function_table) ? 0 : -1;
}

// Static storage is required because the interpreter keeps using the definition after
// initialisation. The 0 is the size of the per-module state: there is none, and shared state lives
// in process globals. The method table is null because the exec step adds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk_backend",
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

// Returns the definition, not a finished module; the import machinery creates the module and then
// runs the exec slot. The suffix after PyInit_ must equal the module name.
PyMODINIT_FUNC PyInit_vesk_backend() { return PyModuleDef_Init(&vesk::module_def); }
