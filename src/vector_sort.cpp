// The vector sorts of vector_sort.h: one quicksort (vector_sort_kernel.h) compiled for AVX-512 and for
// AVX2 over the vector types below, the choice between them by simd_level(), and the choice between
// the level's vector sort and the callers' radix sort, measured once on this CPU. Off x86 there is no
// vector sort: every call answers false and the caller's radix sort runs.
#include "vector_sort.h"

#include "intrinsics.h"
#include "simd.h"
#include "sorting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vesk {

#ifdef VESK_X86

namespace {

// For each mask of `Lanes` bits: the lane numbers whose bit is set, in order, then the others.
template <std::size_t Lanes>
constexpr auto compress_table() {
    std::array<std::array<std::int32_t, Lanes>, (1u << Lanes)> table{};
    for (unsigned mask = 0; mask < (1u << Lanes); ++mask) {
        std::size_t next = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (unsigned lane = 0; lane < Lanes; ++lane)
                if (((mask >> lane) & 1u) == (pass == 0 ? 1u : 0u)) {
                    table[mask][next++] = static_cast<std::int32_t>(lane);
                }
    }
    return table;
}

// alignas: each row is loaded as one vector.
alignas(32) constexpr auto compress_8x32 = compress_table<8>();
// From the middle, k items back: the mask of the first k lanes.
constexpr std::int32_t first_lanes_32[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// How packed items were made compact: ((key - base) << bits) | payload.
struct CompactForm {
    int bits = 0;
    std::uint32_t base = 0;
};

VESK_BEGIN_AVX512

namespace avx512 {

#define VESK_INLINE [[gnu::always_inline]] static inline

struct U64x8 {
    using U = std::uint64_t;
    using reg = __m512i;
    static constexpr std::size_t lanes = 8;
    static __mmask8 first(std::size_t k) { return static_cast<__mmask8>((1u << k) - 1); }
    VESK_INLINE reg load(const U* p) { return _mm512_loadu_si512(p); }
    VESK_INLINE reg load_padded(const U* p, std::size_t k) {
        return _mm512_mask_loadu_epi64(_mm512_set1_epi64(-1), first(k), p);
    }
    VESK_INLINE void store_first(U* p, std::size_t k, reg v) { _mm512_mask_storeu_epi64(p, first(k), v); }
    VESK_INLINE reg broadcast(U x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    VESK_INLINE reg min(reg a, reg b) { return _mm512_min_epu64(a, b); }
    VESK_INLINE reg max(reg a, reg b) { return _mm512_max_epu64(a, b); }
    template <std::size_t J>
    VESK_INLINE reg swap(reg v) {
        return _mm512_permutexvar_epi64(_mm512_set_epi64(7 ^ J, 6 ^ J, 5 ^ J, 4 ^ J, 3 ^ J, 2 ^ J, 1 ^ J, 0 ^ J), v);
    }
    template <unsigned M>
    VESK_INLINE reg blend(reg lo, reg hi) {
        return _mm512_mask_blend_epi64(static_cast<__mmask8>(M), lo, hi);
    }
    VESK_INLINE void split(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        __mmask8 below = _mm512_cmplt_epu64_mask(v, bound);
        std::size_t k = static_cast<std::size_t>(__builtin_popcount(below));
        _mm512_mask_storeu_epi64(dst + left, first(k), _mm512_maskz_compress_epi64(below, v));
        left += k;
        right -= lanes - k;
        _mm512_mask_storeu_epi64(dst + right, first(lanes - k),
                                 _mm512_maskz_compress_epi64(static_cast<__mmask8>(~below), v));
    }
    VESK_INLINE void split_in_gap(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        split(v, bound, dst, left, right);  // masked stores cost what whole ones do under AVX-512
    }
};

struct U32x16 {
    using U = std::uint32_t;
    using reg = __m512i;
    static constexpr std::size_t lanes = 16;
    static __mmask16 first(std::size_t k) { return static_cast<__mmask16>((1u << k) - 1); }
    VESK_INLINE reg load(const U* p) { return _mm512_loadu_si512(p); }
    VESK_INLINE reg load_padded(const U* p, std::size_t k) {
        return _mm512_mask_loadu_epi32(_mm512_set1_epi32(-1), first(k), p);
    }
    VESK_INLINE void store_first(U* p, std::size_t k, reg v) { _mm512_mask_storeu_epi32(p, first(k), v); }
    VESK_INLINE reg broadcast(U x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    VESK_INLINE reg min(reg a, reg b) { return _mm512_min_epu32(a, b); }
    VESK_INLINE reg max(reg a, reg b) { return _mm512_max_epu32(a, b); }
    template <std::size_t J>
    VESK_INLINE reg swap(reg v) {
        return _mm512_permutexvar_epi32(_mm512_set_epi32(15 ^ J, 14 ^ J, 13 ^ J, 12 ^ J, 11 ^ J, 10 ^ J, 9 ^ J, 8 ^ J,
                                                         7 ^ J, 6 ^ J, 5 ^ J, 4 ^ J, 3 ^ J, 2 ^ J, 1 ^ J, 0 ^ J),
                                        v);
    }
    template <unsigned M>
    VESK_INLINE reg blend(reg lo, reg hi) {
        return _mm512_mask_blend_epi32(static_cast<__mmask16>(M), lo, hi);
    }
    VESK_INLINE void split(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        __mmask16 below = _mm512_cmplt_epu32_mask(v, bound);
        std::size_t k = static_cast<std::size_t>(__builtin_popcount(below));
        _mm512_mask_storeu_epi32(dst + left, first(k), _mm512_maskz_compress_epi32(below, v));
        left += k;
        right -= lanes - k;
        _mm512_mask_storeu_epi32(dst + right, first(lanes - k),
                                 _mm512_maskz_compress_epi32(static_cast<__mmask16>(~below), v));
    }
    VESK_INLINE void split_in_gap(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        split(v, bound, dst, left, right);
    }
};

#include "vector_sort_kernel.h"

void sort(std::uint64_t* items, std::uint64_t* spare, std::size_t n) { VectorSort<U64x8>::sort(items, spare, n); }
bool pack(const std::uint64_t* items, std::uint32_t* compact, std::size_t n, CompactForm& form) {
    return pack_compact(items, compact, n, form);
}
void unpack(std::uint64_t* items, const std::uint32_t* compact, std::size_t n, CompactForm form) {
    unpack_compact(items, compact, n, form);
}
void sort(std::uint32_t* items, std::uint32_t* spare, std::size_t n) { VectorSort<U32x16>::sort(items, spare, n); }

}  // namespace avx512

VESK_END_LEVEL

VESK_BEGIN_AVX2

namespace avx2 {

// AVX2 compares signed integers only: unsigned order is signed order with the top bit flipped. The
// partition puts the lanes of each side first with a permutation from a table and stores whole vectors
// while the gap between its ends has room for them; only the stores of some lanes at the ends of a part
// are masked stores, which AMD CPUs run slowly. (Packed 64-bit items have no vector sort here: without 64-bit min and
// max, a quicksort of them measured slower than the radix sort.)
struct U32x8 {
    using U = std::uint32_t;
    using reg = __m256i;
    static constexpr std::size_t lanes = 8;
    VESK_INLINE reg first(std::size_t k) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first_lanes_32 + 8 - k));
    }
    VESK_INLINE reg load(const U* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    VESK_INLINE reg load_padded(const U* p, std::size_t k) {
        reg mask = first(k);
        reg v = _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
        return _mm256_or_si256(v, _mm256_xor_si256(mask, _mm256_set1_epi32(-1)));
    }
    VESK_INLINE void store_first(U* p, std::size_t k, reg v) {
        if (k == lanes) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        else _mm256_maskstore_epi32(reinterpret_cast<int*>(p), first(k), v);
    }
    VESK_INLINE reg broadcast(U x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    VESK_INLINE reg min(reg a, reg b) { return _mm256_min_epu32(a, b); }
    VESK_INLINE reg max(reg a, reg b) { return _mm256_max_epu32(a, b); }
    template <std::size_t J>
    VESK_INLINE reg swap(reg v) {
        return _mm256_permutevar8x32_epi32(v, _mm256_set_epi32(7 ^ J, 6 ^ J, 5 ^ J, 4 ^ J, 3 ^ J, 2 ^ J, 1 ^ J, 0 ^ J));
    }
    template <unsigned M>
    VESK_INLINE reg blend(reg lo, reg hi) {
        return _mm256_blend_epi32(lo, hi, M);
    }
    VESK_INLINE reg order(unsigned mask) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(compress_8x32[mask].data()));
    }
    VESK_INLINE unsigned below_mask(reg v, reg bound) {
        reg top = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
        reg is_below = _mm256_cmpgt_epi32(_mm256_xor_si256(bound, top), _mm256_xor_si256(v, top));
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(is_below)));
    }
    VESK_INLINE void split(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        unsigned mask = below_mask(v, bound);
        std::size_t k = static_cast<std::size_t>(__builtin_popcount(mask));
        store_first(dst + left, k, _mm256_permutevar8x32_epi32(v, order(mask)));
        left += k;
        right -= lanes - k;
        store_first(dst + right, lanes - k, _mm256_permutevar8x32_epi32(v, order(~mask & 255u)));
    }
    // One permutation puts the lanes below first and the others after them, in order: stored whole at
    // the left end and whole just below the right end, each side's lanes land in place and the rest of
    // each store falls in the gap. No masked store: AMD CPUs run AVX2's masked stores slowly.
    VESK_INLINE void split_in_gap(reg v, reg bound, U* dst, std::size_t& left, std::size_t& right) {
        unsigned mask = below_mask(v, bound);
        std::size_t k = static_cast<std::size_t>(__builtin_popcount(mask));
        reg ordered = _mm256_permutevar8x32_epi32(v, order(mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + left), ordered);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + right - lanes), ordered);
        left += k;
        right -= lanes - k;
    }
};

#include "vector_sort_kernel.h"

bool pack(const std::uint64_t* items, std::uint32_t* compact, std::size_t n, CompactForm& form) {
    return pack_compact(items, compact, n, form);
}
void unpack(std::uint64_t* items, const std::uint32_t* compact, std::size_t n, CompactForm form) {
    unpack_compact(items, compact, n, form);
}
void sort(std::uint32_t* items, std::uint32_t* spare, std::size_t n) { VectorSort<U32x8>::sort(items, spare, n); }

#undef VESK_INLINE

}  // namespace avx2

VESK_END_LEVEL

#endif  // VESK_X86

// Beyond this many 64-bit items the radix sort's passes beat the quicksort's partitions, whose two
// buffers no longer fit the cache (columns of log1p data, AVX-512: 12.5 against 8.2 ns an item at
// 100,000 items, even at 16,000, the quicksort ahead below).
constexpr std::size_t most_wide_items = 16384;

#ifdef VESK_X86

namespace {

// Sizes of column at which the sorts are compared: four classes, the boundaries at the geometric means.
// CPUs differ (an AMD CPU with AVX2 only was seen to run the AVX2 quicksort slower than the radix sort,
// an Intel CPU faster), and so do data (on few distinct values a quicksort's partitions end early).
// Every sort gives the same order, so a choice moves time only, never a result.
constexpr std::size_t probe_sizes[4] = {256, 2048, 16384, 65536};
std::size_t size_class(std::size_t n) { return n < 724 ? 0 : n < 5793 ? 1 : n < 32768 ? 2 : 3; }

// The 64-bit sort (packed items whose keys are too spread for compact ones) is compared with the radix
// sort on a probe column of each size, once per process when a column of about its size first asks: n
// items of keys spread over every 32-bit value and payloads below 20, from a fixed seed.
std::vector<std::uint64_t> probe_items(std::size_t n) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<std::uint64_t> items(n);
    for (std::uint64_t& item : items) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        item = (state >> 32 << 32) | static_cast<std::uint32_t>(state % 20);
    }
    return items;
}

// The least time of a few runs of sort(items, n) on fresh copies of `source`.
template <class Sort>
double least_time(const std::vector<std::uint64_t>& source, Sort&& sort) {
    std::vector<std::uint64_t> items(source.size());
    double least = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 5; ++run) {
        std::copy(source.begin(), source.end(), items.begin());
        auto started = std::chrono::steady_clock::now();
        sort(items.data(), items.size());
        least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return least;
}

// Whether the AVX-512 sort of 64-bit items beats the radix sort at the size of class c on this CPU.
bool wide_sort_ahead(std::size_t c) {
    // The radix sort is chosen only when clearly faster: near a tie the timings of a busy machine could
    // choose either from one process to the next.
    constexpr double margin = 1.05;
    std::size_t n = probe_sizes[c];
    std::vector<std::uint64_t> spare(n);
    detail::RadixScratch<std::uint64_t> radix;
    auto radix_sort = [&](std::uint64_t* items, std::size_t len) {
        auto key_of = [](std::uint64_t item) { return static_cast<std::uint32_t>(item >> 32); };
        detail::lsd_radix_sort(items, spare.data(), len, key_of, radix.counts);
    };
    auto wide_sort = [&](std::uint64_t* items, std::size_t len) { avx512::sort(items, spare.data(), len); };
    std::vector<std::uint64_t> probe = probe_items(n);
    return least_time(probe, wide_sort) < margin * least_time(probe, radix_sort);
}

// One size class's choice, measured at the first sort that asks (under a millisecond for the smaller
// classes, a few for the largest), the same for every thread. Without the memory to measure, the
// vector sort.
struct MeasuredChoice {
    std::once_flag measured;
    bool vector_ahead = true;
};
MeasuredChoice wide_choices[4];

bool wide_choice(std::size_t c) {
    MeasuredChoice& choice = wide_choices[c];
    std::call_once(choice.measured, [&] {
        try {
            choice.vector_ahead = wide_sort_ahead(c);
        } catch (const std::bad_alloc&) {
            choice.vector_ahead = true;
        }
    });
    return choice.vector_ahead;
}

// The sorts a size class of 32-bit items may get: the level's vector sort, AVX2's under AVX-512 (on
// some CPUs, on some data, the narrower one is faster), and the radix sort.
enum class SortArm : int { level_vector, avx2_vector, radix };
constexpr std::size_t sort_arms = 3;

// Which sort a size class of 32-bit items gets, learnt from the columns themselves: the first columns of
// the class take the sorts in turn and are timed (per item), until each sort has had trial_runs of them;
// from then on the class gets the sort of the least median time (the radix sort only when at least 5 %
// ahead of the vector sorts, AVX2's only when ahead of the level's). Real columns, so that what is
// learnt holds for the data at hand (its ties, its sizes) and nothing is spent on probes. Every sort
// gives the same order: the choice moves time only, never a result.
class SortTrial {
  public:
    static constexpr std::size_t trial_runs = 5;

    // The sort for the next column, and whether it is a trial (to time and `add`).
    std::pair<SortArm, bool> pick(bool with_avx2) {
        int chosen = chosen_.load(std::memory_order_acquire);
        if (chosen >= 0) return {static_cast<SortArm>(chosen), false};
        std::lock_guard<std::mutex> lock(mutex_);
        with_avx2_ = with_avx2;
        // The arm with the fewest trials so far, the turn going round so that sizes and data alike fall
        // on every arm.
        std::size_t best = sort_arms;
        for (std::size_t k = 0; k < sort_arms; ++k) {
            std::size_t arm = (turn_ + k) % sort_arms;
            if (!in_trial(arm)) continue;
            if (best == sort_arms || runs_[arm] < runs_[best]) best = arm;
        }
        turn_ = (best + 1) % sort_arms;
        return {static_cast<SortArm>(best), true};
    }

    void add(SortArm arm, double seconds_per_item) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto k = static_cast<std::size_t>(arm);
        if (runs_[k] < trial_runs) times_[k][runs_[k]++] = seconds_per_item;
        for (std::size_t other = 0; other < sort_arms; ++other)
            if (in_trial(other) && runs_[other] < trial_runs) return;
        double level = median(0), avx2 = with_avx2_ ? median(1) : level, radix = median(2);
        // Near a tie the timings of a busy machine could choose either from one process to the next.
        constexpr double margin = 1.05;
        SortArm vector = avx2 < level ? SortArm::avx2_vector : SortArm::level_vector;
        bool radix_ahead = radix * margin < std::min(level, avx2);
        chosen_.store(static_cast<int>(radix_ahead ? SortArm::radix : vector), std::memory_order_release);
    }

  private:
    bool in_trial(std::size_t arm) const { return arm != 1 || with_avx2_; }

    double median(std::size_t arm) {
        std::array<double, trial_runs> sorted = times_[arm];
        std::sort(sorted.begin(), sorted.end());
        return sorted[trial_runs / 2];
    }

    std::mutex mutex_;
    std::atomic<int> chosen_{-1};
    bool with_avx2_ = false;
    std::size_t turn_ = 0;
    std::array<std::size_t, sort_arms> runs_{};
    std::array<std::array<double, trial_runs>, sort_arms> times_{};
};

SortTrial sort_trials_32[4];

// Below this many items the callers' alternative is a comparison sort, which the vector sort's
// networks always beat: no measurement is asked for.
constexpr std::size_t always_vector_below = 128;

// Whether the 64-bit vector sort runs on n items rather than the radix sort, as VESK_SORT says.
bool wide_sort_runs(std::size_t n) {
    if (n < always_vector_below) return true;
    switch (sort_choice()) {
        case SortChoice::vector: return true;
        case SortChoice::radix: return false;
        default: break;
    }
    return wide_choice(size_class(n));
}

}  // namespace

#endif  // VESK_X86

bool vector_sort([[maybe_unused]] std::uint64_t* items, [[maybe_unused]] std::uint64_t* spare, std::size_t n) noexcept {
    if (n > most_wide_items) return false;
    switch (simd_level()) {
#ifdef VESK_X86
        case SimdLevel::avx512:
            if (!wide_sort_runs(n)) return false;
            avx512::sort(items, spare, n);
            return true;
#endif
        default: return false;  // AVX2 has no 64-bit vector sort that beats the radix sort
    }
}

bool vector_sort_compact([[maybe_unused]] std::uint64_t* items, [[maybe_unused]] std::uint32_t* compact,
                         [[maybe_unused]] std::size_t n, [[maybe_unused]] std::vector<std::size_t>& counts) {
#ifdef VESK_X86
    if (simd_level() == SimdLevel::portable) return false;
    if (n < 2) return true;
    CompactForm form;
    bool avx512_level = simd_level() == SimdLevel::avx512;
    if (!(avx512_level ? avx512::pack(items, compact, n, form) : avx2::pack(items, compact, n, form))) return false;
    const std::uint32_t* sorted = sort_32(compact, compact + n, n, counts);
    if (avx512_level) avx512::unpack(items, sorted, n, form);
    else avx2::unpack(items, sorted, n, form);
    return true;
#else
    return false;
#endif
}

bool sorts_32_bit_items() noexcept {
#ifdef VESK_X86
    return simd_level() != SimdLevel::portable;
#else
    return false;
#endif
}

std::uint32_t* sort_32(std::uint32_t* items, std::uint32_t* spare, std::size_t n, std::vector<std::size_t>& counts) {
    auto radix_sort = [&] {
        if (n < detail::radix_threshold) {
            std::sort(items, items + n);
            return items;
        }
        return detail::lsd_radix_sort(items, spare, n, [](std::uint32_t item) { return item; }, counts);
    };
#ifdef VESK_X86
    if (simd_level() == SimdLevel::portable) return radix_sort();
    auto sort_by = [&](SortArm arm) {
        switch (arm) {
            case SortArm::level_vector:
                if (simd_level() == SimdLevel::avx512) avx512::sort(items, spare, n);
                else avx2::sort(items, spare, n);
                return items;
            case SortArm::avx2_vector: avx2::sort(items, spare, n); return items;
            default: return radix_sort();
        }
    };
    if (n < always_vector_below) return sort_by(SortArm::level_vector);
    switch (sort_choice()) {
        case SortChoice::vector: return sort_by(SortArm::level_vector);
        case SortChoice::radix: return radix_sort();
        default: break;
    }
    SortTrial& trial = sort_trials_32[size_class(n)];
    auto [arm, timed] = trial.pick(simd_level() == SimdLevel::avx512);
    if (!timed) return sort_by(arm);
    auto started = std::chrono::steady_clock::now();
    std::uint32_t* sorted = sort_by(arm);
    trial.add(arm, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / double(n));
    return sorted;
#else
    return radix_sort();
#endif
}

}  // namespace vesk
