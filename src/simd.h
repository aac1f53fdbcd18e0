// The instruction-set levels that the vectorised code is compiled for, and the one in use.
#pragma once

namespace vesk {

// From the fallback up.
enum class SimdLevel { portable, avx2, avx512 };

// The level in use: the best the CPU has, or the one the environment variable VESK_SIMD names
// ("avx512", "avx2", "portable") when the CPU has it, else the best it has. Read once per process.
SimdLevel simd_level() noexcept;

}  // namespace vesk
