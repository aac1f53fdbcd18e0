// Python entry points of the sparse one-vs-reference test.
#include "../binding/sparse.h"
#include "kernel.h"

namespace vesk {

namespace {

// Forwards a one-vs-reference chunk test to the kernel for the matrix's storage layout and defines
// one Python method per layout. Both methods share this struct, and the type of `x` selects the
// `run` overload at compile time, so no layout check happens at run time.
struct OneVsReference {
    template <class D, class I>
    static Result<ChunkTests> run(const sparse::CSCMatrix<D, I>& x, const GroupContainerNamedTuple& grpc,
                                  std::size_t chunk_lb, std::size_t chunk_ub, const TestOptions& options) {
        return sparse::csc_ovo_mwu_kernel_over_contiguous_col_chunk(x, grpc, chunk_lb, chunk_ub, options);
    }
    template <class D, class I>
    static Result<ChunkTests> run(const sparse::CSRMatrix<D, I>& x, const GroupContainerNamedTuple& grpc,
                                  std::size_t chunk_lb, std::size_t chunk_ub, const TestOptions& options) {
        return sparse::csr_ovo_mwu_kernel_over_contiguous_col_chunk(x, grpc, chunk_lb, chunk_ub, options);
    }
};

}  // namespace

// The Python-side name is a compile-time string separate from the variable's identifier, so
// renaming one leaves the other unchanged.
PyMethodDef csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &binding::sparse_chunk_test<sparse::CSCMatrix, OneVsReference>>();

// Differs from the CSC entry only in name and matrix template, which makes `run` resolve to its
// CSR overload.
PyMethodDef csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    &binding::sparse_chunk_test<sparse::CSRMatrix, OneVsReference>>();

}  // namespace vesk
