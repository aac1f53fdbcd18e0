// Python entry point of the dense one-vs-rest test.
#include "../binding/chunk_test_functions.h"
#include "../dense_ovr/chunk.h"

namespace vesk {

PyMethodDef dense_ovr_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"dense_ovr_over_contiguous_col_chunk_vesk">,
                    binding::dense_chunk_test<DenseOneVsRest>>();

}  // namespace vesk
