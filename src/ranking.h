// Rank and tie sums of the Mann–Whitney statistic: the merge of two sorted samples and the passes that
// credit one sorted column's ranks to many groups.
//
// Order as in sorting.h. Ranks count from 1; a tie group occupying sorted positions p .. p + t - 1 gives
// each member p + (t + 1) / 2 and adds t^3 - t to the tie sum.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "groups.h"
#include "ranking_passes.h"
#include "result.h"
#include "sorting.h"
#include "vector_sort.h"
#include "stats.h"
#include "nd/array.h"

namespace vesk {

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

// All groups' rows (pooled_rows, at most `index_limit` of them) when one sort per column can serve every
// test against the reference `ref`: every pooled sample is below pooled_exact_limit, and the alternative
// is known, so that no test can fail half way. Otherwise nullopt: the tests then run group by group.
inline std::optional<PooledRows> rows_for_one_sort(const GroupContainer& grpc, std::size_t ref,
                                                   const Alternative& alternative,
                                                   std::size_t index_limit = std::numeric_limits<std::size_t>::max()) {
    if (alternative.kind() == Alternative::unknown) return std::nullopt;
    return pooled_rows(grpc, ref, pooled_exact_limit, index_limit);
}

// The tests of many groups, each against one reference group, on one column from one sort of all their
// values: the rank sum of each group in the pooled sample of itself and the reference, and that sample's
// tie sum, bit for bit what merging the two sorted samples gives (rank_sum_and_ties) as long as every
// pooled sample is below pooled_exact_limit.
// A run of equal values holding o values of the reference and i of group g adds to g's rank sum what
// the merge adds, in the same order; its tie term is split into the reference's (o^3 - o, common to
// all groups) and g's share, (o + i)^3 - (o + i) - (o^3 - o).
template <class T>
class AgainstReference {
  public:
    AgainstReference(std::size_t groups, std::size_t ref)
        : ref_(ref), stored_(groups), passed_(groups), in_run_(groups), rank_sums_(groups), tie_shares_(groups) {}

    // sorted[n]: the values of the column, their payloads group codes below `groups`, sorted by key
    // (codes in any order within a key; the reference's code is `ref`, below `groups`). With
    // `group_sizes`, the zeros of each group (its size less its items) were counted instead of stored and
    // take their place as one run at zero's key; without, the column has no zeros.
    void operator()(const RankingItem<T>* sorted, std::size_t n, const std::size_t* group_sizes) {
        std::size_t groups = stored_.size();
        if constexpr (RankingItems<T>::packed) {
            if (group_sizes == nullptr && n >= 64 && by_passes(sorted, n)) return;
        }
        std::fill(stored_.begin(), stored_.end(), 0);
        std::fill(passed_.begin(), passed_.end(), 0);
        std::fill(rank_sums_.begin(), rank_sums_.end(), 0.0);
        std::fill(tie_shares_.begin(), tie_shares_.end(), 0.0);
        reference_ties_ = 0.0;
        reference_passed_ = 0;
        // The zeros' run needs each group's count before the walk reaches it; otherwise the walk counts.
        if (group_sizes != nullptr)
            for (std::size_t k = 0; k < n; ++k) ++stored_[RankingItems<T>::payload(sorted[k])];

        bool zeros_pending = group_sizes != nullptr;
        auto add_zeros = [&] {
            zeros_pending = false;
            std::size_t o = group_sizes[ref_] - stored_[ref_];
            for (std::size_t g = 0; g < groups; ++g)
                if (g != ref_) add_run(g, o, group_sizes[g] - stored_[g]);
            add_reference_run(o);
        };
        for (std::size_t i = 0; i < n;) {
            auto key = RankingItems<T>::key(sorted[i]);
            if (zeros_pending && key > detail::ZeroCount<T>::zero) add_zeros();
            std::size_t j = i + 1;
            while (j < n && RankingItems<T>::key(sorted[j]) == key) ++j;
            if (j == i + 1) {  // a value of its own: most of them
                std::uint32_t g = RankingItems<T>::payload(sorted[i]);
                if (g == ref_) add_reference_run(1);
                else add_run(g, 0, 1);
                i = j;
                continue;
            }
            // The run's groups, in any order: counted first, then credited once each.
            touched_.clear();
            for (std::size_t k = i; k < j; ++k) {
                std::uint32_t g = RankingItems<T>::payload(sorted[k]);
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

    // The same for a column without zeros counted by levels (a LevelCounts of its keys and groups): what
    // the walk over the sorted column does, level by level, bit for bit.
    template <class Levels>
    void by_levels(const Levels& levels) {
        std::size_t groups = stored_.size();
        std::fill(passed_.begin(), passed_.end(), 0);
        std::fill(rank_sums_.begin(), rank_sums_.end(), 0.0);
        std::fill(tie_shares_.begin(), tie_shares_.end(), 0.0);
        reference_ties_ = 0.0;
        reference_passed_ = 0;
        for (std::size_t i = 0; i < levels.levels(); ++i) {
            const std::uint32_t* counts = levels.counts(i);
            std::size_t o = counts[ref_];
            for (std::size_t g = 0; g < groups; ++g)
                if (g != ref_) add_run(g, o, counts[g]);
            add_reference_run(o);
        }
        stored_ = passed_;
        stored_[ref_] = reference_passed_;
    }

    // Of the last column: group g's rank sum among itself and the reference, and their tie sum.
    RankSums sums(std::size_t g) const { return {rank_sums_[g], reference_ties_ + tie_shares_[g]}; }
    // Of the last column: the number of group g's items.
    std::size_t stored(std::size_t g) const { return stored_[g]; }

  private:
    // The walk's sums for a column without counted zeros from the level's vector passes
    // (against_reference), when the items ascend as integers (as the vector sorts leave them): each
    // group's U against the reference and its share of the tie sum added item by item as integers,
    // exact below pooled_exact_limit, then its rank sum U + c (c + 1) / 2 for its c items. The same
    // bits as the walk. False, nothing changed, where the passes do not serve.
    bool by_passes(const RankingItem<T>* sorted, std::size_t n) {
        twice_u_.resize(n);
        places_.resize(n);
        if (!against_reference(sorted, n, static_cast<std::uint32_t>(ref_), twice_u_.data(), places_.data()))
            return false;
        std::size_t groups = stored_.size();
        // Twice U and the count in one counter (twice U stays below 2^40), four sets of counters in
        // turn: the items of a group come together within a run.
        constexpr int count_shift = 40;
        constexpr std::uint64_t one = std::uint64_t{1} << count_shift;
        sums_.assign(8 * groups, 0);
        auto credit = [&](std::size_t set, std::size_t p) {
            std::size_t g = RankingItems<T>::payload(sorted[p]);
            check_index(g, groups);
            std::uint64_t place = places_[p];
            sums_[2 * (set * groups + g)] += one + twice_u_[p];
            sums_[2 * (set * groups + g) + 1] += 3 * place * (place - 1);
        };
        std::size_t p = 0;
        for (; p + 4 <= n; p += 4) {
            credit(0, p);
            credit(1, p + 1);
            credit(2, p + 2);
            credit(3, p + 3);
        }
        for (; p < n; ++p) credit(0, p);
        for (std::size_t g = 0; g < groups; ++g) {
            std::uint64_t u = 0, ties = 0;
            for (std::size_t set = 0; set < 4; ++set) {
                u += sums_[2 * (set * groups + g)];
                ties += sums_[2 * (set * groups + g) + 1];
            }
            std::uint64_t count = u >> count_shift, twice = u & (one - 1);
            passed_[g] = stored_[g] = static_cast<std::size_t>(count);
            rank_sums_[g] = count == 0 ? 0.0 : static_cast<double>(twice + count * (count + 1)) * 0.5;
            tie_shares_[g] = static_cast<double>(ties);
        }
        reference_passed_ = stored_[ref_];
        reference_ties_ = tie_shares_[ref_];
        rank_sums_[ref_] = 0.0;
        tie_shares_[ref_] = 0.0;
        passed_[ref_] = 0;
        return true;
    }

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
    nd::Buffer<std::uint32_t> twice_u_, places_;  // by_passes' working memory
    std::vector<std::uint64_t> sums_;
};

// The zeros of a column that were counted instead of sorted: `size` of them, ranked right after the
// `below` sorted values that lie below zero.
struct CountedZeros {
    std::size_t below = 0;
    std::size_t size = 0;

    // The mid-rank every one of them takes.
    double rank() const noexcept { return static_cast<double>(2 * below + size + 1) * 0.5; }
};

// Below this many ranks (items and counted zeros), every partial sum of a group's ranks is a multiple
// of 1/2 under 2^52, exact in a double, and twice it an integer under 2^53: the sums can be made as
// integers, in any order, and give the same bits.
inline constexpr std::size_t exact_rank_sums_below = std::size_t{1} << 26;

namespace detail {

// Adds to twice[g] twice the rank of every item of group g among sorted[from, to), the items ranked
// `shift` places up (the counted zeros below them), to stored[g] (when given) their number, and each
// tie group's t^3 - t to `ties`, in ascending order of key. Layout::key(item) and Layout::code(item)
// read an item (RankingItems<T>, or CompactItems).
template <class Layout, class Item>
void credit_twice_ranks(const Item* sorted, std::size_t from, std::size_t to, std::size_t shift, const Layout& layout,
                        std::uint64_t* twice, std::size_t* stored, double& ties) {
    // Twice the mid-rank of the run [i, j) is i + j + 1 (ranks from 1), plus twice the shift.
    std::uint64_t up = 2 * static_cast<std::uint64_t>(shift) + 1;
    for (std::size_t i = from; i < to;) {
        auto key = layout.key(sorted[i]);
        if (i + 1 == to || layout.key(sorted[i + 1]) != key) {  // a value of its own
            std::uint32_t code = layout.code(sorted[i]);
            twice[code] += 2 * static_cast<std::uint64_t>(i) + 1 + up;
            if (stored != nullptr) ++stored[code];
            ++i;
            continue;
        }
        std::size_t j = i + 2;
        while (j < to && layout.key(sorted[j]) == key) ++j;
        std::uint64_t rank = static_cast<std::uint64_t>(i + j) + up;
        for (std::size_t k = i; k < j; ++k) {
            std::uint32_t code = layout.code(sorted[k]);
            twice[code] += rank;
            if (stored != nullptr) ++stored[code];
        }
        double t = static_cast<double>(j - i);
        ties += t * t * t - t;
        i = j;
    }
}

// The ranking items of T values as credit_twice_ranks reads them.
template <class T>
struct ItemLayout {
    static auto key(const RankingItem<T>& item) { return RankingItems<T>::key(item); }
    static std::uint32_t code(const RankingItem<T>& item) { return RankingItems<T>::payload(item); }
};

// Compact items: a key's offset from the smallest key above `bits` bits of group code.
struct CompactItems {
    int bits;
    std::uint32_t key(std::uint32_t item) const { return item >> bits; }
    std::uint32_t code(std::uint32_t item) const { return item & ((std::uint32_t{1} << bits) - 1); }
};

}  // namespace detail

// Credits the ranks of sorted ranking items of T values to their groups (below). Working memory is
// reused from column to column.
template <class T>
class RankCredit {
  public:
    // One pass over n items sorted by ranking key, their payloads group codes below the length of
    // rank_sums: adds to rank_sums[g] the ranks (from 1, ties at their mid-rank) of group g's items, to
    // stored[g] (when given) their number, and to tie_sum the t^3 - t of every tie group, in ascending
    // order of key. Counted zeros take their ranks in the sequence and add their tie term at their
    // place; their ranks are left to the caller, who knows their groups (each takes zeros.rank()).
    // The sums are those of adding each rank in turn, bit for bit: below exact_rank_sums_below ranks
    // they are made as integers (twice the ranks, one add per item and group sums at the end), beyond it
    // in doubles, item by item.
    void operator()(const RankingItem<T>* sorted, std::size_t n, CountedZeros zeros, nd::View1<double> rank_sums,
                    std::size_t* stored, double& tie_sum) {
        if (n + zeros.size >= exact_rank_sums_below) {
            credit_in_doubles(sorted, n, zeros, rank_sums, stored, tie_sum);
            return;
        }
        std::size_t groups = rank_sums.len;
        twice_.assign(groups, 0);
        // Kept in a register, not through the caller's reference. A single value's term is +0, and adding
        // +0 to a sum that starts at +0 and only grows changes no bit: such terms are skipped.
        double ties = tie_sum;
        std::size_t below = std::min(zeros.below, n);
        detail::credit_twice_ranks(sorted, 0, below, 0, detail::ItemLayout<T>{}, twice_.data(), stored, ties);
        if (zeros.size > 1) {
            double t = static_cast<double>(zeros.size);
            ties += t * t * t - t;
        }
        detail::credit_twice_ranks(sorted, below, n, zeros.size, detail::ItemLayout<T>{}, twice_.data(), stored, ties);
        tie_sum = ties;
        for (std::size_t g = 0; g < groups; ++g)
            if (twice_[g] != 0) rank_sums[g] += static_cast<double>(twice_[g]) * 0.5;
    }

    // The same for compact items (no counted zeros), n below exact_rank_sums_below, their codes below
    // the groups (checked); spare[n] is working memory. Columns of fewer than twice_ranks_below items
    // take their twice mid-ranks from the level's vector passes, and a tie sum that starts at zero adds
    // their exact total instead of each term in turn (the same bits: every partial sum is an integer
    // below 2^53).
    void operator()(const std::uint32_t* sorted, std::uint32_t* spare, std::size_t n, int bits,
                    nd::View1<double> rank_sums, std::size_t* stored, double& tie_sum) {
        std::size_t groups = rank_sums.len;
        twice_.assign(groups, 0);
        double terms = 0.0;
        if (n < twice_ranks_below && tie_sum == 0.0 && twice_ranks(sorted, n, bits, spare, terms)) {
            credit_twice(sorted, spare, n, bits, groups, stored);
            if (terms != 0.0) tie_sum += terms;
        } else {
            double ties = tie_sum;
            detail::credit_twice_ranks(sorted, 0, n, 0, detail::CompactItems{bits}, twice_.data(), stored, ties);
            tie_sum = ties;
        }
        for (std::size_t g = 0; g < groups; ++g)
            if (twice_[g] != 0) rank_sums[g] += static_cast<double>(twice_[g]) * 0.5;
    }

  private:
    // Adds twice[k] to twice_[g] and 1 to stored[g] for the code g of each item k. Both go into one
    // counter, the count above bit 40 (twice a rank sum below twice_ranks_below items stays under 2^40),
    // and four sets of counters take the items in turn, so that a run of one group's items does not wait
    // on its own stores.
    void credit_twice(const std::uint32_t* sorted, const std::uint32_t* twice, std::size_t n, int bits,
                      std::size_t groups, std::size_t* stored) {
        constexpr int count_shift = 40;
        constexpr std::uint64_t one = std::uint64_t{1} << count_shift;
        std::uint32_t code_bits = (std::uint32_t{1} << bits) - 1;
        counters_.assign(4 * groups, 0);
        std::uint64_t* sets[4] = {counters_.data(), counters_.data() + groups, counters_.data() + 2 * groups,
                                  counters_.data() + 3 * groups};
        auto credit = [&](std::uint64_t* counters, std::size_t k) {
            std::size_t code = sorted[k] & code_bits;
            check_index(code, groups);
            counters[code] += one + twice[k];
        };
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            credit(sets[0], k);
            credit(sets[1], k + 1);
            credit(sets[2], k + 2);
            credit(sets[3], k + 3);
        }
        for (; k < n; ++k) credit(sets[0], k);
        for (std::size_t g = 0; g < groups; ++g) {
            std::uint64_t sum = sets[0][g] + sets[1][g] + sets[2][g] + sets[3][g];
            twice_[g] += sum & (one - 1);
            if (stored != nullptr) stored[g] += static_cast<std::size_t>(sum >> count_shift);
        }
    }

    static void credit_in_doubles(const RankingItem<T>* sorted, std::size_t n, CountedZeros zeros,
                                  nd::View1<double> rank_sums, std::size_t* stored, double& tie_sum) {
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
            auto key = RankingItems<T>::key(sorted[i]);
            std::size_t j = i + 1;
            while (j < n && RankingItems<T>::key(sorted[j]) == key) ++j;
            double rank = static_cast<double>(i + j + 1 + 2 * shift) * 0.5;
            for (std::size_t k = i; k < j; ++k) {
                std::uint32_t code = RankingItems<T>::payload(sorted[k]);
                rank_sums[code] += rank;
                if (stored != nullptr) ++stored[code];
            }
            add_tie_term(j - i);
            i = j;
        }
        if (shift == 0 && zeros.size > 0) add_tie_term(zeros.size);  // no item lies above zero
        tie_sum = ties;
    }

    std::vector<std::uint64_t> twice_;
    std::vector<std::uint64_t> counters_;
};

// {} are the number of groups and the largest group code.
inline constexpr const char* group_code_out_of_bounds_text = "Out of bounds error: {} groups but indices up to {}";

// Group codes travel as 32-bit item payloads: more groups than that abort.
inline void check_payload_groups(std::size_t groups) {
    if (groups > std::numeric_limits<std::uint32_t>::max()) throw Panic(format("{} groups", groups));
}

// SortKey<float>::of without a branch, so that a loop of it vectorises: +0 for either zero, the largest
// key for every NaN, else the ordered bits.
inline std::uint32_t float_key(float v) noexcept {
    auto bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t magnitude = bits & 0x7fffffffu;
    bits = magnitude == 0 ? 0u : bits;
    auto negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
    std::uint32_t key = bits ^ (negative | 0x80000000u);
    return magnitude > 0x7f800000u ? ~std::uint32_t{0} : key;
}

// The distinct keys of a column, when they are few, and how many items of each group hold each: what
// ranking by counting needs (counts, binned or rounded data). At most most_levels keys (fewer on short
// columns: levels_worth_counting), for at most most_groups groups (the counters of every level and
// group stay in the cache). Working memory is reused from column to column.
template <class Key>
class LevelCounts {
  public:
    static constexpr std::size_t most_levels = 128, most_groups = 512;
    enum class Outcome { counted, too_many_levels, code_beyond };

    // Whether counting is worth a try on n items of `groups` groups: a column long enough for the
    // counters of its levels and groups to cost less than its sort.
    static bool worth_trying(std::size_t n, std::size_t groups) {
        return n >= 256 && groups <= most_groups && 8 * groups <= n;
    }

    // The most distinct keys worth counting n items for: about 0.8 sqrt(n), at most most_levels.
    // Measured on an AMD Zen 5 (one-vs-rest, 20 groups, columns of 300 to 17,000 values): counting
    // beats the sort up to 13 levels at 300 values, 22 at 800, 32 at 1,750, 50 at 5,000, 110 at
    // 17,000; beyond that the sort costs less than the table's lookups, and a column of many levels is
    // given up sooner.
    static std::size_t levels_worth_counting(std::size_t n) {
        auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
        return std::clamp<std::size_t>(4 * root / 5, 1, most_levels);
    }

    // Counts the n items (key_of(k), code_of(k)) for `groups` groups (at most most_groups): counted;
    // too_many_levels at the first key beyond levels_worth_counting(n) distinct ones; code_beyond at the
    // first code not below the groups (nothing is counted for it).
    template <class KeyOf, class CodeOf>
    Outcome count(std::size_t n, std::size_t groups, KeyOf&& key_of, CodeOf&& code_of) {
        start(n, groups);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t level = level_of(key_of(k));
            if (level == most_levels) return Outcome::too_many_levels;
            std::size_t code = code_of(k);
            if (code >= groups) return Outcome::code_beyond;
            ++counts_[level * groups + code];
        }
        finish();
        return Outcome::counted;
    }

    // The same for float values[n] with their codes in the engine's own memory: while the column has
    // at most matched_levels_most levels, the level's vector compares find each value's among them,
    // and only a value of a new level goes through the table.
    Outcome count_floats(const float* values, const std::uint32_t* codes, std::size_t n, std::size_t groups)
        requires std::is_same_v<Key, std::uint32_t>
    {
        return count_matched(
            n, groups, [&](std::size_t k) { return match_levels(values, k, n, key_.data(), levels_, matched_.data()); },
            [&](std::size_t k) { return SortKey<float>::of(values[k]); },
            [&](std::size_t k) -> std::size_t { return codes[k]; });
    }

    // The same for packed 64-bit ranking items[n] (sorting.h: key, then group code) of the engine's own.
    Outcome count_items(const std::uint64_t* items, std::size_t n, std::size_t groups)
        requires std::is_same_v<Key, std::uint32_t>
    {
        return count_matched(
            n, groups,
            [&](std::size_t k) { return match_item_levels(items, k, n, key_.data(), levels_, matched_.data()); },
            [&](std::size_t k) { return static_cast<Key>(items[k] >> 32); },
            [&](std::size_t k) -> std::size_t { return static_cast<std::uint32_t>(items[k]); });
    }

    // After counting: the levels, the i-th smallest's key, size (items) and counts per group.
    std::size_t levels() const { return levels_; }
    Key key(std::size_t i) const { return key_[ascending_[i]]; }
    std::size_t size(std::size_t i) const { return size_[ascending_[i]]; }
    const std::uint32_t* counts(std::size_t i) const { return counts_.data() + ascending_[i] * groups_; }

  private:
    // count() with match(k) the level's vector compares from item k: it fills matched_ from k on and
    // returns where it stopped; the item there, of a level not yet compared, goes through the table.
    template <class Match, class KeyOf, class CodeOf>
    Outcome count_matched(std::size_t n, std::size_t groups, Match&& match, KeyOf&& key_of, CodeOf&& code_of) {
        start(n, groups);
        matched_.resize(n);
        for (std::size_t k = 0; k < n;) {
            std::size_t stop = levels_ > 0 && levels_ <= matched_levels_most ? match(k) : k;
            for (; k < stop; ++k) {
                std::size_t code = code_of(k);
                if (code >= groups) return Outcome::code_beyond;
                ++counts_[matched_[k] * groups + code];
            }
            if (k == n) break;
            std::size_t level = level_of(key_of(k));
            if (level == most_levels) return Outcome::too_many_levels;
            std::size_t code = code_of(k);
            if (code >= groups) return Outcome::code_beyond;
            ++counts_[level * groups + code];
            ++k;
        }
        finish();
        return Outcome::counted;
    }

    void start(std::size_t n, std::size_t groups) {
        groups_ = groups;
        limit_ = levels_worth_counting(n);
        slot_level_.fill(-1);
        counts_.resize(most_levels * groups);
        levels_ = 0;
    }

    // The level of `key`, a new one (its counters zeroed) if it has none; most_levels when that would
    // make more than limit_.
    std::size_t level_of(Key key) {
        auto slot = static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15u) >> (64 - table_bits));
        while (true) {
            if (slot_level_[slot] < 0) {
                if (levels_ == limit_) return most_levels;
                std::size_t level = levels_++;
                slot_level_[slot] = static_cast<std::int16_t>(level);
                key_[level] = key;
                std::fill_n(counts_.data() + level * groups_, groups_, std::uint32_t{0});
                return level;
            }
            auto level = static_cast<std::size_t>(slot_level_[slot]);
            if (key_[level] == key) return level;
            slot = (slot + 1) & (slots - 1);
        }
    }

    // Each level's size from its counts, not counted item by item: on few levels, those increments
    // would each wait for the one before. Then the levels in ascending order of key.
    void finish() {
        for (std::size_t l = 0; l < levels_; ++l) {
            const std::uint32_t* counts = counts_.data() + l * groups_;
            size_[l] = std::accumulate(counts, counts + groups_, std::uint32_t{0});
            ascending_[l] = static_cast<std::uint8_t>(l);
        }
        std::sort(ascending_.begin(), ascending_.begin() + levels_,
                  [&](std::uint8_t a, std::uint8_t b) { return key_[a] < key_[b]; });
    }

    static constexpr int table_bits = 8;  // slots of the table of levels: twice most_levels
    static constexpr std::size_t slots = std::size_t{1} << table_bits;
    std::array<std::int16_t, slots> slot_level_{};
    std::array<Key, most_levels> key_{};
    std::array<std::uint32_t, most_levels> size_{};
    std::array<std::uint8_t, most_levels> ascending_{};
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint8_t> matched_;  // count_floats' levels of a run of values
    std::size_t levels_ = 0, groups_ = 0, limit_ = most_levels;
};

// Group codes in the engine's own memory (not in an array that a caller may rewrite meanwhile), as
// GroupRanker's code_of: the ranker reads them with vector passes.
struct CodeArray {
    const std::uint32_t* codes;
    std::size_t operator()(std::size_t k) const noexcept { return codes[k]; }
};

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
    // is the error group_code_out_of_bounds_text, before anything is added.
    template <class CodeOf>
    Status operator()(nd::View1<const T> values, CodeOf&& code_of, nd::View1<double> rank_sums, std::size_t* stored,
                      double& tie_sum) {
        std::size_t n = values.len, groups = rank_sums.len;
        if (n == 0) return {};
        check_payload_groups(groups);
        if (n < exact_rank_sums_below && Levels::worth_trying(n, groups)) {
            std::optional<Status> ranked = rank_by_levels(values, code_of, rank_sums, stored, tie_sum);
            if (ranked) return *ranked;
        }
        if constexpr (RankingItems<T>::packed) {
            if (n < exact_rank_sums_below && sorts_32_bit_items()) {
                std::optional<Status> ranked = rank_compact(values, code_of, rank_sums, stored, tie_sum);
                if (ranked) return *ranked;
            }
        }
        items_.resize(n);
        detail::ZeroCount<T> zeros;
        std::size_t largest_code = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t code = code_of(k);
            largest_code = std::max(largest_code, code);
            items_[k] = RankingItems<T>::make(zeros.key(values[k]), static_cast<std::uint32_t>(code));
        }
        if (largest_code >= groups) return error(group_code_out_of_bounds_text, groups, largest_code);

        const RankingItem<T>* sorted = detail::sort_items(items_.data(), scratch_, n, zeros);
        credit_(sorted, n, CountedZeros{}, rank_sums, stored, tie_sum);
        return {};
    }

  private:
    // Ranks a column of few distinct values (LevelCounts::levels_worth_counting) without sorting it: one pass
    // counts every value at its value's level and group, and the levels in ascending order give each
    // count its mid-rank. The same sums as ranking the sorted column, bit for bit (twice the ranks summed
    // as integers, the tie terms added in ascending order of value). Returns nullopt, nothing added, at
    // the first value beyond that many distinct ones; a code not below the groups is the error
    // group_code_out_of_bounds_text with the largest code, before anything is added.
    template <class CodeOf>
    std::optional<Status> rank_by_levels(nd::View1<const T> values, CodeOf& code_of, nd::View1<double> rank_sums,
                                         std::size_t* stored, double& tie_sum) {
        std::size_t n = values.len, groups = rank_sums.len;
        typename Levels::Outcome counted;
        if constexpr (std::is_same_v<T, float> && std::is_same_v<std::remove_cvref_t<CodeOf>, CodeArray>) {
            if (values.stride == 1) counted = levels_.count_floats(values.data, code_of.codes, n, groups);
            else counted = levels_.count(n, groups, [&](std::size_t k) { return SortKey<T>::of(values[k]); }, code_of);
        } else {
            counted = levels_.count(n, groups, [&](std::size_t k) { return SortKey<T>::of(values[k]); }, code_of);
        }
        if (counted == Levels::Outcome::too_many_levels) return std::nullopt;
        if (counted == Levels::Outcome::code_beyond) {
            std::size_t largest_code = 0;
            for (std::size_t k = 0; k < n; ++k) largest_code = std::max(largest_code, code_of(k));
            return error(group_code_out_of_bounds_text, groups, largest_code);
        }
        level_twice_.assign(groups, 0);
        double ties = tie_sum;
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < levels_.levels(); ++i) {
            std::uint64_t size = levels_.size(i);
            // Twice the mid-rank of the positions below .. below + size - 1 (ranks from 1).
            std::uint64_t twice_rank = 2 * below + size + 1;
            const std::uint32_t* counts = levels_.counts(i);
            for (std::size_t g = 0; g < groups; ++g) {
                std::uint64_t count = counts[g];
                level_twice_[g] += count * twice_rank;
                if (stored != nullptr) stored[g] += count;
            }
            if (size > 1) {
                double t = static_cast<double>(size);
                ties += t * t * t - t;
            }
            below += size;
        }
        tie_sum = ties;
        for (std::size_t g = 0; g < groups; ++g)
            if (level_twice_[g] != 0) rank_sums[g] += static_cast<double>(level_twice_[g]) * 0.5;
        return Status{};
    }

    // Ranks float values as compact 32-bit items (key offset, then group code; see vector_sort_compact)
    // made straight from the values and sorted by sort_32: half the memory of the packed items and no
    // passes to pack and unpack them. Contiguous values with their codes in a CodeArray are keyed and
    // packed by the level's vector passes. Returns nullopt, nothing added, when the keys span too many
    // values to leave room for the codes.
    template <class CodeOf>
    std::optional<Status> rank_compact(nd::View1<const T> values, CodeOf& code_of, nd::View1<double> rank_sums,
                                       std::size_t* stored, double& tie_sum) {
        std::size_t n = values.len, groups = rank_sums.len;
        compact_.resize(2 * n);
        std::uint32_t* keys = compact_.data();
        constexpr bool code_array = std::is_same_v<std::remove_cvref_t<CodeOf>, CodeArray>;
        bool vector_passes = code_array && values.stride == 1;
        KeySpan span;
        if constexpr (code_array) {
            if (vector_passes) span = float_keys(values.data, code_of.codes, keys, n);
        }
        std::size_t largest_code = span.largest_code;
        if (!vector_passes) {
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t key = float_key(values[k]);
                keys[k] = key;
                span.lowest = std::min(span.lowest, key);
                span.highest = std::max(span.highest, key);
                largest_code = std::max(largest_code, code_of(k));
            }
        }
        if (largest_code >= groups) return error(group_code_out_of_bounds_text, groups, largest_code);
        auto bits = static_cast<int>(std::bit_width(largest_code));
        if (bits >= 32 || (std::uint64_t{span.highest - span.lowest} >> (32 - bits)) != 0) return std::nullopt;
        if constexpr (code_array) {
            // The engine's own codes, read once: every one is below `groups`.
            if (vector_passes) pack_items(keys, code_of.codes, n, span.lowest, bits);
        }
        if (!vector_passes) {
            for (std::size_t k = 0; k < n; ++k) {
                // Read again, so checked again: a code beyond the groups would credit past rank_sums.
                std::size_t code = code_of(k);
                check_index(code, groups);
                keys[k] = ((keys[k] - span.lowest) << bits) | static_cast<std::uint32_t>(code);
            }
        }
        const std::uint32_t* sorted = sort_32(keys, keys + n, n, radix_counts_);
        credit_(sorted, sorted == keys ? keys + n : keys, n, bits, rank_sums, stored, tie_sum);
        return Status{};
    }

    nd::Buffer<RankingItem<T>> items_;
    detail::ItemSortScratch<T> scratch_;
    nd::Buffer<std::uint32_t> compact_;
    std::vector<std::size_t> radix_counts_;
    using Levels = LevelCounts<typename SortKey<T>::type>;
    Levels levels_;
    std::vector<std::uint64_t> level_twice_;
    RankCredit<T> credit_;
};

}  // namespace vesk
