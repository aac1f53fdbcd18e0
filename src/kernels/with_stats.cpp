// Python entry points of the chunk tests with their group statistics.
#include "../binding/chunk_test_functions.h"
#include "../dense_ovo/chunk.h"
#include "../dense_ovr/chunk.h"
#include "../sparse_ovo/chunk.h"
#include "../sparse_ovr/chunk.h"
#include "with_stats.h"

namespace vesk {

namespace binding {

// Sets the Python shape of a TestsWithStats, one flat tuple of six items. The specialization has
// to stand before the method tables below, whose instantiations convert their results through it.
template <>
struct ToPython<TestsWithStats> {
    static PyObject* convert(TestsWithStats&& out) {
        // The order is what callers unpack by position: four test results, then sums and nonzero
        // counts. The squares of GroupStats are left out of the tuple.
        return to_python_tuple(std::move(out.tests.p_values), std::move(out.tests.u_stats),
                               std::move(out.tests.z_scores), std::move(out.tests.fold_changes),
                               std::move(out.stats.sums), std::move(out.stats.nonzero));
    }
};

}  // namespace binding

// DenseOneVsRest selects the constrained WithStats, which hands the test a GroupStats to fill, so
// no second pass over the chunk runs.
PyMethodDef dense_ovr_with_stats_method = binding::method<binding::ChunkTestSignature<"dense_ovr_with_stats">,
                                                          binding::dense_chunk_test<WithStats<DenseOneVsRest>>>();

// DenseOneVsReference falls to the primary WithStats: the test runs first, and group_stats reads
// the chunk again only if it succeeded.
PyMethodDef dense_ovo_with_stats_method = binding::method<binding::ChunkTestSignature<"dense_ovo_with_stats">,
                                                          binding::dense_chunk_test<WithStats<DenseOneVsReference>>>();

PyMethodDef csc_ovr_with_stats_method = binding::method<binding::ChunkTestSignature<"csc_ovr_with_stats">,
                                                        binding::csc_chunk_test<WithStats<sparse::OneVsRest>>>();

PyMethodDef csr_ovr_with_stats_method = binding::method<binding::ChunkTestSignature<"csr_ovr_with_stats">,
                                                        binding::csr_chunk_test<WithStats<sparse::OneVsRest>>>();

// For sparse::OneVsReference the second pass depends on the run: group_stats is called only when
// the test left its optional statistics unset.
PyMethodDef csc_ovo_with_stats_method = binding::method<binding::ChunkTestSignature<"csc_ovo_with_stats">,
                                                        binding::csc_chunk_test<WithStats<sparse::OneVsReference>>>();

PyMethodDef csr_ovo_with_stats_method = binding::method<binding::ChunkTestSignature<"csr_ovo_with_stats">,
                                                        binding::csr_chunk_test<WithStats<sparse::OneVsReference>>>();

}  // namespace vesk
