// Python entry points of the sparse one-vs-rest test.
#include "../binding/chunk_test_functions.h"
#include "../sparse_ovr/chunk.h"

namespace vesk {

// Pairs the CSC wrapper with the OneVsRest policy. The CSR entry below uses the same policy, so a
// change to it affects both formats.
PyMethodDef csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    binding::csc_chunk_test<sparse::OneVsRest>>();

// The template arguments select wrapper and policy at compile time, so no format check happens
// here.
PyMethodDef csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    binding::csr_chunk_test<sparse::OneVsRest>>();

}  // namespace vesk
