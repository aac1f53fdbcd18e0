// Python entry points of the dense array utilities.
#include "binding/arrays.h"
#include "binding/group_container.h"
#include "math.h"

namespace vesk {

using binding::ArrayArg;
using binding::GroupContainerArg;
using binding::Signature;

namespace {

// Adapts Python arguments to the dense array routines. Each wrapper takes views of its arrays,
// plus the group record where needed, calls one routine and passes the outcome through
// binding::unwrap. The wrappers share no state; the PyMethodDef objects pair each with its Python
// signature.
nd::Array2<float> chunk_and_fortranize_vesk(const ArrayArg<const float, 2>& x, std::size_t chunk_lb,
                                            std::size_t chunk_ub,
                                            const std::optional<ArrayArg<const std::size_t, 1>>& indices) {
    std::optional<nd::View1<const std::size_t>> rows;
    // Without indices, rows stays nullopt, so an omitted array remains distinct from an empty one.
    if (indices) rows = indices->view();
    return binding::unwrap(chunk_and_fortranize<float>(x.view(), chunk_lb, chunk_ub, rows));
}

// Returns nothing: x alone has writable elements, so a result can reach the caller only through x.
void add_at_vec_vesk(const ArrayArg<float, 1>& x, const ArrayArg<const float, 1>& y,
                     const ArrayArg<const std::size_t, 1>& indices) {
    binding::unwrap(add_at<float>(x.view(), y.view(), indices.view()));
}

// is_log1p applies expm1 to each value before summing, exp_post_agg to the group means. For a
// group holding 0 and ln 3, the first gives (0 + 2) / 2 = 1, the second expm1(ln 3 / 2), about
// 0.73.
nd::Array2<double> dense_fold_change_vesk(const ArrayArg<const double, 2>& x, const GroupContainerArg& grpc,
                                          bool is_log1p, bool exp_post_agg) {
    return binding::unwrap(dense_fold_change<double>(x.view(), grpc.record(), is_log1p, exp_post_agg));
}

// The caller's array is copied, never modified.
nd::Array2<double> fold_change_from_summed_expr_vesk(const ArrayArg<const double, 2>& summed_x,
                                                     const GroupContainerArg& grpc, bool exp_post_agg) {
    nd::View2<const double> source = summed_x.view();
    nd::Array2<double> summed(source.rows, source.cols, nd::Order::row_major);
    // Element-wise indexing honours the source's strides.
    for (std::size_t g = 0; g < source.rows; ++g)
        for (std::size_t c = 0; c < source.cols; ++c) summed.view()(g, c) = source(g, c);
    return binding::unwrap(fold_change_from_summed_expr(summed, grpc.record(), exp_post_agg));
}

}  // namespace

// These definitions sit outside the unnamed namespace to have external linkage; the wrappers stay
// local.
PyMethodDef chunk_and_fortranize_vesk_method = binding::method<
    Signature<"chunk_and_fortranize_vesk", "x", "chunk_lb", "chunk_ub", "indices">, &chunk_and_fortranize_vesk>();

PyMethodDef add_at_vec_vesk_method =
    binding::method<Signature<"add_at_vec_vesk", "x", "y", "indices">, &add_at_vec_vesk>();

PyMethodDef dense_fold_change_vesk_method =
    binding::method<Signature<"dense_fold_change_vesk", "x", "grpc", "is_log1p", "exp_post_agg">,
                    &dense_fold_change_vesk>();

PyMethodDef fold_change_from_summed_expr_vesk_method =
    binding::method<Signature<"fold_change_from_summed_expr_vesk", "summed_x", "grpc", "exp_post_agg">,
                    &fold_change_from_summed_expr_vesk>();

}  // namespace vesk
