// The module definition: multi-phase initialisation whose exec step registers the exported functions
// in table order and lists them in __all__.
#define VESK_IMPORTS_NUMPY
#include "binding/errors.h"
#include "binding/ref.h"

namespace vesk {

// These have static storage, which the module relies on: each function object made in exec_module
// keeps a pointer to its PyMethodDef instead of a copy.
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

// Adds `name` to the module's __all__, creating the list on first use. On false a Python exception
// is set, which exec_module passes on by returning -1.
bool append_to_all(PyObject* module, const char* name) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute means that there is no list yet; any other lookup error stays
        // set and fails the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        // PyModule_AddObjectRef takes its own reference, so `all` still owns one for the append
        // below.
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
}

// Fills the module once the import machinery has created it. Each step returns -1 at its first
// failure with the Python exception left set, so the import raises it.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "vesk_backend must be initialised into a module object");
        return -1;
    }
    // Loads NumPy's C function table; array calls made before this would go through an unset
    // pointer.
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    // The class must exist before the next line publishes it as an attribute, the name under which
    // other modules can fetch it.
    if (!binding::create_panic_exception()) return -1;
    if (PyModule_AddObjectRef(module, "PanicException", binding::panic_exception()) < 0) return -1;

    // Passed to each function as its __module__.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef* def : function_table) {
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
        if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
        // Only function names are listed, so a star import leaves PanicException out.
        if (!append_to_all(module, def->ml_name)) return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    // One process-wide PanicException and the array-access registry are shared state, and NumPy does
    // not support subinterpreters either.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
    // The array-access registry is guarded by the interpreter lock.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// The 0 is the size of per-module state: none is kept, and multi-phase initialisation needs it to
// be non-negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vesk_backend", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vesk

// Returns the definition, not a finished module; exec_module runs later, through its slot.
PyMODINIT_FUNC PyInit_vesk_backend() { return PyModuleDef_Init(&vesk::module_def); }
