// The one place the CPython and NumPy headers enter; every other binding file includes this one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One NumPy C-API table for the whole module, filled by the module's exec step.
#define PY_ARRAY_UNIQUE_SYMBOL vesk_backend_ARRAY_API
#ifndef VESK_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
