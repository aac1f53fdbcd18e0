#include "value_summary.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "sorting.h"

namespace vesk {

namespace {

// Blocks short enough for 32-bit counters, whose lanes are as wide as a float's.
constexpr std::size_t block = std::size_t{1} << 16;

// In integers only, which vectorise without changing any floating-point rule: the extremes are taken
// over order-preserving keys (SortKey), NaN and nonzero values are told by their bits.
template <class T>
RunSummary summarise(const T* values, std::size_t n) noexcept {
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

__attribute__((target_clones("avx512f", "avx2", "default"))) RunSummary summarise_run(const float* values,
                                                                                      std::size_t n) noexcept {
    return summarise(values, n);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) RunSummary summarise_run(const double* values,
                                                                                      std::size_t n) noexcept {
    return summarise(values, n);
}

}  // namespace vesk
