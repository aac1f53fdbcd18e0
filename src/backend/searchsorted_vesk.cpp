// Python entry point of the left binary search.
#include "../binding/arrays.h"
#include "../sparse/csr.h"

namespace vesk {

using binding::ArrayArg;
using binding::Signature;

namespace {

// The array must already be in ascending order for a binary search to give a meaningful position.
std::size_t searchsorted_left_vesk(const ArrayArg<const std::int32_t, 1>& sorted_array, std::size_t value) {
    nd::View1<const std::int32_t> run = sorted_array.view();
    // A slice such as a[::2] arrives with stride 2 and raises this error, so the search only
    // receives adjacent elements.
    if (!run.contiguous()) throw binding::CheckedError{sparse::csr_indices_not_contiguous};
    return sparse::searchsorted_left(run, value);
}

}  // namespace

PyMethodDef searchsorted_left_vesk_method =
    binding::method<Signature<"searchsorted_left_vesk", "sorted_array", "value">, &searchsorted_left_vesk>();

}  // namespace vesk
