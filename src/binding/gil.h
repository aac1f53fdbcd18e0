// ReleaseGil: the interpreter lock is released for the lifetime of the scope and retaken on every exit,
// including an exception. Code inside the scope must not touch any Python object.
#pragma once

#include <unistd.h>

#include "python.h"

namespace vesk::binding {

// Retakes the interpreter lock. Once the interpreter is finalising, CPython ends a thread that asks for
// the lock with a forced unwind (pthread_exit), the only thing that can leave PyEval_RestoreThread by
// unwinding. Unwinding our frames would release references and array registrations without the lock,
// and meets noexcept destructors, which abort the process; the thread is parked here instead, holding
// nothing, until the process exits. (A forced unwind carries no exception object: catch it as `...`.)
inline void retake_gil(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        for (;;) ::pause();
    }
}

class ReleaseGil {
  public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { retake_gil(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

  private:
    PyThreadState* state_;
};

// Runs `compute` with the interpreter lock released and returns its result.
template <class F>
auto without_gil(F&& compute) {
    ReleaseGil released;
    return compute();
}

}  // namespace vesk::binding
