// Python entry points of the dense one-vs-reference test.
#include <algorithm>
#include <string>

#include "../binding/arrays.h"
#include "../binding/chunk_test_functions.h"
#include "../dense_ovo/chunk.h"
#include "../dense_ovo/column_pairs.h"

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
    // The column count comes from the controls alone and sizes the tests and both result vectors
    // below.
    std::size_t columns = sorted_controls.view().cols;
    // The fields are filled by position, so exchanging two of the bools would still compile and
    // silently swap their meaning. The text is turned into an Alternative before the kernel runs.
    TestOptions options{false, use_continuity, tie_correct, false, Alternative(alternative)};
    // One row is enough for a single comparison, and the trailing 0 in the kernel call selects
    // that row. The copies below rely on it: the first `columns` values are then the whole result.
    ChunkTests tests = ChunkTests::zeros(1, columns);
    binding::unwrap(dense_ovo_kernel<float>(sorted_controls.view(), sorted_tgt.view(), options, tests, 0));
    nd::Array1<double> p_values(columns), u_stats(columns);
    std::copy_n(tests.p_values.data(), columns, p_values.data());
    std::copy_n(tests.u_stats.data(), columns, u_stats.data());
    return {std::move(p_values), std::move(u_stats)};
}

}  // namespace

// The definition has external linkage because the module's function table refers to it through an
// extern declaration.
PyMethodDef dense_ovo_over_contiguous_col_chunk_vesk_method =
    binding::method<binding::ChunkTestSignature<"dense_ovo_over_contiguous_col_chunk_vesk">,
                    binding::dense_chunk_test<DenseOneVsReference>>();

// The names bind to the C++ parameters by position, so both lists must keep the same order.
PyMethodDef dense_ovo_kernel_vesk_method = binding::method<
    Signature<"dense_ovo_kernel_vesk", "sorted_controls", "sorted_tgt", "use_continuity", "tie_correct", "alternative">,
    &dense_ovo_kernel_vesk>();

}  // namespace vesk
