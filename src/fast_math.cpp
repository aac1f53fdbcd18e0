// Vectorised expm1 of single-precision arrays: the loop body has no branch and no call, so the compiler
// vectorises it, once for AVX2 and once for the baseline; the loader picks the clone for the CPU.
#include "fast_math.h"

#include <bit>
#include <cstdint>

namespace vesk {

namespace {

// expm1(x) = 2^k (expm1(r) + 1) - 1 with x = k ln2 + r, |r| <= ln2 / 2, in double. expm1(r) is its Taylor
// series to r^10 (truncation below 1e-12 relative), so the double result is far more accurate than the
// float it is rounded to.
inline float expm1_one(float x) noexcept {
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // the top 32 bits of ln 2: k * ln2_hi is exact
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer held in the low mantissa bits

    double d = x;
    bool nan = d != d;
    d = nan ? 0.0 : d;
    // Beyond these the float result is -1 or +inf already; the clamp keeps 2^k a normal double.
    d = d < -104.0 ? -104.0 : d;
    d = d > 100.0 ? 100.0 : d;

    double shifted = d * inv_ln2 + shifter;
    double k = shifted - shifter;
    double r = (d - k * ln2_hi) - k * ln2_lo;
    double q = 1.0 / 3628800.0;
    q = 1.0 / 362880.0 + r * q;
    q = 1.0 / 40320.0 + r * q;
    q = 1.0 / 5040.0 + r * q;
    q = 1.0 / 720.0 + r * q;
    q = 1.0 / 120.0 + r * q;
    q = 1.0 / 24.0 + r * q;
    q = 1.0 / 6.0 + r * q;
    q = 0.5 + r * q;
    double expm1_r = r + (r * r) * q;

    std::uint64_t k_bits = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(shifter);
    double two_k = std::bit_cast<double>((k_bits + 1023) << 52);
    auto result = static_cast<float>(two_k * expm1_r + (two_k - 1.0));
    // NaN passes through; a zero keeps its sign.
    return (nan | (x == 0.0f)) ? x : result;
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void expm1_floats(const float* in, float* out,
                                                                    std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = expm1_one(in[i]);
}

}  // namespace vesk
