// Python entry points of the dense one-vs-reference test.
#include <string>

#include "../binding/arrays.h"
#include "../binding/chunk_tests.h"
#include "chunk.h"
#include "kernel.h"

namespace vesk {

using binding::ArrayArg;
using binding::Signature;

namespace {

// The float32 kernel on two sorted samples, with the interpreter lock held: (p-values, U). The
// z-scores are computed but not returned.
std::pair<nd::Array1<double>, nd::Array1<double>> dense_ovo_kernel_vesk(const ArrayArg<const float, 2>& sorted_controls,
                                                                        const ArrayArg<const float, 2>& sorted_tgt,
                                                                        bool use_continuity, bool tie_correct,
                                                                        const std::string& alternative) {
    // The controls set the output length, so with 3 control columns and 5 target columns the last
    // 2 target columns are ignored. Fewer target columns than controls make the kernel throw
    // Panic.
    std::size_t columns = sorted_controls.view().cols;
    nd::Array1<double> p_values(columns), u_stats(columns), z_scores(columns);
    // With 3 control rows, 2 target rows and a target rank sum of 7, the kernel subtracts 2 * 3 /
    // 2 = 3, stores U = 4 and tests it against a mean of 3 * 2 / 2 = 3.
    binding::unwrap(dense_ovo_kernel<float>(sorted_controls.view(), sorted_tgt.view(), use_continuity, tie_correct,
                                            alternative, p_values.view(), u_stats.view(), z_scores.view()));
    return {std::move(p_values), std::move(u_stats)};
}

struct OneVsReference {
    template <class T>
    static Result<ChunkTests> run(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) {
        return dense_ovo_over_contiguous_col_chunk<T>(x, chunk_lb, chunk_ub, grpc, options);
    }
};

}  // namespace

PyMethodDef dense_ovo_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"dense_ovo_over_contiguous_col_chunk_vesk">,
                    &binding::dense_chunk_test<OneVsReference>>();

// The names follow the parameter order of the function. The two flags are both bool, so swapping
// them on one side only would still compile and exchange their meanings.
PyMethodDef dense_ovo_kernel_vesk_method = binding::method<
    Signature<"dense_ovo_kernel_vesk", "sorted_controls", "sorted_tgt", "use_continuity", "tie_correct", "alternative">,
    &dense_ovo_kernel_vesk>();

}  // namespace vesk
