// The vectorised passes of ranking_passes.h, compiled for AVX-512 and for AVX2 over the lane types
// below, chosen by simd_level().
//
// The twice mid-rank of the run [s, e) is s + e + 1. Two passes find s and e of every item: forward,
// each item's run start is the greatest position up to it where the key changes (a prefix maximum over
// the lanes, carried from block to block); backward, its run end the least position past it where the
// key changes next (a suffix minimum). Whole blocks of lanes run as vectors, the last few items (those
// whose neighbour a block would read lies past the end) one at a time. against_reference runs the same
// two passes over counts of the reference's items instead of positions: the count at each item's run
// start and at its run end, whose sum is twice its U contribution.
#include "ranking_passes.h"

#include <limits>

#include "intrinsics.h"
#include "ranking.h"
#include "simd.h"

namespace vesk {

namespace {

KeySpan scalar_float_keys(const float* values, const std::uint32_t* codes, std::uint32_t* keys,
                          std::size_t n) noexcept {
    KeySpan span;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t key = float_key(values[k]);
        keys[k] = key;
        span.lowest = std::min(span.lowest, key);
        span.highest = std::max(span.highest, key);
        span.largest_code = std::max(span.largest_code, codes[k]);
    }
    return span;
}

void scalar_pack_items(std::uint32_t* keys, const std::uint32_t* codes, std::size_t n, std::uint32_t lowest,
                       int bits) noexcept {
    for (std::size_t k = 0; k < n; ++k) keys[k] = ((keys[k] - lowest) << bits) | codes[k];
}

#ifdef VESK_X86  // the vector passes' first and last items

// The run starts of items [from, n) after those before them, one at a time.
void scalar_starts(const std::uint32_t* sorted, std::size_t from, std::size_t n, int bits, std::uint32_t* twice) {
    for (std::size_t p = from; p < n; ++p) {
        bool tied = p > 0 && (sorted[p] >> bits) == (sorted[p - 1] >> bits);
        twice[p] = tied ? twice[p - 1] : static_cast<std::uint32_t>(p);
    }
}

// The twice mid-ranks of items [from, to) of n, whose run starts twice[] holds, from the last one down,
// `end` the end of the run of item `to`; adds the tie terms of the runs that end among them and
// returns the end of the run of item `from`.
std::uint32_t scalar_ranks(const std::uint32_t* sorted, std::size_t from, std::size_t to, std::size_t n, int bits,
                           std::uint32_t end, std::uint32_t* twice, double& ties) {
    for (std::size_t p = to; p-- > from;) {
        bool tied = p + 1 < n && (sorted[p] >> bits) == (sorted[p + 1] >> bits);
        if (!tied) {
            end = static_cast<std::uint32_t>(p + 1);
            double t = static_cast<double>(end - twice[p]);
            ties += t * t * t - t;
        }
        twice[p] = twice[p] + end + 1;
    }
    return end;
}

// What the forward pass of against_reference carries past a position: the reference's items before
// it, the count of those at the start of the run of the item before it and that item's segment start
// (the first item of its run and group); and whether the items so far ascend.
struct Forward {
    std::uint32_t refs = 0, run_refs = 0, segment = 0;
    bool ascending = true;
};

// The forward pass over items [from, to), one at a time: starts[p] = the reference's items before the
// run of item p, place[p] = its place among its group's items of the run (from 1).
Forward scalar_forward(const std::uint64_t* items, std::size_t from, std::size_t to, std::uint32_t ref, Forward at,
                       std::uint32_t* starts, std::uint32_t* place) {
    for (std::size_t p = from; p < to; ++p) {
        auto key = static_cast<std::uint32_t>(items[p] >> 32), code = static_cast<std::uint32_t>(items[p]);
        bool run_start = p == 0 || key != static_cast<std::uint32_t>(items[p - 1] >> 32);
        if (p > 0 && items[p] < items[p - 1]) at.ascending = false;
        if (run_start) at.run_refs = at.refs;
        if (run_start || code != static_cast<std::uint32_t>(items[p - 1])) at.segment = static_cast<std::uint32_t>(p);
        starts[p] = at.run_refs;
        place[p] = static_cast<std::uint32_t>(p) - at.segment + 1;
        at.refs += code == ref;
    }
    return at;
}

// What the backward pass carries past a position: the reference's items at or after it, and those
// before the end of the run of the item at it.
struct Backward {
    std::uint32_t refs_after = 0, end_refs = 0;
};

// The backward pass over items [from, to) of n, from the last one down (`total` reference items):
// twice[p] = starts[p] + the reference's items before the end of p's run; place[p] += the reference's
// items in the run, for the other groups' items.
Backward scalar_backward(const std::uint64_t* items, std::size_t from, std::size_t to, std::size_t n, std::uint32_t ref,
                         std::uint32_t total, Backward at, std::uint32_t* twice, std::uint32_t* place) {
    for (std::size_t p = to; p-- > from;) {
        auto key = static_cast<std::uint32_t>(items[p] >> 32);
        bool is_ref = static_cast<std::uint32_t>(items[p]) == ref;
        if (p + 1 == n || key != static_cast<std::uint32_t>(items[p + 1] >> 32)) at.end_refs = total - at.refs_after;
        std::uint32_t start = twice[p];
        twice[p] = start + at.end_refs;
        if (!is_ref) place[p] += at.end_refs - start;
        at.refs_after += is_ref;
    }
    return at;
}

#endif  // VESK_X86

}  // namespace

#ifdef VESK_X86

#define VESK_INLINE [[gnu::always_inline]] static inline

VESK_BEGIN_AVX512

namespace avx512 {

struct Lanes {
    using reg = __m512i;
    using mask = __mmask16;
    static constexpr std::size_t lanes = 16;
    VESK_INLINE reg load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    VESK_INLINE void store(std::uint32_t* p, reg v) { _mm512_storeu_si512(p, v); }
    VESK_INLINE reg broadcast(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    VESK_INLINE reg positions() { return _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }
    VESK_INLINE reg add(reg a, reg b) { return _mm512_add_epi32(a, b); }
    VESK_INLINE reg sub(reg a, reg b) { return _mm512_sub_epi32(a, b); }
    VESK_INLINE mask invert(mask m) { return static_cast<mask>(~m); }
    VESK_INLINE reg shift_right(reg v, __m128i bits) { return _mm512_srl_epi32(v, bits); }
    VESK_INLINE reg shift_left(reg v, __m128i bits) { return _mm512_sll_epi32(v, bits); }
    VESK_INLINE reg bit_or(reg a, reg b) { return _mm512_or_si512(a, b); }
    VESK_INLINE mask equal(reg a, reg b) { return _mm512_cmpeq_epi32_mask(a, b); }
    // a where m is clear, b where it is set.
    VESK_INLINE reg select(mask m, reg a, reg b) { return _mm512_mask_mov_epi32(a, m, b); }
    VESK_INLINE reg max(reg a, reg b) { return _mm512_max_epu32(a, b); }
    VESK_INLINE reg min(reg a, reg b) { return _mm512_min_epu32(a, b); }
    // Lane k: Op over lanes 0..k (up) or over lanes k..15 (down), `fill` Op's identity.
    template <reg (*Op)(reg, reg)>
    VESK_INLINE reg scan_up(reg v, reg fill) {
        v = Op(v, _mm512_alignr_epi32(v, fill, 15));
        v = Op(v, _mm512_alignr_epi32(v, fill, 14));
        v = Op(v, _mm512_alignr_epi32(v, fill, 12));
        return Op(v, _mm512_alignr_epi32(v, fill, 8));
    }
    template <reg (*Op)(reg, reg)>
    VESK_INLINE reg scan_down(reg v, reg fill) {
        v = Op(v, _mm512_alignr_epi32(fill, v, 1));
        v = Op(v, _mm512_alignr_epi32(fill, v, 2));
        v = Op(v, _mm512_alignr_epi32(fill, v, 4));
        return Op(v, _mm512_alignr_epi32(fill, v, 8));
    }
    VESK_INLINE mask below(reg a, reg b) { return _mm512_cmplt_epu32_mask(a, b); }
    VESK_INLINE mask either(mask a, mask b) { return static_cast<mask>(a | b); }
    VESK_INLINE mask both(mask a, mask b) { return static_cast<mask>(a & b); }
    VESK_INLINE bool any(mask m) { return m != 0; }
    // The low halves of 16 packed 64-bit items.
    VESK_INLINE reg item_codes(const std::uint64_t* items) {
        reg even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        return _mm512_permutex2var_epi32(_mm512_loadu_si512(items), even, _mm512_loadu_si512(items + 8));
    }
    VESK_INLINE reg last_lane(reg v) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v); }
    VESK_INLINE reg first_lane(reg v) { return _mm512_permutexvar_epi32(_mm512_setzero_si512(), v); }
    VESK_INLINE std::uint32_t lane_0(reg v) { return static_cast<std::uint32_t>(_mm512_cvtsi512_si32(v)); }

    // Sums of t^3 - t of the lanes of t set in m, in doubles (exact: integers below 2^53).
    struct TieTerms {
        __m512d low, high;
    };
    VESK_INLINE TieTerms no_terms() { return {_mm512_setzero_pd(), _mm512_setzero_pd()}; }
    VESK_INLINE void add_terms(TieTerms& terms, mask m, reg t) {
        __m512d t_low = _mm512_cvtepu32_pd(_mm512_castsi512_si256(t));
        __m512d t_high = _mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(t, 1));
        terms.low = _mm512_mask_add_pd(terms.low, static_cast<__mmask8>(m), terms.low,
                                       _mm512_fmsub_pd(_mm512_mul_pd(t_low, t_low), t_low, t_low));
        terms.high = _mm512_mask_add_pd(terms.high, static_cast<__mmask8>(m >> 8), terms.high,
                                        _mm512_fmsub_pd(_mm512_mul_pd(t_high, t_high), t_high, t_high));
    }
    VESK_INLINE double sum_terms(const TieTerms& terms) {
        return _mm512_reduce_add_pd(_mm512_add_pd(terms.low, terms.high));
    }

    // float_key of the 16 floats whose bits `bits` holds.
    VESK_INLINE reg key_of(reg bits) {
        reg magnitude_bits = _mm512_set1_epi32(0x7fffffff), top = _mm512_set1_epi32(std::int32_t{-0x7fffffff - 1});
        __mmask16 nonzero = _mm512_test_epi32_mask(bits, magnitude_bits);
        __mmask16 is_nan =
            _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, magnitude_bits), _mm512_set1_epi32(0x7f800000));
        bits = _mm512_maskz_mov_epi32(nonzero, bits);
        reg key = _mm512_xor_si512(bits, _mm512_or_si512(_mm512_srai_epi32(bits, 31), top));
        return _mm512_mask_mov_epi32(key, is_nan, _mm512_set1_epi32(-1));
    }

    // The keys (high halves) of 16 packed 64-bit items.
    VESK_INLINE reg item_keys(const std::uint64_t* items) {
        reg odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
        return _mm512_permutex2var_epi32(_mm512_loadu_si512(items), odd, _mm512_loadu_si512(items + 8));
    }

    // match_levels of the keys keys_at(k) gives for a whole vector from k.
    template <class KeysAt>
    static std::size_t match(KeysAt&& keys_at, std::size_t from, std::size_t n, const std::uint32_t* level_keys,
                             std::size_t known, std::uint8_t* levels) {
        std::size_t k = from;
        for (; k + lanes <= n; k += lanes) {
            reg key = keys_at(k);
            reg level = _mm512_setzero_si512();
            __mmask16 matched = 0;
            for (std::size_t l = 0; l < known; ++l) {
                __mmask16 is = _mm512_cmpeq_epi32_mask(key, broadcast(level_keys[l]));
                level = _mm512_mask_mov_epi32(level, is, broadcast(static_cast<std::uint32_t>(l)));
                matched = static_cast<__mmask16>(matched | is);
            }
            if (matched != 0xffff) {
                auto first = static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(matched)));
                _mm512_mask_cvtepi32_storeu_epi8(levels + k, static_cast<__mmask16>((1u << first) - 1), level);
                return k + first;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + k), _mm512_cvtepi32_epi8(level));
        }
        return k;
    }

    static std::size_t match_levels(const float* values, std::size_t from, std::size_t n,
                                    const std::uint32_t* level_keys, std::size_t known, std::uint8_t* levels) {
        return match([&](std::size_t k) { return key_of(_mm512_loadu_si512(values + k)); }, from, n, level_keys, known,
                     levels);
    }

    static std::size_t match_item_levels(const std::uint64_t* items, std::size_t from, std::size_t n,
                                         const std::uint32_t* level_keys, std::size_t known, std::uint8_t* levels) {
        return match([&](std::size_t k) { return item_keys(items + k); }, from, n, level_keys, known, levels);
    }

    static KeySpan float_keys(const float* values, const std::uint32_t* codes, std::uint32_t* keys, std::size_t n) {
        reg lowest = _mm512_set1_epi32(-1), highest = _mm512_setzero_si512(), largest = _mm512_setzero_si512();
        std::size_t k = 0;
        for (; k + lanes <= n; k += lanes) {
            reg key = key_of(_mm512_loadu_si512(values + k));
            _mm512_storeu_si512(keys + k, key);
            lowest = _mm512_min_epu32(lowest, key);
            highest = _mm512_max_epu32(highest, key);
            largest = _mm512_max_epu32(largest, _mm512_loadu_si512(codes + k));
        }
        if (k < n) {
            auto m = static_cast<__mmask16>((1u << (n - k)) - 1);
            reg key = key_of(_mm512_maskz_loadu_epi32(m, values + k));
            _mm512_mask_storeu_epi32(keys + k, m, key);
            lowest = _mm512_mask_min_epu32(lowest, m, lowest, key);
            highest = _mm512_mask_max_epu32(highest, m, highest, key);
            largest = _mm512_max_epu32(largest, _mm512_maskz_loadu_epi32(m, codes + k));
        }
        return {static_cast<std::uint32_t>(_mm512_reduce_min_epu32(lowest)),
                static_cast<std::uint32_t>(_mm512_reduce_max_epu32(highest)),
                static_cast<std::uint32_t>(_mm512_reduce_max_epu32(largest))};
    }
};

#include "ranking_passes_kernel.h"

}  // namespace avx512

VESK_END_LEVEL

VESK_BEGIN_AVX2

namespace avx2 {

struct Lanes {
    using reg = __m256i;
    using mask = __m256i;  // all ones in the lanes set
    static constexpr std::size_t lanes = 8;
    VESK_INLINE reg load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    VESK_INLINE void store(std::uint32_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    VESK_INLINE reg broadcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    VESK_INLINE reg positions() { return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0); }
    VESK_INLINE reg add(reg a, reg b) { return _mm256_add_epi32(a, b); }
    VESK_INLINE reg sub(reg a, reg b) { return _mm256_sub_epi32(a, b); }
    VESK_INLINE mask invert(mask m) { return _mm256_xor_si256(m, _mm256_set1_epi32(-1)); }
    VESK_INLINE reg shift_right(reg v, __m128i bits) { return _mm256_srl_epi32(v, bits); }
    VESK_INLINE reg shift_left(reg v, __m128i bits) { return _mm256_sll_epi32(v, bits); }
    VESK_INLINE reg bit_or(reg a, reg b) { return _mm256_or_si256(a, b); }
    VESK_INLINE mask equal(reg a, reg b) { return _mm256_cmpeq_epi32(a, b); }
    VESK_INLINE reg select(mask m, reg a, reg b) { return _mm256_blendv_epi8(a, b, m); }
    // v moved up j lanes (lane k gets lane k - j), the low lanes `fill`.
    template <int J>
    VESK_INLINE reg up(reg v, reg fill) {
        reg moved = _mm256_permutevar8x32_epi32(
            v, _mm256_set_epi32(7 - J, 6 - J, 5 - J, 4 - J, (3 - J) & 7, (2 - J) & 7, (1 - J) & 7, (0 - J) & 7));
        return _mm256_blend_epi32(moved, fill, (1 << J) - 1);
    }
    // v moved down j lanes (lane k gets lane k + j), the high lanes `fill`.
    template <int J>
    VESK_INLINE reg down(reg v, reg fill) {
        reg moved = _mm256_permutevar8x32_epi32(
            v, _mm256_set_epi32((7 + J) & 7, (6 + J) & 7, (5 + J) & 7, (4 + J) & 7, 3 + J, 2 + J, 1 + J, 0 + J));
        return _mm256_blend_epi32(moved, fill, (0xff << (8 - J)) & 0xff);
    }
    VESK_INLINE reg max(reg a, reg b) { return _mm256_max_epu32(a, b); }
    VESK_INLINE reg min(reg a, reg b) { return _mm256_min_epu32(a, b); }
    template <reg (*Op)(reg, reg)>
    VESK_INLINE reg scan_up(reg v, reg fill) {
        v = Op(v, up<1>(v, fill));
        v = Op(v, up<2>(v, fill));
        return Op(v, up<4>(v, fill));
    }
    template <reg (*Op)(reg, reg)>
    VESK_INLINE reg scan_down(reg v, reg fill) {
        v = Op(v, down<1>(v, fill));
        v = Op(v, down<2>(v, fill));
        return Op(v, down<4>(v, fill));
    }
    // Unsigned a < b: signed order with the top bits flipped.
    VESK_INLINE mask below(reg a, reg b) {
        reg top = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
        return _mm256_cmpgt_epi32(_mm256_xor_si256(b, top), _mm256_xor_si256(a, top));
    }
    VESK_INLINE mask either(mask a, mask b) { return _mm256_or_si256(a, b); }
    VESK_INLINE mask both(mask a, mask b) { return _mm256_and_si256(a, b); }
    VESK_INLINE bool any(mask m) { return !_mm256_testz_si256(m, m); }
    VESK_INLINE reg item_codes(const std::uint64_t* items) {
        __m256 low = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(items)));
        __m256 high = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(items + 4)));
        reg halves = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        return _mm256_permute4x64_epi64(halves, _MM_SHUFFLE(3, 1, 2, 0));
    }
    VESK_INLINE reg last_lane(reg v) { return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)); }
    VESK_INLINE reg first_lane(reg v) { return _mm256_permutevar8x32_epi32(v, _mm256_setzero_si256()); }
    VESK_INLINE std::uint32_t lane_0(reg v) { return static_cast<std::uint32_t>(_mm256_cvtsi256_si32(v)); }

    struct TieTerms {
        __m256d low, high;
    };
    VESK_INLINE TieTerms no_terms() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    VESK_INLINE void add_terms(TieTerms& terms, mask m, reg t) {
        t = _mm256_and_si256(t, m);                                     // t = 0 adds 0 - 0
        __m256d t_low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t));  // t < 2^17: signed is unsigned
        __m256d t_high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t, 1));
        terms.low = _mm256_add_pd(terms.low, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(t_low, t_low), t_low), t_low));
        terms.high =
            _mm256_add_pd(terms.high, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(t_high, t_high), t_high), t_high));
    }
    VESK_INLINE double sum_terms(const TieTerms& terms) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, _mm256_add_pd(terms.low, terms.high));
        return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }

    // float_key of the 8 floats whose bits `bits` holds.
    VESK_INLINE reg key_of(reg bits) {
        reg magnitude_bits = _mm256_set1_epi32(0x7fffffff), top = _mm256_set1_epi32(std::int32_t{-0x7fffffff - 1});
        reg magnitude = _mm256_and_si256(bits, magnitude_bits);
        bits = _mm256_andnot_si256(_mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256()), bits);
        reg key = _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), top));
        // Magnitudes compare as signed: NaN's all ones.
        return _mm256_or_si256(key, _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000)));
    }

    // The keys (high halves) of 8 packed 64-bit items.
    VESK_INLINE reg item_keys(const std::uint64_t* items) {
        __m256 low = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(items)));
        __m256 high = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(items + 4)));
        // Each half: items 0, 1 of `low` and 4, 5 of `high`, then 2, 3 and 6, 7: put in order.
        reg halves = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm256_permute4x64_epi64(halves, _MM_SHUFFLE(3, 1, 2, 0));
    }

    template <class KeysAt>
    static std::size_t match(KeysAt&& keys_at, std::size_t from, std::size_t n, const std::uint32_t* level_keys,
                             std::size_t known, std::uint8_t* levels) {
        std::size_t k = from;
        for (; k + lanes <= n; k += lanes) {
            reg key = keys_at(k);
            reg level = _mm256_setzero_si256(), matched = _mm256_setzero_si256();
            for (std::size_t l = 0; l < known; ++l) {
                reg is = _mm256_cmpeq_epi32(key, broadcast(level_keys[l]));
                level = _mm256_blendv_epi8(level, broadcast(static_cast<std::uint32_t>(l)), is);
                matched = _mm256_or_si256(matched, is);
            }
            alignas(32) std::uint32_t found[lanes];
            _mm256_store_si256(reinterpret_cast<__m256i*>(found), level);
            auto all = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(matched)));
            std::size_t whole = all == 0xff ? lanes : static_cast<std::size_t>(__builtin_ctz(~all));
            for (std::size_t lane = 0; lane < whole; ++lane) levels[k + lane] = static_cast<std::uint8_t>(found[lane]);
            if (whole < lanes) return k + whole;
        }
        return k;
    }

    static std::size_t match_levels(const float* values, std::size_t from, std::size_t n,
                                    const std::uint32_t* level_keys, std::size_t known, std::uint8_t* levels) {
        return match([&](std::size_t k) { return key_of(load(reinterpret_cast<const std::uint32_t*>(values + k))); },
                     from, n, level_keys, known, levels);
    }

    static std::size_t match_item_levels(const std::uint64_t* items, std::size_t from, std::size_t n,
                                         const std::uint32_t* level_keys, std::size_t known, std::uint8_t* levels) {
        return match([&](std::size_t k) { return item_keys(items + k); }, from, n, level_keys, known, levels);
    }

    static KeySpan float_keys(const float* values, const std::uint32_t* codes, std::uint32_t* keys, std::size_t n) {
        reg zero = _mm256_setzero_si256();
        reg lowest = _mm256_set1_epi32(-1), highest = zero, largest = zero;
        std::size_t k = 0;
        for (; k + lanes <= n; k += lanes) {
            reg key = key_of(load(reinterpret_cast<const std::uint32_t*>(values + k)));
            store(keys + k, key);
            lowest = _mm256_min_epu32(lowest, key);
            highest = _mm256_max_epu32(highest, key);
            largest = _mm256_max_epu32(largest, load(codes + k));
        }
        alignas(32) std::uint32_t low[lanes], high[lanes], code[lanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(low), lowest);
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), highest);
        _mm256_store_si256(reinterpret_cast<__m256i*>(code), largest);
        KeySpan span = scalar_float_keys(values + k, codes + k, keys + k, n - k);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            span.lowest = std::min(span.lowest, low[lane]);
            span.highest = std::max(span.highest, high[lane]);
            span.largest_code = std::max(span.largest_code, code[lane]);
        }
        return span;
    }
};

#include "ranking_passes_kernel.h"

}  // namespace avx2

VESK_END_LEVEL

#undef VESK_INLINE

#endif  // VESK_X86

KeySpan float_keys(const float* values, const std::uint32_t* codes, std::uint32_t* keys, std::size_t n) noexcept {
#ifdef VESK_X86
    switch (simd_level()) {
        case SimdLevel::avx512: return avx512::Lanes::float_keys(values, codes, keys, n);
        case SimdLevel::avx2: return avx2::Lanes::float_keys(values, codes, keys, n);
        default: break;
    }
#endif
    return scalar_float_keys(values, codes, keys, n);
}

std::size_t match_levels([[maybe_unused]] const float* values, std::size_t from, [[maybe_unused]] std::size_t n,
                         [[maybe_unused]] const std::uint32_t* level_keys, [[maybe_unused]] std::size_t known,
                         [[maybe_unused]] std::uint8_t* levels) noexcept {
#ifdef VESK_X86
    switch (simd_level()) {
        case SimdLevel::avx512: return avx512::Lanes::match_levels(values, from, n, level_keys, known, levels);
        case SimdLevel::avx2: return avx2::Lanes::match_levels(values, from, n, level_keys, known, levels);
        default: break;
    }
#endif
    return from;
}

std::size_t match_item_levels([[maybe_unused]] const std::uint64_t* items, std::size_t from,
                              [[maybe_unused]] std::size_t n, [[maybe_unused]] const std::uint32_t* level_keys,
                              [[maybe_unused]] std::size_t known, [[maybe_unused]] std::uint8_t* levels) noexcept {
#ifdef VESK_X86
    switch (simd_level()) {
        case SimdLevel::avx512: return avx512::Lanes::match_item_levels(items, from, n, level_keys, known, levels);
        case SimdLevel::avx2: return avx2::Lanes::match_item_levels(items, from, n, level_keys, known, levels);
        default: break;
    }
#endif
    return from;
}

void pack_items(std::uint32_t* keys, const std::uint32_t* codes, std::size_t n, std::uint32_t lowest,
                int bits) noexcept {
#ifdef VESK_X86
    switch (simd_level()) {
        case SimdLevel::avx512: avx512::pack_items(keys, codes, n, lowest, bits); return;
        case SimdLevel::avx2: avx2::pack_items(keys, codes, n, lowest, bits); return;
        default: break;
    }
#endif
    scalar_pack_items(keys, codes, n, lowest, bits);
}

bool against_reference([[maybe_unused]] const std::uint64_t* items, [[maybe_unused]] std::size_t n,
                       [[maybe_unused]] std::uint32_t ref, [[maybe_unused]] std::uint32_t* twice,
                       [[maybe_unused]] std::uint32_t* place) noexcept {
#ifdef VESK_X86
    if (n >= against_reference_below) return false;
    switch (simd_level()) {
        case SimdLevel::avx512: return avx512::against_reference(items, n, ref, twice, place);
        case SimdLevel::avx2: return avx2::against_reference(items, n, ref, twice, place);
        default: break;
    }
#endif
    return false;
}

bool twice_ranks([[maybe_unused]] const std::uint32_t* sorted, [[maybe_unused]] std::size_t n,
                 [[maybe_unused]] int bits, [[maybe_unused]] std::uint32_t* twice,
                 [[maybe_unused]] double& tie_terms) noexcept {
#ifdef VESK_X86
    switch (simd_level()) {
        case SimdLevel::avx512: avx512::twice_ranks(sorted, n, bits, twice, tie_terms); return true;
        case SimdLevel::avx2: avx2::twice_ranks(sorted, n, bits, twice, tie_terms); return true;
        default: break;
    }
#endif
    return false;
}

}  // namespace vesk
