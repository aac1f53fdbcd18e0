// Python entry point of the one-pass value summary.
#include <tuple>

#include "../binding/args.h"
#include "../binding/arrays.h"
#include "../binding/dispatch.h"
#include "../binding/errors.h"
#include "../binding/gil.h"
#include "../value_summary.h"

namespace vesk {

namespace {

// (minimum, maximum, nonzero count) of every value of a float32 or float64 array of one or two
// dimensions, any strides; the extremes are NaN when a value is NaN, +inf and -inf when there is none.
std::tuple<double, double, std::size_t> value_summary(PyObject* x) {
    auto run = [&]<class T>() {
        ValueSummary summary;
        if (PyArray_Check(x) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(x)) == 1) {
            auto values = binding::ArrayArg<const T, 1>::take(x);
            binding::without_gil([&] { summary.add(values.view()); });
        } else {
            auto values = binding::ArrayArg<const T, 2>::take(x);
            binding::without_gil([&] { summary.add(values.view()); });
        }
        return std::tuple{summary.minimum, summary.maximum, summary.nonzero};
    };
    if (!PyArray_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "x must be a NumPy array");
        binding::throw_python_error();
    }
    std::string dtype = binding::dtype_text(x);
    if (binding::detail::is_f32(dtype)) return run.template operator()<float>();
    if (binding::detail::is_f64(dtype)) return run.template operator()<double>();
    throw binding::CheckedError{format("Input data should be f32 or f64, received {}", dtype)};
}

}  // namespace

PyMethodDef value_summary_method = binding::method<binding::Signature<"value_summary", "x">, &value_summary>();

}  // namespace vesk
