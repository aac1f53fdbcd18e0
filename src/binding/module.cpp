/*
 * Fills a module during its exec step and reports failure the CPython way: false with the error
 * indicator set. Each function object is bound to the module and stored under its own name, which
 * then joins the `__all__` list. A failure part way leaves the earlier entries in place.
 */
#include "module.h"

#include "../simd.h"
#include "ref.h"

namespace vesk::binding {

namespace {

bool append_to_all(PyObject* module, const char* name) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing `__all__` is recovered from; another lookup error stays set for the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        // The module takes its own reference, so `all` stays valid for the append below.
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
}

}  // namespace

bool check_simd_setting() {
    const std::string& error = simd_setting_error();
    if (error.empty()) return true;
    PyErr_SetString(PyExc_ValueError, error.c_str());
    return false;
}

bool add_functions(PyObject* module, std::span<PyMethodDef* const> table) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (PyMethodDef* def : table) {
        // The function object keeps the pointer `def` rather than a copy, so each definition must
        // outlive the module's functions.
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
        if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return false;
        if (!append_to_all(module, def->ml_name)) return false;
    }
    return true;
}

}  // namespace vesk::binding
