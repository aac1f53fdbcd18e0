#include "value_summary.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "simd.h"
#include "sorting.h"

namespace vesk {

namespace {

// Blocks short enough for 32-bit counters, whose lanes are as wide as a float's.
constexpr std::size_t block = std::size_t{1} << 16;

// In integers only, which vectorise without changing any floating-point rule: the extremes are taken
// over order-preserving keys (SortKey), NaN and nonzero values are told by their bits.
template <class T>
[[gnu::always_inline]] inline RunSummary summarise(const T* values, std::size_t n) noexcept {
    using Key = typename SortKey<T>::type;
    constexpr Key sign = Key{1} << SortKey<T>::sign_shift;
    constexpr Key infinity = std::bit_cast<Key>(std::numeric_limits<T>::infinity());
    Key lo = std::numeric_limits<Key>::max(), hi = 0, nan = 0;
    std::size_t nonzero = 0;
    for (std::size_t first = 0; first < n; first += block) {
        std::size_t last = std::min(n, first + block);
        Key count = 0;
        for (std::size_t i = first; i < last; ++i) {
            Key bits = std::bit_cast<Key>(values[i]);
            Key key = SortKey<T>::ordered_bits(values[i]);
            Key magnitude = bits & ~sign;
            lo = std::min(lo, key);
            hi = std::max(hi, key);
            nan |= magnitude > infinity;
            count += magnitude != 0;
        }
        nonzero += count;
    }
    if (nan != 0) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), nonzero};
    if (n == 0) return {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
    return {static_cast<double>(SortKey<T>::value_of(lo)), static_cast<double>(SortKey<T>::value_of(hi)), nonzero};
}

}  // namespace

// Compiled for every level (summarise is inlined into each) and chosen by simd_level().
namespace portable {
namespace {
RunSummary summarise_run(const float* values, std::size_t n) noexcept { return summarise(values, n); }
RunSummary summarise_run(const double* values, std::size_t n) noexcept { return summarise(values, n); }
}  // namespace
}  // namespace portable

#ifdef VESK_X86
VESK_BEGIN_AVX512
namespace avx512 {
namespace {
RunSummary summarise_run(const float* values, std::size_t n) noexcept { return summarise(values, n); }
RunSummary summarise_run(const double* values, std::size_t n) noexcept { return summarise(values, n); }
}  // namespace
}  // namespace avx512
VESK_END_LEVEL

VESK_BEGIN_AVX2
namespace avx2 {
namespace {
RunSummary summarise_run(const float* values, std::size_t n) noexcept { return summarise(values, n); }
RunSummary summarise_run(const double* values, std::size_t n) noexcept { return summarise(values, n); }
}  // namespace
}  // namespace avx2
VESK_END_LEVEL
#endif

namespace {

template <class T>
RunSummary summarise_for_level(const T* values, std::size_t n) noexcept {
    switch (simd_level()) {
#ifdef VESK_X86
        case SimdLevel::avx512: return avx512::summarise_run(values, n);
        case SimdLevel::avx2: return avx2::summarise_run(values, n);
#endif
        default: return portable::summarise_run(values, n);
    }
}

}  // namespace

RunSummary summarise_run(const float* values, std::size_t n) noexcept { return summarise_for_level(values, n); }

RunSummary summarise_run(const double* values, std::size_t n) noexcept { return summarise_for_level(values, n); }

}  // namespace vesk
