// Python entry points of chunk extraction and scatter-add.
#include "../binding/arrays.h"
#include "../extraction.h"

namespace vesk {

using binding::ArrayArg;
using binding::Signature;

namespace {

// The result is a new array owned by the caller. An index array of another integer type is
// refused, not cast to uintp.
nd::Array2<float> chunk_and_fortranize_vesk(const ArrayArg<const float, 2>& x, std::size_t chunk_lb,
                                            std::size_t chunk_ub,
                                            const std::optional<ArrayArg<const std::size_t, 1>>& indices) {
    std::optional<nd::View1<const std::size_t>> rows;
    // Passing None leaves `rows` empty. Otherwise the view borrows memory that `indices` keeps
    // alive and registered until the call ends.
    if (indices) rows = indices->view();
    return binding::unwrap(chunk_and_fortranize<float>(x.view(), chunk_lb, chunk_ub, rows));
}

// The non-const element type makes `x` an exclusive argument, so a call where it overlaps `y` or
// `indices` is refused before any element changes. Python receives None.
void add_at_vec_vesk(const ArrayArg<float, 1>& x, const ArrayArg<const float, 1>& y,
                     const ArrayArg<const std::size_t, 1>& indices) {
    binding::unwrap(add_at<float>(x.view(), y.view(), indices.view()));
}

}  // namespace

PyMethodDef chunk_and_fortranize_vesk_method =
    binding::method<Signature<"chunk_and_fortranize_vesk", "x", "chunk_lb", "chunk_ub", "indices">,
                    &chunk_and_fortranize_vesk>();

PyMethodDef add_at_vec_vesk_method =
    binding::method<Signature<"add_at_vec_vesk", "x", "y", "indices">, &add_at_vec_vesk>();

}  // namespace vesk
