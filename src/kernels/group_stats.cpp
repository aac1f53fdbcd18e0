// Python entry points of the group statistics of a chunk on their own, for the tests that need nothing
// else: each group's sums, sums of squares and nonzero counts per column.
#include "../binding/chunk_test_functions.h"
#include "../group_stats.h"

namespace vesk {

namespace binding {

template <>
struct ToPython<GroupStats> {
    static PyObject* convert(GroupStats&& stats) {
        return to_python_tuple(std::move(stats.sums), std::move(stats.squares), std::move(stats.nonzero));
    }
};

}  // namespace binding

namespace {

// The statistics of columns [chunk_lb, chunk_ub) of `x` (a dense array, or a PySparseMatrix), read
// without the interpreter lock; the arrays stay registered for shared access meanwhile.
template <class X>
auto group_stats_of(X x, std::size_t chunk_lb, std::size_t chunk_ub, const binding::GroupContainerArg& grpc) {
    return binding::dispatch(x, [&](const auto& matrix) {
        return binding::unwrap(
            binding::without_gil([&] { return group_stats(matrix, chunk_lb, chunk_ub, grpc.record()); }));
    });
}

template <binding::FixedString Name>
using StatsSignature = binding::Signature<Name, "x", "chunk_lb", "chunk_ub", "grpc">;

}  // namespace

PyMethodDef dense_group_stats_method =
    binding::method<StatsSignature<"dense_group_stats">, &group_stats_of<PyObject*>>();

PyMethodDef csc_group_stats_method =
    binding::method<StatsSignature<"csc_group_stats">, &group_stats_of<const binding::PyCSCMatrix&>>();

PyMethodDef csr_group_stats_method =
    binding::method<StatsSignature<"csr_group_stats">, &group_stats_of<const binding::PyCSRMatrix&>>();

}  // namespace vesk
