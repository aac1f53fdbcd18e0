// Sorting, argsort, and rank and tie sums of the Mann–Whitney statistic.
//
// Order everywhere: IEEE less-than on numbers, -0 and +0 tied, every NaN after every number and all
// NaN values ranked as one tie group. Ranks count from 1; a tie group occupying sorted positions
// p .. p + t - 1 gives each member p + (t + 1) / 2 and adds t^3 - t to the tie sum.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "errors.h"
#include "nd/array.h"

namespace vesk {

template <class T>
bool is_nan(T v) noexcept {
    return v != v;
}

// A strict weak order for std::sort: numbers by <, NaN after all of them.
template <class T>
bool nan_last_less(T a, T b) noexcept {
    return a < b || (!is_nan(a) && is_nan(b));
}

// Members of one tie group.
template <class T>
bool rank_equal(T a, T b) noexcept {
    return a == b || (is_nan(a) && is_nan(b));
}

// Order-preserving unsigned keys. ordered_bits is a bijection on the bit patterns that orders numbers
// as < does (-0 just below +0); `of` is the ranking key: -0 mapped with +0 and every NaN to the largest
// key, so that equal keys are exactly one tie group.
template <class T>
struct SortKey;

template <>
struct SortKey<float> {
    using type = std::uint32_t;
    static constexpr type ordered_bits(float v) noexcept {
        auto bits = std::bit_cast<type>(v);
        return bits ^ (static_cast<type>(static_cast<std::int32_t>(bits) >> 31) | 0x80000000u);
    }
    static type of(float v) noexcept {
        return is_nan(v) ? std::numeric_limits<type>::max() : ordered_bits(v == 0.0f ? 0.0f : v);
    }
};

template <>
struct SortKey<double> {
    using type = std::uint64_t;
    static constexpr type ordered_bits(double v) noexcept {
        auto bits = std::bit_cast<type>(v);
        return bits ^ (static_cast<type>(static_cast<std::int64_t>(bits) >> 63) | 0x8000000000000000u);
    }
    static type of(double v) noexcept {
        return is_nan(v) ? std::numeric_limits<type>::max() : ordered_bits(v == 0.0 ? 0.0 : v);
    }
};

namespace detail {

// Below this many items a comparison sort beats the radix passes.
inline constexpr std::size_t radix_threshold = 128;

// Stable LSD radix sort of items[n] by the unsigned key key_of(item), 8 bits per pass, ping-ponging
// with scratch[n]. Passes in which every key has the same digit are skipped. Returns the buffer that
// holds the sorted items (`items` or `scratch`). Cost: one counting pass plus one pass per digit.
template <class Item, class KeyOf>
Item* lsd_radix_sort(Item* items, Item* scratch, std::size_t n, KeyOf key_of) {
    using Key = decltype(key_of(*items));
    constexpr int digits = sizeof(Key);
    std::size_t counts[digits][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        Key key = key_of(items[i]);
        for (int d = 0; d < digits; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
    }
    for (int d = 0; d < digits; ++d) {
        std::size_t* next = counts[d];
        if (n == 0 || next[(key_of(items[0]) >> (8 * d)) & 0xff] == n) continue;
        std::size_t offset = 0;
        for (int v = 0; v < 256; ++v) offset += std::exchange(next[v], offset);
        for (std::size_t i = 0; i < n; ++i) scratch[next[(key_of(items[i]) >> (8 * d)) & 0xff]++] = items[i];
        std::swap(items, scratch);
    }
    return items;
}

// As lsd_radix_sort, for items of which many share the key `common`: one stable pass moves the items
// below, at and above `common` into their places in `scratch` (`below` and `equal` of them are known),
// and only the two outer parts are radix sorted. Single-cell data is mostly zeros: this skips them.
template <class Item, class KeyOf, class Key>
Item* radix_sort_around(Item* items, Item* scratch, std::size_t n, KeyOf key_of, Key common, std::size_t below,
                        std::size_t equal) {
    std::size_t next[3] = {0, below, below + equal};
    for (std::size_t i = 0; i < n; ++i) {
        Key key = key_of(items[i]);
        scratch[next[(key >= common) + (key > common)]++] = items[i];
    }
    std::size_t above_from = below + equal;
    for (auto [from, len] : {std::pair{std::size_t{0}, below}, std::pair{above_from, n - above_from}}) {
        Item* sorted = lsd_radix_sort(scratch + from, items + from, len, key_of);
        if (sorted != scratch + from) std::copy_n(sorted, len, scratch + from);
    }
    return scratch;
}

// Zeros are worth splitting off when they are at least this share of the values.
inline bool mostly_zeros(std::size_t zeros, std::size_t n) { return zeros >= n / 4; }

}  // namespace detail

namespace detail {

// Sorts the NaN-free run [first, last) in place, with `scratch` as radix working memory.
template <class T>
void sort_numbers(T* first, T* last, nd::Buffer<T>& scratch) {
    auto n = static_cast<std::size_t>(last - first);
    if (n < radix_threshold) {
        std::sort(first, last);
        return;
    }
    scratch.resize(n);
    T* sorted = lsd_radix_sort(first, scratch.data(), n, SortKey<T>::ordered_bits);
    if (sorted != first) std::copy_n(sorted, n, first);
}

// Sorts [first, last) ascending in place, NaN last; equal values may change order, no value's bits
// change. `scratch` is radix working memory, grown as needed and reused by the caller.
template <class T>
void sort_column(T* first, T* last, nd::Buffer<T>& scratch) {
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
    nd::Buffer<T> scratch;
    for (std::size_t c = 0; c < matrix.cols; ++c) {
        T* first = matrix.col(c).data;
        detail::sort_column(first, first + matrix.rows, scratch);
    }
    return {};
}

// Stable ascending argsort with working memory reused across calls. Ties (equal ranking keys) keep
// ascending position. Items pair each key with its position, so they are all distinct and any sort of
// them is stable: a comparison sort for short columns, the radix sort above.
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
        } else if constexpr (packs_into_word) {
            sort_packed(values, order);
        } else {
            sort_items(values, order);
        }
    }

  private:
    using Key = typename SortKey<T>::type;
    // A 32-bit key and a 32-bit position fit one index word: the result buffer doubles as a radix buffer.
    static constexpr bool packs_into_word = sizeof(Key) == 4 && sizeof(std::size_t) == 8;

    void sort_packed(nd::View1<const T> values, nd::IndexVector& order) {
        std::size_t n = values.len;
        ZeroCount zeros;
        for (std::size_t i = 0; i < n; ++i) order[i] = (std::size_t{zeros.key(values[i])} << 32) | i;
        auto key_of = [](std::size_t word) { return static_cast<Key>(word >> 32); };
        const std::size_t* sorted = sort(order.data(), word_scratch_, n, key_of, zeros);
        for (std::size_t i = 0; i < n; ++i) order[i] = sorted[i] & 0xffffffffu;
    }

    // Ranking keys, counting on the way the keys below zero's and equal to it.
    struct ZeroCount {
        static constexpr Key zero = SortKey<T>::ordered_bits(T(0));
        std::size_t below = 0, equal = 0;
        Key key(T v) noexcept {
            Key k = SortKey<T>::of(v);
            below += k < zero;
            equal += k == zero;
            return k;
        }
    };

    // Sorts items[n], all distinct, with `scratch` resized as working memory; returns where they are.
    template <class Item, class KeyOf>
    static Item* sort(Item* items, nd::Buffer<Item>& scratch, std::size_t n, KeyOf key_of, const ZeroCount& zeros) {
        if (n < detail::radix_threshold) {
            std::sort(items, items + n);
            return items;
        }
        scratch.resize(n);
        if (detail::mostly_zeros(zeros.equal, n))
            return detail::radix_sort_around(items, scratch.data(), n, key_of, ZeroCount::zero, zeros.below,
                                             zeros.equal);
        return detail::lsd_radix_sort(items, scratch.data(), n, key_of);
    }

    struct Item {
        Key key;
        std::uint32_t position;
        bool operator<(const Item& other) const noexcept {
            return key < other.key || (key == other.key && position < other.position);
        }
    };

    void sort_items(nd::View1<const T> values, nd::IndexVector& order) {
        std::size_t n = values.len;
        items_.resize(n);
        ZeroCount zeros;
        for (std::size_t i = 0; i < n; ++i) items_[i] = {zeros.key(values[i]), static_cast<std::uint32_t>(i)};
        auto key_of = [](const Item& item) { return item.key; };
        const Item* sorted = sort(items_.data(), item_scratch_, n, key_of, zeros);
        for (std::size_t i = 0; i < n; ++i) order[i] = sorted[i].position;
    }

    nd::Buffer<std::size_t> word_scratch_;
    nd::Buffer<Item> items_;
    nd::Buffer<Item> item_scratch_;
};

template <class T>
nd::IndexVector argsort(nd::View1<const T> values) {
    nd::IndexVector order;
    Argsorter<T>{}(values, order);
    return order;
}

// t^3 - t of a tie group of t members, exact before the conversion to double.
inline double tie_term(std::size_t t) {
    auto wide = static_cast<unsigned __int128>(t);
    return static_cast<double>(wide * (wide * wide - 1));
}

struct RankSums {
    double rank_sum;  // of the target sample
    double tie_sum;
};

// One merge pass over two ascending samples (sorted as above; not checked): the rank sum of `target`
// in the pooled sample and the pooled tie sum. No allocation; terminates on any input.
template <class T>
RankSums rank_sum_and_ties(nd::View1<const T> controls, nd::View1<const T> target) {
    std::size_t a = controls.len, b = target.len;
    std::size_t e = 0, c = 0, ranked = 0;
    double rank_sum = 0.0, tie_sum = 0.0;
    auto run_length = [](nd::View1<const T> sample, std::size_t from, T value) {
        std::size_t to = from;
        while (to < sample.len && rank_equal(sample[to], value)) ++to;
        return to - from;
    };
    while (e < a && c < b) {
        T m = nan_last_less(target[c], controls[e]) ? target[c] : controls[e];
        std::size_t o = run_length(controls, e, m);
        std::size_t i = run_length(target, c, m);
        std::size_t t = o + i;
        tie_sum += tie_term(t);
        rank_sum += (static_cast<double>(ranked) + (static_cast<double>(t) + 1.0) * 0.5) * static_cast<double>(i);
        e += o;
        c += i;
        ranked += t;
    }
    while (e < a) {
        std::size_t t = run_length(controls, e, controls[e]);
        tie_sum += tie_term(t);
        e += t;
        ranked += t;
    }
    while (c < b) {
        std::size_t t = run_length(target, c, target[c]);
        tie_sum += tie_term(t);
        rank_sum += (static_cast<double>(ranked) + (static_cast<double>(t) + 1.0) * 0.5) * static_cast<double>(t);
        c += t;
        ranked += t;
    }
    return {rank_sum, tie_sum};
}

// Adds the rank of every value of one column to the rank sum of its row's group, and the column's tie
// groups to `tie_sum`, in one pass over the column's argsort `order`.
//   values[n], order[n] (a permutation of 0..n-1 sorting `values`), codes[n] (group of each row),
//   rank_sums[g]. Every check precedes the first addition, so a failure changes nothing.
template <class T>
Status accumulate_rank_and_tie_sums_from_argsort(nd::View1<const T> values, std::span<const std::size_t> order,
                                                 nd::View1<const std::size_t> codes, nd::View1<double> rank_sums,
                                                 double& tie_sum) {
    std::size_t n = order.size();
    if (n != values.len) return error("Argsort indices not compatible with values to index");
    if (n != codes.len) return error("Group indices not compatible with values to index");
    if (n == 0) return {};
    std::size_t largest_position = *std::max_element(order.begin(), order.end());
    if (largest_position >= n) return error("Out of bounds error: {} values but indices up to {}", n, largest_position);
    std::size_t largest_code = 0;
    for (std::size_t r = 0; r < n; ++r) largest_code = std::max(largest_code, codes[r]);
    if (largest_code >= rank_sums.len)
        return error("Out of bounds error: {} groups but indices up to {}", rank_sums.len, largest_code);

    for (std::size_t i = 0; i < n;) {
        T value = values[order[i]];
        std::size_t j = i + 1;
        while (j < n && rank_equal(values[order[j]], value)) ++j;
        double rank = static_cast<double>(i + j + 1) * 0.5;
        for (std::size_t k = i; k < j; ++k) rank_sums[codes[order[k]]] += rank;
        double t = static_cast<double>(j - i);
        tie_sum += t * t * t - t;
        i = j;
    }
    return {};
}

}  // namespace vesk
