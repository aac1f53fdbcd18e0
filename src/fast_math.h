// Elementary functions over arrays, vectorised and chosen for the CPU at run time.
#pragma once

#include <cstddef>

namespace vesk {

// out[i] = expm1(in[i]) in single precision for i < n, within one ulp of the exact value (computed in
// double and rounded once); NaN, infinities, signed zeros, overflow to +inf and saturation at -1 as the
// C library's expm1f. `in` and `out` may be the same array. Vectorised for simd_level().
void expm1_floats(const float* in, float* out, std::size_t n) noexcept;

// out[i] = expm1(in[i]) in double precision for i < n, within a few ulps of the exact value; NaN,
// infinities, signed zeros and overflow as the C library's expm1. `in` and `out` must not overlap.
// Vectorised for simd_level().
void expm1_doubles(const double* in, double* out, std::size_t n) noexcept;

}  // namespace vesk
