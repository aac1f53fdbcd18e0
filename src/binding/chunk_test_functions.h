// The Python functions of the six chunk tests: one signature, one body, one result conversion.
#pragma once

#include <string>

#include "../chunk_tests.h"
#include "dispatch.h"
#include "gil.h"
#include "group_container.h"

namespace vesk::binding {

// The nine parameters shared by the six chunk tests.
template <FixedString Name>
using ChunkTestSignature = Signature<Name, "x", "chunk_lb", "chunk_ub", "grpc", "is_log1p", "use_continuity",
                                     "tie_correct", "exp_post_agg", "alternative">;

// A chunk test: `x` is a PyObject* (a dense array) or a PySparseMatrix; Test is a function object called
// as Test{}(typed view of x, chunk_lb, chunk_ub, group record, options) without the interpreter lock,
// returning a Result of what the function returns (ChunkTests, or more).
template <class Test, class X>
auto chunk_test(X x, std::size_t chunk_lb, std::size_t chunk_ub, const GroupContainerArg& grpc, bool is_log1p,
                bool use_continuity, bool tie_correct, bool exp_post_agg, std::string alternative) {
    TestOptions options{is_log1p, use_continuity, tie_correct, exp_post_agg, Alternative(std::move(alternative))};
    return dispatch(x, [&](const auto& matrix) {
        // Every Python object has been read and the test touches none. The arrays stay registered for
        // shared access, so no other call of this module can write them; a plain NumPy write from
        // another thread can, and the test checks every index it reads where it uses it.
        return unwrap(without_gil([&] { return Test{}(matrix, chunk_lb, chunk_ub, grpc.record(), options); }));
    });
}

template <class Test>
constexpr auto dense_chunk_test = &chunk_test<Test, PyObject*>;

template <class Test>
constexpr auto csc_chunk_test = &chunk_test<Test, const PyCSCMatrix&>;

template <class Test>
constexpr auto csr_chunk_test = &chunk_test<Test, const PyCSRMatrix&>;

template <>
struct ToPython<ChunkTests> {
    static PyObject* convert(ChunkTests&& tests) {
        return to_python_tuple(std::move(tests.p_values), std::move(tests.u_stats), std::move(tests.z_scores),
                               std::move(tests.fold_changes));
    }
};

}  // namespace vesk::binding
