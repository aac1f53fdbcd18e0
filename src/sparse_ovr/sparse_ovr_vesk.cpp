// Python entry points of the sparse one-vs-rest test.
#include "../binding/sparse.h"
#include "kernel.h"

namespace vesk {

namespace {

// Forwards a one-vs-rest chunk test to the kernel for the matrix's storage layout and defines one
// Python method per layout, with the `run` overload selected by the type of `x`.
struct OneVsRest {
    template <class D, class I>
    static Result<ChunkTests> run(const sparse::CSCMatrix<D, I>& x, const GroupContainerNamedTuple& grpc,
                                  std::size_t chunk_lb, std::size_t chunk_ub, const TestOptions& options) {
        // The kernel cuts the chunk into an owned CSC block and checks its rows before ranking, so
        // a failed check returns an error and no partial results.
        return sparse::csc_ovr_mwu_kernel_over_contiguous_col_chunk(x, grpc, chunk_lb, chunk_ub, options);
    }
    template <class D, class I>
    static Result<ChunkTests> run(const sparse::CSRMatrix<D, I>& x, const GroupContainerNamedTuple& grpc,
                                  std::size_t chunk_lb, std::size_t chunk_ub, const TestOptions& options) {
        // Once cut into column form, a CSR chunk takes the same path as a CSC one: row check,
        // tests, then fold changes from that same block.
        return sparse::csr_ovr_mwu_kernel_over_contiguous_col_chunk(x, grpc, chunk_lb, chunk_ub, options);
    }
};

}  // namespace

PyMethodDef csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &binding::sparse_chunk_test<sparse::CSCMatrix, OneVsRest>>();

PyMethodDef csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &binding::sparse_chunk_test<sparse::CSRMatrix, OneVsRest>>();

}  // namespace vesk
