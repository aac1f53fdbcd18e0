// Argument matching and the converters of the scalar argument types.
#include "args.h"

#include <cstring>

namespace vesk::binding {

namespace detail {

namespace {

// Sets the Python error first, then unwinds as a C++ exception, which fastcall turns back into a
// null return.
[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw_python_error();
}

}  // namespace

// For f(x, y) called as f(a, y=b), nargs is 1 and kwnames is ("y",): slot 0 takes args[0] and slot
// 1 takes args[1]. The slots hold borrowed references, valid for the duration of the call.
void match_arguments(const char* function, const char* const* params, std::size_t arity, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    auto positional = static_cast<std::size_t>(nargs);
    if (positional > arity)
        raise_type_error(format("{}() takes {} positional arguments but {} were given", function, arity, positional));
    // A null slot means "not given yet"; both the duplicate check and the final missing check
    // depend on it.
    for (std::size_t i = 0; i < arity; ++i) slots[i] = i < positional ? args[i] : nullptr;

    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t key_len = 0;
        const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_len);
        if (key_text == nullptr) throw_python_error();
        std::string_view name(key_text, static_cast<std::size_t>(key_len));
        std::size_t i = 0;
        while (i < arity && name != params[i]) ++i;
        if (i == arity) raise_type_error(format("{}() got an unexpected keyword argument '{}'", function, name));
        // The slot may have been filled by position, as in f(1, x=2).
        if (slots[i] != nullptr)
            raise_type_error(format("{}() got multiple values for argument '{}'", function, params[i]));
        // In the fast-call layout the keyword values follow the positional ones, in the order of
        // kwnames.
        slots[i] = args[nargs + k];
    }
    for (std::size_t i = 0; i < arity; ++i)
        if (slots[i] == nullptr)
            raise_type_error(format("{}() missing required argument '{}' (pos {})", function, params[i], i + 1));
}

void reraise_conversion_error(const char* param) {
    // Other errors, such as the OverflowError for a negative size, pass through without the
    // parameter name.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    // Fetching the exception also clears the indicator, which must be done before PyObject_Str
    // runs more Python code.
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyObject_Str(cause.get()));
    if (!message) throw_python_error();
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, message.get());
    throw_python_error();
}

}  // namespace detail

std::size_t Arg<std::size_t>::convert(PyObject* object) {
    // Accepts integers and objects with __index__, such as NumPy integers, but refuses floats,
    // which would otherwise be truncated.
    Ref index = Ref::steal(check(PyNumber_Index(object)));
    std::size_t value = PyLong_AsSize_t(index.get());
    // The all-ones value is both the error marker and a legal size, so only the error indicator
    // tells them apart.
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_python_error();
    return value;
}

double Arg<double>::convert(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    // -1.0 is also an ordinary input, hence the second test.
    if (value == -1.0 && PyErr_Occurred()) throw_python_error();
    return value;
}

// Truthiness is not used: 0, 1 and None raise TypeError.
bool Arg<bool>::convert(PyObject* object) {
    if (PyBool_Check(object)) return object == Py_True;
    if (PyArray_IsScalar(object, Bool)) return PyArrayScalar_VAL(object, Bool) != 0;
    PyErr_Format(PyExc_TypeError, "expected a bool, got '%.200s'", Py_TYPE(object)->tp_name);
    throw_python_error();
}

std::string Arg<std::string>::convert(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "expected a str, got '%.200s'", Py_TYPE(object)->tp_name);
        throw_python_error();
    }
    Py_ssize_t len = 0;
    const char* text = check(PyUnicode_AsUTF8AndSize(object, &len));
    // Copies the text, whose buffer belongs to the str object. The explicit length preserves
    // embedded null characters.
    return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace vesk::binding
