// What the dense chunk tests share at the boundary: the element-type dispatch of the matrix by its dtype
// text, and the conversion of the four result matrices.
#pragma once

#include <string>

#include "../chunk_tests.h"
#include "arrays.h"
#include "gil.h"
#include "group_container.h"

namespace vesk::binding {

// Takes `x` as a read-only 2-d float32 ("f32", "<f4") or float64 ("f64", "<f8") array, chosen by its
// dtype text, and calls run(ArrayArg<const T, 2>&). Any other text is a checked error; an array that
// does not match the chosen type raises TypeError.
template <class F>
auto dispatch_dense(PyObject* x, F&& run) {
    std::string dtype = dtype_text(x);
    if (dtype == "f32" || dtype == "<f4") {
        auto matrix = ArrayArg<const float, 2>::take(x);
        return run(matrix);
    }
    if (dtype == "f64" || dtype == "<f8") {
        auto matrix = ArrayArg<const double, 2>::take(x);
        return run(matrix);
    }
    throw CheckedError{format("Input data should be f32 or f64, received {}", dtype)};
}

// The nine parameters shared by the six chunk tests.
template <FixedString Name>
using ChunkTestSignature = Signature<Name, "x", "chunk_lb", "chunk_ub", "grpc", "is_log1p", "use_continuity",
                                     "tie_correct", "exp_post_agg", "alternative">;

// The body of a dense chunk test: dispatches `x`, then runs kernel(view of x) for its element type with
// the interpreter lock released.
template <class Kernel>
ChunkTests run_dense_chunk_test(PyObject* x, Kernel&& kernel) {
    return dispatch_dense(x, [&]<class T>(const ArrayArg<const T, 2>& matrix) {
        // Every Python object has been read and the kernel touches none; the arrays stay registered for
        // shared access meanwhile, so no other call can write them.
        return unwrap(without_gil([&] { return kernel(matrix.view()); }));
    });
}

// The Python function of a dense chunk test: Test::run(view of x, chunk_lb, chunk_ub, group record,
// options) for x's element type, without the interpreter lock.
template <class Test>
ChunkTests dense_chunk_test(PyObject* x, std::size_t chunk_lb, std::size_t chunk_ub, const GroupContainerArg& grpc,
                            bool is_log1p, bool use_continuity, bool tie_correct, bool exp_post_agg,
                            std::string alternative) {
    TestOptions options{is_log1p, use_continuity, tie_correct, exp_post_agg, std::move(alternative)};
    return run_dense_chunk_test(x, [&]<class T>(nd::View2<const T> matrix) {
        return Test::run(matrix, chunk_lb, chunk_ub, grpc.record(), options);
    });
}

template <>
struct ToPython<ChunkTests> {
    static PyObject* convert(ChunkTests&& tests) {
        return to_python_tuple(std::move(tests.p_values), std::move(tests.u_stats), std::move(tests.z_scores),
                               std::move(tests.fold_changes));
    }
};

}  // namespace vesk::binding
