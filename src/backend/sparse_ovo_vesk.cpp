// Python entry points of the sparse one-vs-reference test.
#include "../binding/chunk_test_functions.h"
#include "../sparse_ovo/chunk.h"

namespace vesk {

// The CSC and CSR entries share the OneVsReference policy and the signature template. Only the
// wrapper differs, so both take the same arguments.
PyMethodDef csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    binding::csc_chunk_test<sparse::OneVsReference>>();

// The name in the signature is what Python sees, so it has to change together with the variable.
PyMethodDef csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk">,
                    binding::csr_chunk_test<sparse::OneVsReference>>();

}  // namespace vesk
