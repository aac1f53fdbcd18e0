// Reading the group container argument.
#include "group_container.h"

namespace vesk::binding {

namespace {

ArrayArg<const std::size_t, 1> index_array_attribute(PyObject* object, const char* name) {
    // The result of the lookup is a new reference, and null (a missing attribute, say) leaves
    // through check before any array is taken.
    Ref value = Ref::steal(check(PyObject_GetAttrString(object, name)));
    return ArrayArg<const std::size_t, 1>::take(value.get());
}

}  // namespace

GroupContainerArg GroupContainerArg::read(PyObject* object) {
    GroupContainerArg arg;
    arg.encoded_groups_ = index_array_attribute(object, "encoded_groups");
    arg.counts_ = index_array_attribute(object, "counts");
    arg.indices_ = index_array_attribute(object, "indices");
    arg.indptr_ = index_array_attribute(object, "indptr");

    Ref ref = Ref::steal(check(PyObject_GetAttrString(object, "encoded_ref_group")));
    // Accepts any object with __index__, so a NumPy integer works as well as an int, while a float
    // such as 2.0 raises TypeError.
    Ref index = Ref::steal(check(PyNumber_Index(ref.get())));
    Py_ssize_t encoded_ref_group = PyLong_AsSsize_t(index.get());
    // -1 is both a possible value and the failure mark, so only the error indicator tells them
    // apart; negative codes pass through here unchanged.
    if (encoded_ref_group == -1 && PyErr_Occurred()) throw_python_error();

    arg.record_ = {arg.encoded_groups_.view(), arg.counts_.view(), arg.indices_.view(), arg.indptr_.view(),
                   encoded_ref_group};
    return arg;
}

}  // namespace vesk::binding
