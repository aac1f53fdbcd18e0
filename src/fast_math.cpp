// Vectorised expm1 of arrays: the loop body has no branch and no call, so the compiler vectorises it,
// once for each instruction-set level of simd_level().
#include "fast_math.h"

#include "simd.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vesk {

namespace {

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// 1/2! + r/3! + ... + r^(Last-2)/Last! by Horner's rule, written out at compile time (a loop here
// would keep the callers' loops from being vectorised).
template <int Last, int... I>
inline double series_tail(double r, std::integer_sequence<int, I...>) noexcept {
    double q = 0.0;
    ((q = 1.0 / factorial(Last - I) + r * q), ...);
    return q;
}

// expm1(d) = 2^k (expm1(r) + 1) - 1 with d = k ln2 + r, |r| <= ln2 / 2, in double, for d in
// [-1022 ln2, 1023 ln2]; expm1(r) is its Taylor series to r^Last.
template <int Last>
inline double expm1_reduced(double d) noexcept {
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // the top 32 bits of ln 2: k * ln2_hi is exact
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer held in the low mantissa bits

    double shifted = d * inv_ln2 + shifter;
    double k = shifted - shifter;
    double r = (d - k * ln2_hi) - k * ln2_lo;
    double expm1_r = r + (r * r) * series_tail<Last>(r, std::make_integer_sequence<int, Last - 1>{});

    std::uint64_t k_bits = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(shifter);
    double two_k = std::bit_cast<double>((k_bits + 1023) << 52);
    // Near zero the result is expm1(r) itself (k = 0), which keeps its full relative accuracy.
    return two_k * expm1_r + (two_k - 1.0);
}

// Single precision: the series to r^10 (truncation below 1e-12 relative), so the double result is far
// more accurate than the float it is rounded to.
inline float expm1_one(float x) noexcept {
    double d = x;
    bool nan = d != d;
    d = nan ? 0.0 : d;
    // Beyond these the float result is -1 or +inf already; the clamp keeps 2^k a normal double.
    d = d < -104.0 ? -104.0 : d;
    d = d > 100.0 ? 100.0 : d;
    auto result = static_cast<float>(expm1_reduced<10>(d));
    // NaN passes through; a zero keeps its sign.
    return (nan | (x == 0.0f)) ? x : result;
}

// Double precision: the series to r^14 (truncation below 1e-17 relative), for |x| <= 700; the caller
// replaces the rest (never reached by expression data), zeros and NaN with the C library's results.
inline double expm1_near(double x) noexcept {
    double d = x;
    d = d < -700.0 ? -700.0 : d;
    d = d > 700.0 ? 700.0 : d;
    d = d != d ? 0.0 : d;
    return expm1_reduced<14>(d);
}

// Each loop is compiled for every level (the body is inlined into each) and chosen by simd_level(). The
// compiler may not fuse a multiply and an add into one rounding (-ffp-contract=off for this file): every
// level gives the same bits.
template <class T, class F>
[[gnu::always_inline]] inline void map(const T* in, T* out, std::size_t n, F f) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

}  // namespace

namespace portable {
namespace {
void expm1_near_doubles(const double* in, double* out, std::size_t n) noexcept { map(in, out, n, expm1_near); }
void expm1_floats(const float* in, float* out, std::size_t n) noexcept { map(in, out, n, expm1_one); }
}  // namespace
}  // namespace portable

#ifdef VESK_X86
VESK_BEGIN_AVX512
namespace avx512 {
namespace {
void expm1_near_doubles(const double* in, double* out, std::size_t n) noexcept { map(in, out, n, expm1_near); }
void expm1_floats(const float* in, float* out, std::size_t n) noexcept { map(in, out, n, expm1_one); }
}  // namespace
}  // namespace avx512
VESK_END_LEVEL

VESK_BEGIN_AVX2
namespace avx2 {
namespace {
void expm1_near_doubles(const double* in, double* out, std::size_t n) noexcept { map(in, out, n, expm1_near); }
void expm1_floats(const float* in, float* out, std::size_t n) noexcept { map(in, out, n, expm1_one); }
}  // namespace
}  // namespace avx2
VESK_END_LEVEL
#endif

void expm1_doubles(const double* in, double* out, std::size_t n) noexcept {
    switch (simd_level()) {
#ifdef VESK_X86
        case SimdLevel::avx512: avx512::expm1_near_doubles(in, out, n); break;
        case SimdLevel::avx2: avx2::expm1_near_doubles(in, out, n); break;
#endif
        default: portable::expm1_near_doubles(in, out, n); break;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(in[i]) <= 700.0) || in[i] == 0.0) out[i] = std::expm1(in[i]);
}

void expm1_floats(const float* in, float* out, std::size_t n) noexcept {
    switch (simd_level()) {
#ifdef VESK_X86
        case SimdLevel::avx512: return avx512::expm1_floats(in, out, n);
        case SimdLevel::avx2: return avx2::expm1_floats(in, out, n);
#endif
        default: return portable::expm1_floats(in, out, n);
    }
}

}  // namespace vesk
