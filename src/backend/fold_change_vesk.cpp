// Python entry points of the fold changes.
#include "../binding/arrays.h"
#include "../binding/group_container.h"
#include "../chunk_tests.h"
#include "../fold_change.h"

namespace vesk {

using binding::ArrayArg;
using binding::GroupContainerArg;
using binding::Signature;

namespace {

// The const element type gives shared access to `x` and accepts float64 only, so a float32 matrix
// raises TypeError during argument conversion.
nd::Array2<double> dense_fold_change_vesk(const ArrayArg<const double, 2>& x, const GroupContainerArg& grpc,
                                          bool is_log1p, bool exp_post_agg) {
    // No test is run here, so the alternative is value-initialised and the continuity and tie
    // options are not named. The two flags are not passed on directly: expm1_values() and
    // expm1_means() derive from them what the computation receives.
    TestOptions flags{.is_log1p = is_log1p, .exp_post_agg = exp_post_agg, .alternative = {}};
    return binding::unwrap(
        dense_fold_change<double>(x.view(), grpc.record(), flags.expm1_values(), flags.expm1_means()));
}

// The caller's array is read in place, never modified.
nd::Array2<double> fold_change_from_summed_expr_vesk(const ArrayArg<const double, 2>& summed_x,
                                                     const GroupContainerArg& grpc, bool exp_post_agg) {
    // There is no is_log1p parameter on this path, so exp_post_agg reaches the computation as
    // given, without going through TestOptions.
    return binding::unwrap(fold_change_from_summed_expr(summed_x.view(), grpc.record(), exp_post_agg));
}

}  // namespace

PyMethodDef dense_fold_change_vesk_method =
    binding::method<Signature<"dense_fold_change_vesk", "x", "grpc", "is_log1p", "exp_post_agg">,
                    &dense_fold_change_vesk>();

PyMethodDef fold_change_from_summed_expr_vesk_method =
    binding::method<Signature<"fold_change_from_summed_expr_vesk", "summed_x", "grpc", "exp_post_agg">,
                    &fold_change_from_summed_expr_vesk>();

}  // namespace vesk
