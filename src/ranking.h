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
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"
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

// Sorts items[n], all distinct or interchangeable when their keys tie, by key_of(item): a comparison
// sort for short columns, the radix sort above (around the zeros when they dominate). `scratch` is
// grown as needed. Returns the buffer that holds the sorted items.
template <class Item, class KeyOf, class T>
Item* sort_items(Item* items, RadixScratch<Item>& scratch, std::size_t n, KeyOf key_of, const ZeroCount<T>& zeros) {
    if (n < radix_threshold) {
        std::sort(items, items + n);
        return items;
    }
    scratch.items.resize(n);
    if (mostly_zeros(zeros.equal, n))
        return radix_sort_around(items, scratch.items.data(), n, key_of, scratch.counts, ZeroCount<T>::zero,
                                 zeros.below, zeros.equal);
    return lsd_radix_sort(items, scratch.items.data(), n, key_of, scratch.counts);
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
            return;
        }
        Item* items = order.data();
        if constexpr (!std::is_same_v<Item, std::size_t>) {
            items_.resize(n);
            items = items_.data();
        }
        detail::ZeroCount<T> zeros;
        for (std::size_t i = 0; i < n; ++i) items[i] = Items::make(zeros.key(values[i]), static_cast<std::uint32_t>(i));
        const Item* sorted =
            detail::sort_items(items, scratch_, n, [](const Item& item) { return Items::key(item); }, zeros);
        for (std::size_t i = 0; i < n; ++i) order[i] = Items::payload(sorted[i]);
    }

  private:
    using Items = KeyedItem<typename SortKey<T>::type>;
    // A packed item is an index word: then the result buffer doubles as the item buffer.
    using Item = typename Items::type;

    nd::Buffer<Item> items_;
    detail::RadixScratch<Item> scratch_;
};

template <class T>
nd::IndexVector argsort(nd::View1<const T> values) {
    nd::IndexVector order;
    Argsorter<T>{}(values, order);
    return order;
}

// t^3 - t of a tie group of t members, exact before the conversion to double.
inline double tie_term(std::size_t t) {
    if (t < (std::size_t{1} << 21)) {  // t^3 fits 64 bits
        auto narrow = static_cast<std::uint64_t>(t);
        return static_cast<double>(narrow * (narrow * narrow - 1));
    }
    auto wide = static_cast<unsigned __int128>(t);
    return static_cast<double>(wide * (wide * wide - 1));
}

namespace detail {

// The rank and tie sums of two ascending samples, accumulated run by run in ascending order of value:
// a run holds `o` tied values of the controls and `i` of the target.
struct RankMerge {
    std::size_t ranked = 0;
    double rank_sum = 0.0, tie_sum = 0.0;

    void add_run(std::size_t o, std::size_t i) {
        std::size_t t = o + i;
        // A single value adds nothing to the tie sum, and a run without target values nothing to the
        // rank sum: both sums start at +0 and never go below it, so skipping a +0 changes no bit.
        if (t > 1) tie_sum += tie_term(t);
        if (i > 0)
            rank_sum += (static_cast<double>(ranked) + (static_cast<double>(t) + 1.0) * 0.5) * static_cast<double>(i);
        ranked += t;
    }

    // One merge pass over both samples (sorted as above; not checked). The numbers are merged first;
    // the NaN, sorted last, form the last run. Terminates on any input: every step passes a value.
    template <class T>
    void merge(nd::View1<const T> controls, nd::View1<const T> target) {
        auto numbers = [](nd::View1<const T> sample) {
            std::size_t len = sample.len;
            while (len > 0 && is_nan(sample[len - 1])) --len;
            return len;
        };
        std::size_t a = numbers(controls), b = numbers(target);
        // The run of v starting at `from` (at least one value, whatever v is).
        auto run_length = [](nd::View1<const T> sample, std::size_t from, std::size_t end, T v) {
            std::size_t to = from + 1;
            while (to < end && sample[to] == v) ++to;
            return to - from;
        };
        std::size_t e = 0, c = 0;
        while (e < a && c < b) {
            T x = controls[e], y = target[c];
            if (x < y) {
                std::size_t o = run_length(controls, e, a, x);
                add_run(o, 0);
                e += o;
            } else if (y < x) {
                std::size_t i = run_length(target, c, b, y);
                add_run(0, i);
                c += i;
            } else {
                std::size_t o = run_length(controls, e, a, x);
                std::size_t i = run_length(target, c, b, y);
                add_run(o, i);
                e += o;
                c += i;
            }
        }
        while (e < a) {
            std::size_t o = run_length(controls, e, a, controls[e]);
            add_run(o, 0);
            e += o;
        }
        while (c < b) {
            std::size_t i = run_length(target, c, b, target[c]);
            add_run(0, i);
            c += i;
        }
        std::size_t nan_controls = controls.len - a, nan_target = target.len - b;
        if (nan_controls + nan_target > 0) add_run(nan_controls, nan_target);
    }
};

// The part of an ascending sample below zero, and the rest.
template <class T>
std::pair<nd::View1<const T>, nd::View1<const T>> split_at_zero(nd::View1<const T> sample) {
    std::size_t below = 0;
    while (below < sample.len && sample[below] < T(0)) ++below;
    nd::View1<const T> rest{sample.data + static_cast<std::ptrdiff_t>(below) * sample.stride, sample.len - below,
                            sample.stride};
    return {{sample.data, below, sample.stride}, rest};
}

}  // namespace detail

struct RankSums {
    double rank_sum;  // of the target sample
    double tie_sum;
};

// One merge pass over two ascending samples (sorted as above; not checked): the rank sum of `target`
// in the pooled sample and the pooled tie sum. No allocation; terminates on any input.
template <class T>
RankSums rank_sum_and_ties(nd::View1<const T> controls, nd::View1<const T> target) {
    detail::RankMerge sums;
    sums.merge(controls, target);
    return {sums.rank_sum, sums.tie_sum};
}

// The same for samples whose zeros were counted instead of stored: `controls` and `target` hold the
// other values, ascending, and the zeros (of either sign) number `controls_zeros` and `target_zeros`.
// The sums are those of the samples with their zeros in place, bit for bit: the same runs are added in
// the same order.
template <class T>
RankSums rank_sum_and_ties(nd::View1<const T> controls, std::size_t controls_zeros, nd::View1<const T> target,
                           std::size_t target_zeros) {
    auto [controls_below, controls_above] = detail::split_at_zero(controls);
    auto [target_below, target_above] = detail::split_at_zero(target);
    detail::RankMerge sums;
    sums.merge(controls_below, target_below);
    if (controls_zeros + target_zeros > 0) sums.add_run(controls_zeros, target_zeros);
    sums.merge(controls_above, target_above);
    return {sums.rank_sum, sums.tie_sum};
}

// The largest pooled sample (reference and tested group together) for which one sort serves every
// test against the reference: below it every tie sum and each of its partial sums is an integer under
// 2^53, exact in a double, so adding the terms in another order than a merge does changes no bit.
inline constexpr std::size_t pooled_exact_limit = 208063;  // 208063^3 < 2^53 < 208064^3

// The tests of many groups, each against one reference group, on one column from one sort of all their
// values: the rank sum of each group in the pooled sample of itself and the reference, and that sample's
// tie sum, bit for bit what merging the two sorted samples gives (rank_sum_and_ties) as long as every
// pooled sample is below pooled_exact_limit.
// A run of equal values holding o values of the reference and i of group g adds to g's rank sum what
// the merge adds, in the same order; its tie term is split into the reference's (o^3 - o, common to
// all groups) and g's share, (o + i)^3 - (o + i) - (o^3 - o).
template <class Key>
class AgainstReference {
  public:
    using Items = KeyedItem<Key>;
    using Item = typename Items::type;

    AgainstReference(std::size_t groups, std::size_t ref)
        : ref_(ref), stored_(groups), passed_(groups), in_run_(groups), rank_sums_(groups), tie_shares_(groups) {}

    // sorted[n]: the values of the column, their payloads group codes below `groups`, sorted by key
    // (codes in any order within a key; the reference's code is `ref`, below `groups`). With `group_sizes`, the zeros
    // of each group (its size less its items) were counted instead of stored and take their place as one run at
    // `zero_key`; without, the column has no zeros.
    void operator()(const Item* sorted, std::size_t n, const std::size_t* group_sizes, Key zero_key) {
        std::size_t groups = stored_.size();
        std::fill(stored_.begin(), stored_.end(), 0);
        std::fill(passed_.begin(), passed_.end(), 0);
        std::fill(rank_sums_.begin(), rank_sums_.end(), 0.0);
        std::fill(tie_shares_.begin(), tie_shares_.end(), 0.0);
        reference_ties_ = 0.0;
        reference_passed_ = 0;
        // The zeros' run needs each group's count before the walk reaches it; otherwise the walk counts.
        if (group_sizes != nullptr)
            for (std::size_t k = 0; k < n; ++k) ++stored_[Items::payload(sorted[k])];

        bool zeros_pending = group_sizes != nullptr;
        auto add_zeros = [&] {
            zeros_pending = false;
            std::size_t o = group_sizes[ref_] - stored_[ref_];
            for (std::size_t g = 0; g < groups; ++g)
                if (g != ref_) add_run(g, o, group_sizes[g] - stored_[g]);
            add_reference_run(o);
        };
        for (std::size_t i = 0; i < n;) {
            Key key = Items::key(sorted[i]);
            if (zeros_pending && key > zero_key) add_zeros();
            std::size_t j = i + 1;
            while (j < n && Items::key(sorted[j]) == key) ++j;
            if (j == i + 1) {  // a value of its own: most of them
                std::uint32_t g = Items::payload(sorted[i]);
                if (g == ref_) add_reference_run(1);
                else add_run(g, 0, 1);
                i = j;
                continue;
            }
            // The run's groups, in any order: counted first, then credited once each.
            touched_.clear();
            for (std::size_t k = i; k < j; ++k) {
                std::uint32_t g = Items::payload(sorted[k]);
                if (in_run_[g]++ == 0) touched_.push_back(g);
            }
            std::size_t o = in_run_[ref_];
            for (std::uint32_t g : touched_) {
                if (g != ref_) add_run(g, o, in_run_[g]);
                in_run_[g] = 0;
            }
            add_reference_run(o);
            i = j;
        }
        if (zeros_pending) add_zeros();
        if (group_sizes == nullptr) {
            stored_ = passed_;
            stored_[ref_] = reference_passed_;
        }
    }

    // Of the last column: group g's rank sum among itself and the reference, and their tie sum.
    RankSums sums(std::size_t g) const { return {rank_sums_[g], reference_ties_ + tie_shares_[g]}; }
    // Of the last column: the number of group g's items.
    std::size_t stored(std::size_t g) const { return stored_[g]; }

  private:
    void add_run(std::size_t g, std::size_t o, std::size_t i) {
        if (i == 0) return;
        std::size_t t = o + i;
        if (t > 1) tie_shares_[g] += tie_term(t) - tie_term(o);
        rank_sums_[g] += (static_cast<double>(reference_passed_ + passed_[g]) + (static_cast<double>(t) + 1.0) * 0.5) *
                         static_cast<double>(i);
        passed_[g] += i;
    }
    void add_reference_run(std::size_t o) {
        if (o > 1) reference_ties_ += tie_term(o);
        reference_passed_ += o;
    }

    std::size_t ref_;
    std::vector<std::size_t> stored_, passed_, in_run_;
    std::vector<std::uint32_t> touched_;
    std::vector<double> rank_sums_, tie_shares_;
    double reference_ties_ = 0.0;
    std::size_t reference_passed_ = 0;
};

// The zeros of a column that were counted instead of sorted: `size` of them, ranked right after the
// `below` sorted values that lie below zero.
struct CountedZeros {
    std::size_t below = 0;
    std::size_t size = 0;

    // The mid-rank every one of them takes.
    double rank() const noexcept { return static_cast<double>(2 * below + size + 1) * 0.5; }
};

// One pass over n items sorted by ranking key, their payloads group codes below the length of
// rank_sums: adds to rank_sums[g] the ranks (from 1, ties at their mid-rank) of group g's items, to
// stored[g] (when given) their number, and to tie_sum the t^3 - t of every tie group, in ascending
// order of key. Counted zeros take their ranks in the sequence and add their tie term at their place;
// their ranks are left to the caller, who knows their groups (each takes zeros.rank()).
template <class Items>
void credit_ranks(const typename Items::type* sorted, std::size_t n, CountedZeros zeros, nd::View1<double> rank_sums,
                  std::size_t* stored, double& tie_sum) {
    // Kept in a register, not through the caller's reference. A single value's term is +0, and adding
    // +0 to a sum that starts at +0 and only grows changes no bit: such terms are skipped.
    double ties = tie_sum;
    auto add_tie_term = [&](std::size_t members) {
        if (members < 2) return;
        double t = static_cast<double>(members);
        ties += t * t * t - t;
    };
    std::size_t shift = 0;  // the counted zeros once they are passed
    for (std::size_t i = 0; i < n;) {
        if (i == zeros.below && shift == 0 && zeros.size > 0) {
            add_tie_term(zeros.size);
            shift = zeros.size;
        }
        auto key = Items::key(sorted[i]);
        std::size_t j = i + 1;
        while (j < n && Items::key(sorted[j]) == key) ++j;
        double rank = static_cast<double>(i + j + 1 + 2 * shift) * 0.5;
        for (std::size_t k = i; k < j; ++k) {
            std::uint32_t code = Items::payload(sorted[k]);
            rank_sums[code] += rank;
            if (stored != nullptr) ++stored[code];
        }
        add_tie_term(j - i);
        i = j;
    }
    if (shift == 0 && zeros.size > 0) add_tie_term(zeros.size);  // no item lies above zero
    tie_sum = ties;
}

// Ranks one column whose values belong to many groups at once and credits every value's rank to its
// group. Only ranks matter here, so instead of an argsort it sorts (ranking key, group code) items:
// equal keys are exactly one tie group, and one pass over the sorted items gives every group its rank
// sum and the column its tie sum. Working memory is reused from column to column.
template <class T>
class GroupRanker {
  public:
    // values[n]; code_of(k) is the group of value k. Adds to rank_sums[g] the ranks (from 1, ties at
    // their mid-rank) of group g's values, to stored[g] (when given) their number, and to tie_sum the
    // sum of t^3 - t over tie groups. A code not below the number of groups (the length of rank_sums)
    // is the error "Out of bounds error: {} groups but indices up to {}", before anything is added.
    template <class CodeOf>
    Status operator()(nd::View1<const T> values, CodeOf&& code_of, nd::View1<double> rank_sums, std::size_t* stored,
                      double& tie_sum) {
        std::size_t n = values.len, groups = rank_sums.len;
        if (n == 0) return {};
        if (groups > std::numeric_limits<std::uint32_t>::max()) throw Panic(format("{} groups", groups));
        items_.resize(n);
        detail::ZeroCount<T> zeros;
        std::size_t largest_code = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t code = code_of(k);
            largest_code = std::max(largest_code, code);
            items_[k] = Items::make(zeros.key(values[k]), static_cast<std::uint32_t>(code));
        }
        if (largest_code >= groups)
            return error("Out of bounds error: {} groups but indices up to {}", groups, largest_code);

        const Item* sorted =
            detail::sort_items(items_.data(), scratch_, n, [](const Item& item) { return Items::key(item); }, zeros);
        credit_ranks<Items>(sorted, n, CountedZeros{}, rank_sums, stored, tie_sum);
        return {};
    }

  private:
    using Items = KeyedItem<typename SortKey<T>::type>;
    using Item = typename Items::type;

    nd::Buffer<Item> items_;
    detail::RadixScratch<Item> scratch_;
};

}  // namespace vesk
