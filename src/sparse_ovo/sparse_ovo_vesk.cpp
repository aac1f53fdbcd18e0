// Python entry points of the sparse one-vs-reference test.
#include "../binding/group_container.h"
#include "../binding/sparse.h"
#include "kernel.h"

namespace vesk {

using binding::GroupContainerArg;

namespace {

template <template <class, class> class Matrix>
ChunkTests sparse_ovo_vesk(const binding::PySparseMatrix<Matrix>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                           const GroupContainerArg& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
                           bool exp_post_agg, std::string alternative) {
    TestOptions options{is_log1p, use_continuity, tie_correct, exp_post_agg, std::move(alternative)};
    return binding::run_sparse_chunk_test(x, [&]<class D, class I>(const Matrix<D, I>& matrix) {
        if constexpr (std::is_same_v<Matrix<D, I>, sparse::CSCMatrix<D, I>>)
            return sparse::csc_ovo_mwu_kernel_over_contiguous_col_chunk(matrix, grpc.record(), chunk_lb, chunk_ub,
                                                                        options);
        else
            return sparse::csr_ovo_mwu_kernel_over_contiguous_col_chunk(matrix, grpc.record(), chunk_lb, chunk_ub,
                                                                        options);
    });
}

}  // namespace

PyMethodDef csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &sparse_ovo_vesk<sparse::CSCMatrix>>();

PyMethodDef csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &sparse_ovo_vesk<sparse::CSRMatrix>>();

}  // namespace vesk
