// The sorts of the ranking: order-preserving keys, the ranking items, LSD radix sorts, the choice of sort
// for the items (sort_items), in-place column sorts and argsort.
//
// Which sort runs: ranking items of float values are packed 64-bit words and go to the vector sort of
// vector_sort.h where the level has one (AVX-512 or AVX2: as compact 32-bit items when their keys span
// few enough values; else as 64-bit words, under AVX-512 only and up to 16,384 items). Everything else
// (items of double values, float items at the portable level or beyond the vector sort, and the values
// of the in-place column sort) is sorted by std::sort below radix_threshold items and by the LSD radix
// sort from there on, which sorts around the zeros when they are at least a quarter of the values.
//
// Order everywhere: IEEE less-than on numbers, -0 and +0 tied, every NaN after every number and all
// NaN values ranked as one tie group.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"
#include "vector_sort.h"
#include "nd/array.h"

namespace vesk {

template <class T>
bool is_nan(T v) noexcept {
    return v != v;
}

// Order-preserving unsigned keys of float and double. ordered_bits is a bijection on the bit patterns
// that orders numbers as < does (-0 just below +0): negative numbers have all bits flipped, others only
// the sign bit. `of` is the ranking key: -0 mapped with +0 and every NaN to the largest key, so that
// equal keys are exactly one tie group.
template <class T>
struct SortKey {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "keys exist for float and double");
    using type = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static constexpr int sign_shift = 8 * sizeof(T) - 1;

    static constexpr type ordered_bits(T v) noexcept {
        auto bits = std::bit_cast<type>(v);
        auto negative_mask = static_cast<type>(static_cast<std::make_signed_t<type>>(bits) >> sign_shift);
        return bits ^ (negative_mask | (type{1} << sign_shift));
    }
    static type of(T v) noexcept {
        return is_nan(v) ? std::numeric_limits<type>::max() : ordered_bits(v == T(0) ? T(0) : v);
    }
    // The number whose ordered_bits are `key`; for a ranking key, the value it was made of (+0 for
    // either zero, some NaN for a NaN).
    static constexpr T value_of(type key) noexcept {
        constexpr type sign = type{1} << sign_shift;
        return std::bit_cast<T>((key & sign) ? key ^ sign : ~key);
    }
};

// An item to sort by a ranking key and carry a 32-bit payload (a position or a group code). With a
// 32-bit key both fit one 64-bit word, which sorts fastest; a 64-bit key makes a pair. Items compare by
// key, then payload.
template <class Key>
struct KeyedItem {
    static constexpr bool packed = sizeof(Key) == 4;
    struct Pair {
        Key key;
        std::uint32_t payload;
        bool operator<(const Pair& other) const noexcept {
            return key < other.key || (key == other.key && payload < other.payload);
        }
    };
    using type = std::conditional_t<packed, std::uint64_t, Pair>;

    static type make(Key key, std::uint32_t payload) noexcept {
        if constexpr (packed) return (std::uint64_t{key} << 32) | payload;
        else return {key, payload};
    }
    static Key key(const type& item) noexcept {
        if constexpr (packed) return static_cast<Key>(item >> 32);
        else return item.key;
    }
    static std::uint32_t payload(const type& item) noexcept {
        if constexpr (packed) return static_cast<std::uint32_t>(item);
        else return item.payload;
    }
};

// The ranking items of T values: a ranking key (SortKey<T>::of) with a 32-bit payload.
template <class T>
using RankingItems = KeyedItem<typename SortKey<T>::type>;
template <class T>
using RankingItem = typename RankingItems<T>::type;

namespace detail {

// Below this many items a comparison sort beats the radix passes.
inline constexpr std::size_t radix_threshold = 128;

// Working memory of the radix sorts, reused from column to column: a second buffer of items and the
// digit counts (kept off the stack: a caller's thread may have a small one).
template <class Item>
struct RadixScratch {
    nd::Buffer<Item> items;
    std::vector<std::size_t> counts;
};

// Stable LSD radix sort of items[n] by the unsigned key key_of(item), `Bits` bits per pass,
// ping-ponging with spare[n]. Passes in which every key has the same digit are skipped. Returns the
// buffer that holds the sorted items (`items` or `spare`).
// Cost: one counting pass plus one pass per digit, and 2^Bits counters per digit.
template <int Bits, class Item, class KeyOf>
Item* lsd_radix_sort_by(Item* items, Item* spare, std::size_t n, KeyOf key_of, std::vector<std::size_t>& counts) {
    using Key = decltype(key_of(*items));
    constexpr int passes = (8 * sizeof(Key) + Bits - 1) / Bits;
    constexpr Key mask = (Key{1} << Bits) - 1;
    if (n == 0) return items;
    counts.assign(passes << Bits, 0);
    for (std::size_t i = 0; i < n; ++i) {
        Key key = key_of(items[i]);
        for (int d = 0; d < passes; ++d) ++counts[(std::size_t(d) << Bits) + ((key >> (Bits * d)) & mask)];
    }
    for (int d = 0; d < passes; ++d) {
        std::size_t* next = counts.data() + (std::size_t(d) << Bits);
        if (next[(key_of(items[0]) >> (Bits * d)) & mask] == n) continue;  // one digit value: nothing moves
        std::size_t offset = 0;
        for (std::size_t v = 0; v <= mask; ++v) offset += std::exchange(next[v], offset);
        for (std::size_t i = 0; i < n; ++i) spare[next[(key_of(items[i]) >> (Bits * d)) & mask]++] = items[i];
        std::swap(items, spare);
    }
    return items;
}

// Below this many items, 8-bit digits (256 counters a pass, four passes for 32-bit keys) cost less
// than 11-bit ones (2048 counters a pass, three passes): the counters outweigh the extra pass.
inline constexpr std::size_t wide_digits_from = 2048;

// lsd_radix_sort_by with the digit width that suits n.
template <class Item, class KeyOf>
Item* lsd_radix_sort(Item* items, Item* spare, std::size_t n, KeyOf key_of, std::vector<std::size_t>& counts) {
    if (n < wide_digits_from) return lsd_radix_sort_by<8>(items, spare, n, key_of, counts);
    return lsd_radix_sort_by<11>(items, spare, n, key_of, counts);
}

// As lsd_radix_sort, for items of which many share the key `common`: one stable pass moves the items
// below, at and above `common` into their places in `spare` (`below` and `equal` of them are known),
// and only the two outer parts are radix sorted. Single-cell data is mostly zeros: this skips them.
template <class Item, class KeyOf, class Key>
Item* radix_sort_around(Item* items, Item* spare, std::size_t n, KeyOf key_of, std::vector<std::size_t>& counts,
                        Key common, std::size_t below, std::size_t equal) {
    std::size_t next[3] = {0, below, below + equal};
    for (std::size_t i = 0; i < n; ++i) {
        Key key = key_of(items[i]);
        spare[next[(key >= common) + (key > common)]++] = items[i];
    }
    std::size_t above_from = below + equal;
    for (auto [from, len] : {std::pair{std::size_t{0}, below}, std::pair{above_from, n - above_from}}) {
        Item* sorted = lsd_radix_sort(spare + from, items + from, len, key_of, counts);
        if (sorted != spare + from) std::copy_n(sorted, len, spare + from);
    }
    return spare;
}

// Zeros are worth splitting off when they are at least this share of the values.
inline bool mostly_zeros(std::size_t zeros, std::size_t n) { return zeros >= n / 4; }

// Sorts the NaN-free run [first, last) in place, with `scratch` as radix working memory.
template <class T>
void sort_numbers(T* first, T* last, RadixScratch<T>& scratch) {
    auto n = static_cast<std::size_t>(last - first);
    if (n < radix_threshold) {
        std::sort(first, last);
        return;
    }
    scratch.items.resize(n);
    T* sorted = lsd_radix_sort(first, scratch.items.data(), n, SortKey<T>::ordered_bits, scratch.counts);
    if (sorted != first) std::copy_n(sorted, n, first);
}

// Sorts [first, last) ascending in place, NaN last; equal values may change order, no value's bits
// change. `scratch` is radix working memory, grown as needed and reused by the caller.
template <class T>
void sort_column(T* first, T* last, RadixScratch<T>& scratch) {
    // NaN go to the end first; the numbers left form a strict weak order under plain <.
    T* numbers_end = std::partition(first, last, [](T v) { return !is_nan(v); });
    auto n = static_cast<std::size_t>(numbers_end - first);
    auto zeros = static_cast<std::size_t>(std::count(first, numbers_end, T(0)));
    if (n >= radix_threshold && mostly_zeros(zeros, n)) {
        // Negatives, then zeros (equal, left as they are), then positives: only the outer parts sort.
        T* zeros_begin = std::partition(first, numbers_end, [](T v) { return v < T(0); });
        T* positives_begin = std::partition(zeros_begin, numbers_end, [](T v) { return v == T(0); });
        sort_numbers(first, zeros_begin, scratch);
        sort_numbers(positives_begin, numbers_end, scratch);
    } else {
        sort_numbers(first, numbers_end, scratch);
    }
}

// Ranking keys of a column, counting on the way the keys below zero's and equal to it.
template <class T>
struct ZeroCount {
    using Key = typename SortKey<T>::type;
    static constexpr Key zero = SortKey<T>::ordered_bits(T(0));
    std::size_t below = 0, equal = 0;
    Key key(T v) noexcept {
        Key k = SortKey<T>::of(v);
        below += k < zero;
        equal += k == zero;
        return k;
    }
};

// Working memory of sort_items, reused from column to column: the radix sort's (whose second buffer of
// items is also the 64-bit vector sort's), and the two arrays of compact items of vector_sort_compact.
template <class T>
struct ItemSortScratch {
    RadixScratch<RankingItem<T>> radix;
    nd::Buffer<std::uint32_t> compact;
};

// Sorts the ranking items[n], all distinct or interchangeable when their keys tie, by key: packed items
// by the vector sort where the level has one (compact first, then 64-bit words); otherwise a comparison
// sort for short columns and the radix sort above (around the zeros when they dominate); `zeros` counted
// their keys. `scratch` is grown as needed. Returns the buffer that holds the sorted items.
template <class T>
RankingItem<T>* sort_items(RankingItem<T>* items, ItemSortScratch<T>& scratch, std::size_t n,
                           const ZeroCount<T>& zeros) {
    auto key_of = [](const RankingItem<T>& item) { return RankingItems<T>::key(item); };
    if constexpr (RankingItems<T>::packed) {
        // Packed items sort as plain integers, by key and then payload: the vector sort, where the CPU
        // has one.
        scratch.compact.resize(2 * n);
        if (vector_sort_compact(items, scratch.compact.data(), n, scratch.radix.counts)) return items;
        scratch.radix.items.resize(n);
        if (vector_sort(items, scratch.radix.items.data(), n)) return items;
    }
    if (n < radix_threshold) {
        std::sort(items, items + n);
        return items;
    }
    scratch.radix.items.resize(n);
    if (mostly_zeros(zeros.equal, n))
        return radix_sort_around(items, scratch.radix.items.data(), n, key_of, scratch.radix.counts, ZeroCount<T>::zero,
                                 zeros.below, zeros.equal);
    return lsd_radix_sort(items, scratch.radix.items.data(), n, key_of, scratch.radix.counts);
}

}  // namespace detail

// Sorts every column of `matrix` ascending in place. Unstable: equal values (-0 and +0 included) may
// change order; no value's bits change. Fails with "Columns must be contiguous data" unless each column
// is one run (row stride 1) or the matrix has at most one row.
// Working memory: one column of scratch for the whole matrix, allocated only for long columns.
template <class T>
Status sort_along_axis_0_inplace(nd::View2<T> matrix) {
    if (matrix.cols == 0) return {};
    if (matrix.row_stride != 1 && matrix.rows > 1) return error("Columns must be contiguous data");
    if (matrix.rows <= 1) return {};
    detail::RadixScratch<T> scratch;
    for (std::size_t c = 0; c < matrix.cols; ++c) {
        T* first = matrix.col(c).data;
        detail::sort_column(first, first + matrix.rows, scratch);
    }
    return {};
}

// Stable ascending argsort with working memory reused across calls. Ties (equal ranking keys) keep
// ascending position. Items pair each key with its position, so they are all distinct and any sort of
// them is stable: sort_items (the vector sort of float items where the level has one, else a comparison
// sort for short columns and the radix sort above). Beyond 2^32 - 1 values, where a position no longer
// fits a payload, std::stable_sort of the positions by key.
template <class T>
class Argsorter {
  public:
    // Writes to `order` the positions 0 .. n-1 of `values` in ascending order of value.
    void operator()(nd::View1<const T> values, nd::IndexVector& order) {
        std::size_t n = values.len;
        order.resize(n);
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return SortKey<T>::of(values[a]) < SortKey<T>::of(values[b]);
            });
            return;
        }
        // A packed item is an index word: then the result buffer doubles as the item buffer.
        RankingItem<T>* items = order.data();
        if constexpr (!std::is_same_v<RankingItem<T>, std::size_t>) {
            items_.resize(n);
            items = items_.data();
        }
        detail::ZeroCount<T> zeros;
        for (std::size_t i = 0; i < n; ++i)
            items[i] = RankingItems<T>::make(zeros.key(values[i]), static_cast<std::uint32_t>(i));
        const RankingItem<T>* sorted = detail::sort_items(items, scratch_, n, zeros);
        for (std::size_t i = 0; i < n; ++i) order[i] = RankingItems<T>::payload(sorted[i]);
    }

  private:
    nd::Buffer<RankingItem<T>> items_;
    detail::ItemSortScratch<T> scratch_;
};

template <class T>
nd::IndexVector argsort(nd::View1<const T> values) {
    nd::IndexVector order;
    Argsorter<T>{}(values, order);
    return order;
}

}  // namespace vesk
