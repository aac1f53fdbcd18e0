// The x86 intrinsics, for the code compiled per instruction-set level (simd.h).
#pragma once

#include "simd.h"

#ifdef VESK_X86
// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined register, which its
// uninitialised-value warnings take for a fault wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
