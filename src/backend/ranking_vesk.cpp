// Python entry points of the float32 sorting and ranking routines.
#include "../binding/arrays.h"
#include "../ranking.h"
#include "../sorting.h"

namespace vesk {

using binding::ArrayArg;
using binding::Signature;

namespace {

// Sorts the caller's own memory and returns None. The writable argument type means that a
// read-only array, or one already held by another argument or call, is refused first.
void sort_along_axis_0_inplace_vesk(const ArrayArg<float, 2>& x) {
    binding::unwrap(sort_along_axis_0_inplace<float>(x.view()));
}

// Both samples are shared arguments, so the same array may be passed twice. The tuple order is
// rank sum, then tie sum.
std::pair<double, double> rank_sum_and_ties_vesk(const ArrayArg<const float, 1>& controls,
                                                 const ArrayArg<const float, 1>& target) {
    RankSums sums = rank_sum_and_ties<float>(controls.view(), target.view());
    return {sums.rank_sum, sums.tie_sum};
}

// The returned vector becomes the NumPy buffer itself, without a copy, through adopt_index_vector.
nd::IndexVector argsort_vesk(const ArrayArg<const float, 1>& x) { return argsort<float>(x.view()); }

}  // namespace

PyMethodDef sort_along_axis_0_inplace_vesk_method =
    binding::method<Signature<"sort_along_axis_0_inplace_vesk", "x">, &sort_along_axis_0_inplace_vesk>();

PyMethodDef rank_sum_and_ties_vesk_method =
    binding::method<Signature<"rank_sum_and_ties_vesk", "controls", "target">, &rank_sum_and_ties_vesk>();

PyMethodDef argsort_vesk_method = binding::method<Signature<"argsort_vesk", "x">, &argsort_vesk>();

}  // namespace vesk
