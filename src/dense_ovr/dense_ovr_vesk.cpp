// Python entry point of the dense one-vs-rest test.
#include "../binding/chunk_tests.h"
#include "kernel.h"

namespace vesk {

namespace {

// Wraps the test in a type, because a function template cannot be a template argument while its T
// is open.
struct OneVsRest {
    template <class T>
    static Result<ChunkTests> run(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) {
        return dense_ovr_kernel<T>(x, chunk_lb, chunk_ub, grpc, options);
    }
};

}  // namespace

// Defined outside the unnamed namespace, so it has external linkage, unlike the adapter it uses.
PyMethodDef dense_ovr_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"dense_ovr_over_contiguous_col_chunk_vesk">,
                    &binding::dense_chunk_test<OneVsRest>>();

}  // namespace vesk
