// How failures cross the boundary: C++ exceptions inside, one translation point into Python exceptions.
#pragma once

#include <string>
#include <utility>

#include "../result.h"
#include "python.h"

namespace vesk::binding {

// Thrown when the Python error indicator is already set and should simply propagate.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

template <class T>
T* check(T* object) {
    if (object == nullptr) throw_python_error();
    return object;
}

// A checked error leaving a computation: becomes ValueError with exactly its text.
struct CheckedError {
    std::string message;
};

template <class T>
T unwrap(Result<T>&& result) {
    if (!result) throw CheckedError{result.error().message};
    return std::move(result).value();
}

inline void unwrap(Status&& status) {
    if (!status) throw CheckedError{status.error().message};
}

// The exception type of aborts: derives directly from BaseException. Created once, by the exec step.
PyObject* panic_exception();
bool create_panic_exception();
// Makes `type` (another module's PanicException, a new reference is kept) the class raised for aborts,
// so that every module of the process raises one class. False if it is not an exception class.
bool adopt_panic_exception(PyObject* type);

// The single translation point. Call only from inside a catch block; sets the Python error indicator
// from the exception in flight and returns nullptr.
PyObject* translate_current_exception() noexcept;

}  // namespace vesk::binding
