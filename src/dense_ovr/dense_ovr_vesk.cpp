// Python entry point of the dense one-vs-rest test.
#include <string>

#include "../binding/arrays.h"
#include "../binding/chunk_tests.h"
#include "../binding/group_container.h"
#include "kernel.h"

namespace vesk {

using binding::GroupContainerArg;

namespace {

ChunkTests dense_ovr_over_contiguous_col_chunk_vesk(PyObject* x, std::size_t chunk_lb, std::size_t chunk_ub,
                                                   const GroupContainerArg& grpc, bool is_log1p, bool use_continuity,
                                                   bool tie_correct, bool exp_post_agg, std::string alternative) {
    TestOptions options{is_log1p, use_continuity, tie_correct, exp_post_agg, std::move(alternative)};
    return binding::run_dense_chunk_test(x, [&]<class T>(nd::View2<const T> matrix) {
        return dense_ovr_kernel<T>(matrix, chunk_lb, chunk_ub, grpc.record(), options);
    });
}

}  // namespace

PyMethodDef dense_ovr_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"dense_ovr_over_contiguous_col_chunk_vesk">,
                    &dense_ovr_over_contiguous_col_chunk_vesk>();

}  // namespace vesk
