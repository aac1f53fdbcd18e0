// The instruction-set levels that the vectorised code is compiled for, the one in use, and how code is
// compiled for a level.
//
// One way throughout: the code of a level is compiled between VESK_BEGIN_AVX512 (or VESK_BEGIN_AVX2)
// and VESK_END_LEVEL, in a namespace of its own, and a switch on simd_level() calls it. The functions
// of such a region may use the level's instructions; what they call is compiled for the level only if
// it is defined in the region or inlined there (`always_inline` templates). No global -m flags: the
// modules run on any x86-64 CPU. Off x86, only the portable level exists and the regions are left out
// (#ifdef VESK_X86).
#pragma once

#include <string>

#if defined(__x86_64__) || defined(__i386__)
#define VESK_X86 1
// The instruction sets of each level, as simd_level() asks the CPU for them.
#define VESK_BEGIN_AVX512 \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl,popcnt,bmi,bmi2\")")
#define VESK_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt,bmi,bmi2\")")
#define VESK_END_LEVEL _Pragma("GCC pop_options")
#endif

namespace vesk {

// From the fallback up.
enum class SimdLevel { portable, avx2, avx512 };

// The level in use: the best the CPU has, or the one the environment variable VESK_SIMD names
// ("avx512", "avx2", "portable") when the CPU has it, else the best it has. Read once per process.
SimdLevel simd_level() noexcept;

// Where the level has a vector sort: whether it runs, or the radix sort, or the one measured faster on
// this CPU at the column's size (the default), as the environment variable VESK_SORT says ("vector",
// "radix", unset). Both give the same order; for tests and benchmarks of each. Read once per process.
enum class SortChoice { measured, vector, radix };
SortChoice sort_choice() noexcept;

// Empty when VESK_SIMD and VESK_SORT are unset (or empty) or name a level and a sort; else the message
// that refuses the first that does not, which each module's exec step raises (ValueError), so that a
// misspelt level fails the import instead of meaning "best".
const std::string& simd_setting_error() noexcept;

}  // namespace vesk
