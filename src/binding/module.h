// What both extension modules' definitions share: registering a table of functions, and the slots of a
// module with one exec step.
#pragma once

#include <span>

#include "python.h"

namespace vesk::binding {

// Adds each function of `table` to `module` under its name, in table order, and lists the names in the
// module's __all__ (made if missing). False with the Python error set on failure.
bool add_functions(PyObject* module, std::span<PyMethodDef* const> table);

// Raises ValueError and returns false when the environment variable VESK_SIMD names no level, or
// VESK_SORT no sort (see simd.h): called by vesk_backend's exec step, so that importing either module
// refuses it.
bool check_simd_setting();

// The slots of a module whose exec step is Exec: one per process (the access registry and the
// PanicException class are process-wide, and NumPy supports no subinterpreters), the interpreter lock
// used (the access registry relies on it).
template <int (*Exec)(PyObject*)>
PyModuleDef_Slot* module_slots() {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(Exec)},
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
        {Py_mod_gil, Py_MOD_GIL_USED},
#endif
        {0, nullptr},
    };
    return slots;
}

}  // namespace vesk::binding
