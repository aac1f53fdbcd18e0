// The package's own kernels, beside vesk_backend and built from the same code: the chunk tests with
// the group statistics of their chunks, and the one-pass summary of a matrix's values. Its aborts raise
// vesk_backend.PanicException, the one class of both modules.
#define VESK_IMPORTS_NUMPY
#include "../binding/errors.h"
#include "../binding/ref.h"

namespace vesk {

extern PyMethodDef dense_ovr_with_stats_method;
extern PyMethodDef dense_ovo_with_stats_method;
extern PyMethodDef csc_ovr_with_stats_method;
extern PyMethodDef csr_ovr_with_stats_method;
extern PyMethodDef csc_ovo_with_stats_method;
extern PyMethodDef csr_ovo_with_stats_method;
extern PyMethodDef value_summary_method;

namespace {

using binding::Ref;

PyMethodDef* const function_table[] = {
    &dense_ovr_with_stats_method, &dense_ovo_with_stats_method, &csc_ovr_with_stats_method, &csr_ovr_with_stats_method,
    &csc_ovo_with_stats_method,   &csr_ovo_with_stats_method,   &value_summary_method,
};

int exec_module(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    Ref backend = Ref::steal(PyImport_ImportModule("vesk_backend"));
    if (!backend) return -1;
    Ref panic = Ref::steal(PyObject_GetAttrString(backend.get(), "PanicException"));
    if (!panic || !binding::adopt_panic_exception(panic.get())) return -1;
    if (PyModule_AddObjectRef(module, "PanicException", panic.get()) < 0) return -1;

    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return -1;
    for (PyMethodDef* def : function_table) {
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
        if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
        Ref name = Ref::steal(PyUnicode_FromString(def->ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "__all__", all.get());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vesk._kernels", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vesk

PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&vesk::module_def); }
