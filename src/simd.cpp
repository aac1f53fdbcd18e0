// The choice of the instruction-set level, made once per process.
#include "simd.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vesk {

namespace {

SimdLevel best_level() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
        return SimdLevel::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
        return SimdLevel::avx2;
    return SimdLevel::portable;
}

SimdLevel chosen_level() noexcept {
    SimdLevel best = best_level();
    const char* asked = std::getenv("VESK_SIMD");
    if (asked == nullptr) return best;
    std::string_view name = asked;
    SimdLevel wanted = name == "portable" ? SimdLevel::portable : name == "avx2" ? SimdLevel::avx2 : SimdLevel::avx512;
    return std::min(wanted, best);
}

}  // namespace

SimdLevel simd_level() noexcept {
    static const SimdLevel level = chosen_level();
    return level;
}

}  // namespace vesk
