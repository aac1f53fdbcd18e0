// Reading the group container argument `grpc` from any object with the five group attributes.
#pragma once

#include "../groups.h"
#include "arrays.h"

namespace vesk::binding {

// Holds the four arrays under shared access for the call.
class GroupContainerArg {
  public:
    // Reads "encoded_groups", "counts", "indices", "indptr" (1-d uintp arrays) and "encoded_ref_group"
    // (an int), in that order. A missing attribute raises its AttributeError, a wrong type TypeError.
    static GroupContainerArg read(PyObject* object);

    const GroupContainer& record() const noexcept { return record_; }

  private:
    ArrayArg<const std::size_t, 1> encoded_groups_, counts_, indices_, indptr_;
    GroupContainer record_;
};

template <>
struct Arg<GroupContainerArg> {
    static GroupContainerArg convert(PyObject* object) { return GroupContainerArg::read(object); }
};

}  // namespace vesk::binding
