// ReleaseGil: the interpreter lock is released for the lifetime of the scope and retaken on every exit,
// including an exception. Code inside the scope must not touch any Python object.
#pragma once

#include "python.h"

namespace vesk::binding {

class ReleaseGil {
  public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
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
