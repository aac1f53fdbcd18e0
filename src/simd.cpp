// The choice of the instruction-set level and of the sort, made once per process.
#include "simd.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vesk {

namespace {

SimdLevel best_level() noexcept {
#ifdef VESK_X86
    __builtin_cpu_init();
    // Both vector levels also need these three scalar extensions: a CPU with AVX2 but no BMI2
    // falls through to portable.
    bool scalar = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (scalar && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return SimdLevel::avx512;
    if (scalar && __builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
    return SimdLevel::portable;
}

// An empty `error` means both settings were accepted; with an error set, `level` and `sort` still
// hold usable values.
struct Choice {
    SimdLevel level;
    std::string error;
    SortChoice sort = SortChoice::measured;
};

// VESK_SORT: which sort runs where the level has a vector sort.
Choice with_sort_choice(Choice chosen) {
    const char* asked = std::getenv("VESK_SORT");
    if (asked == nullptr || *asked == '\0') return chosen;
    std::string_view name = asked;
    // An unknown name leaves the sort at measured, and its message is kept only if VESK_SIMD left
    // none, so the first error wins.
    if (name == "vector") chosen.sort = SortChoice::vector;
    else if (name == "radix") chosen.sort = SortChoice::radix;
    else if (chosen.error.empty())
        chosen.error = "VESK_SORT must be vector or radix (or unset for the faster on this CPU, measured), not '" +
                       std::string(name) + "'";
    return chosen;
}

Choice chosen_level() {
    SimdLevel best = best_level();
    const char* asked = std::getenv("VESK_SIMD");
    if (asked == nullptr || *asked == '\0') return {best, {}};  // set but empty counts as unset
    std::string_view name = asked;
    if (name == "portable") return {SimdLevel::portable, {}};
    // The minimum lets a request lower the level but never raise it above the CPU's: avx512 asked
    // for on an AVX2 machine gives avx2, without an error. It relies on SimdLevel's enumerators
    // ascending from portable to avx512.
    if (name == "avx2") return {std::min(SimdLevel::avx2, best), {}};
    if (name == "avx512") return {std::min(SimdLevel::avx512, best), {}};
    return {best, "VESK_SIMD must be avx512, avx2 or portable (or unset for the best level of the CPU), not '" +
                      std::string(name) + "'"};
}

const Choice& choice() noexcept {
    // The first call reads the environment, under the language's thread-safe static
    // initialisation; later changes to either variable have no effect.
    static const Choice chosen = with_sort_choice(chosen_level());
    return chosen;
}

}  // namespace

SimdLevel simd_level() noexcept { return choice().level; }

SortChoice sort_choice() noexcept { return choice().sort; }

const std::string& simd_setting_error() noexcept { return choice().error; }

}  // namespace vesk
