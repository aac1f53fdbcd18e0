// Ref: an owning handle to a Python object. Call sites say whether they steal or borrow.
#pragma once

#include <utility>

#include "python.h"

namespace vesk::binding {

class Ref {
  public:
    Ref() = default;
    // Takes over the caller's reference; null is accepted, so a failed API call can be wrapped
    // first and tested afterwards.
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // The temporary leaves with the old object and drops it only once the new one is in place;
        // moving a Ref onto itself keeps its object.
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Null is ignored, but dropping a real reference needs the interpreter lock.
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    // The caller now owns the reference, and the destructor has nothing left to drop.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace vesk::binding
