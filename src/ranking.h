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
#include "nd/view.h"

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

// Order-preserving unsigned keys: key(a) < key(b) exactly when a sorts before b, and equal keys are
// one tie group (-0 is mapped with +0, every NaN to the largest key).
template <class T>
struct SortKey;

template <>
struct SortKey<float> {
    using type = std::uint32_t;
    static type of(float v) noexcept {
        if (is_nan(v)) return std::numeric_limits<type>::max();
        auto bits = std::bit_cast<type>(v == 0.0f ? 0.0f : v);
        return bits ^ (static_cast<type>(static_cast<std::int32_t>(bits) >> 31) | 0x80000000u);
    }
};

template <>
struct SortKey<double> {
    using type = std::uint64_t;
    static type of(double v) noexcept {
        if (is_nan(v)) return std::numeric_limits<type>::max();
        auto bits = std::bit_cast<type>(v == 0.0 ? 0.0 : v);
        return bits ^ (static_cast<type>(static_cast<std::int64_t>(bits) >> 63) | 0x8000000000000000u);
    }
};

// Sorts every column of `matrix` ascending in place (unstable, no extra memory).
// Fails with "Columns must be contiguous data" unless each column is one run (row stride 1) or the
// matrix has at most one row.
template <class T>
Status sort_along_axis_0_inplace(nd::View2<T> matrix) {
    if (matrix.cols == 0) return {};
    if (matrix.row_stride != 1 && matrix.rows > 1) return error("Columns must be contiguous data");
    if (matrix.rows <= 1) return {};
    for (std::size_t c = 0; c < matrix.cols; ++c) {
        T* first = matrix.col(c).data;
        T* last = first + matrix.rows;
        // NaN first moved to the end, so that the sort sees a strict weak order under plain <.
        T* numbers_end = std::partition(first, last, [](T v) { return !is_nan(v); });
        std::sort(first, numbers_end);
    }
    return {};
}

// Stable ascending argsort with reusable working memory: below `radix_threshold` values a comparison
// sort, above it an LSD radix sort (8-bit digits) of (key, position) items, skipping the digit passes
// in which every key has the same digit.
template <class T>
class Argsorter {
  public:
    static constexpr std::size_t radix_threshold = 256;

    // Writes to `order` the positions 0 .. n-1 of `values` in ascending order of value; equal values
    // keep ascending position.
    void operator()(nd::View1<const T> values, std::vector<std::size_t>& order) {
        std::size_t n = values.len;
        order.resize(n);
        if (n < radix_threshold || n > std::numeric_limits<std::uint32_t>::max()) {
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return SortKey<T>::of(values[a]) < SortKey<T>::of(values[b]);
            });
            return;
        }
        radix_sort(values);
        for (std::size_t i = 0; i < n; ++i) order[i] = items_[i].position;
    }

  private:
    using Key = typename SortKey<T>::type;
    static constexpr int digits = sizeof(Key);

    struct Item {
        Key key;
        std::uint32_t position;
    };

    void radix_sort(nd::View1<const T> values) {
        std::size_t n = values.len;
        items_.resize(n);
        scratch_.resize(n);
        std::size_t counts[digits][256] = {};
        for (std::size_t i = 0; i < n; ++i) {
            Key key = SortKey<T>::of(values[i]);
            items_[i] = {key, static_cast<std::uint32_t>(i)};
            for (int d = 0; d < digits; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
        }
        for (int d = 0; d < digits; ++d) {
            std::size_t* count = counts[d];
            if (count[(items_[0].key >> (8 * d)) & 0xff] == n) continue;  // one digit value: nothing moves
            std::size_t offset = 0;
            for (int v = 0; v < 256; ++v) offset += std::exchange(count[v], offset);
            for (const Item& item : items_) scratch_[count[(item.key >> (8 * d)) & 0xff]++] = item;
            items_.swap(scratch_);
        }
    }

    std::vector<Item> items_;
    std::vector<Item> scratch_;
};

template <class T>
std::vector<std::size_t> argsort(nd::View1<const T> values) {
    std::vector<std::size_t> order;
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
