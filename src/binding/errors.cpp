// Translation of C++ failures into Python exceptions, and the PanicException type.
#include "errors.h"

#include <exception>
#include <new>

#include "ref.h"

namespace vesk::binding {

namespace {
PyObject* panic_type = nullptr;  // created once per process, kept for its lifetime
}

PyObject* panic_exception() { return panic_type; }

bool create_panic_exception() {
    if (panic_type != nullptr) return true;
    panic_type =
        PyErr_NewExceptionWithDoc("vesk_backend.PanicException",
                                  "Raised when a call aborts on a violated internal assertion or bounds check.\n\n"
                                  "Derives from BaseException, so `except Exception` does not catch it.",
                                  PyExc_BaseException, nullptr);
    return panic_type != nullptr;
}

bool adopt_panic_exception(PyObject* type) {
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "PanicException must be an exception class");
        return false;
    }
    if (panic_type == nullptr) panic_type = Py_NewRef(type);
    return true;
}

PyObject* translate_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        // The indicator is already set.
    } catch (const CheckedError& e) {
        // Sized, so that a message quoting a caller's text keeps any embedded NUL.
        Ref text =
            Ref::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
        if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    } catch (const Panic& e) {
        PyErr_SetString(panic_type, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(panic_type, e.what());
    } catch (...) {
        PyErr_SetString(panic_type, "unknown C++ exception");
    }
    return nullptr;
}

}  // namespace vesk::binding
