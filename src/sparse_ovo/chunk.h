// The sparse one-vs-reference test over a column chunk: every group against the reference group, the
// implicit zeros never expanded. Only stored values are sorted; each column's implicit zeros (both
// samples together) form one tie block below every stored value, accounted for by counting. Each column
// is sorted once for all groups when that gives the merges' results bit for bit and the input checks
// out; otherwise each group's block is sorted and merged with the reference's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "../chunk_tests.h"
#include "../fold_change.h"
#include "../group_stats.h"
#include "../groups.h"
#include "../ranking.h"
#include "../sorting.h"
#include "../sparse/canonical.h"
#include "../sparse/csc.h"
#include "../sparse/csr.h"
#include "../sparse/zero_block.h"

namespace vesk::sparse {

// Tests `targets` against `controls` column by column (both with sorted column values, equal column
// counts) into row g of `out`. The samples' sizes are their row counts.
template <class T, class I>
Status single_group_sparse_ovo_mwu_kernel(const OwnedCSCMatrix<T, I>& controls, const OwnedCSCMatrix<T, I>& targets,
                                          const TestOptions& options, ChunkTests& out, std::size_t g) {
    if (controls.n_cols() != targets.n_cols())
        return error("Uneven number of columns in controls ({}) and targets ({}).", controls.n_cols(),
                     targets.n_cols());
    double n_ref = static_cast<double>(controls.shape.n_rows);
    double n_tgt = static_cast<double>(targets.shape.n_rows);
    for (std::size_t j = 0; j < controls.n_cols(); ++j) {
        nd::View1<const T> a = controls.values_of(j), b = targets.values_of(j);
        RankSums stored = rank_sum_and_ties<T>(a, b);
        double zeros_tgt = n_tgt - static_cast<double>(b.len);
        double zeros = (n_ref - static_cast<double>(a.len)) + zeros_tgt;
        double rank_sum = with_zero_block(stored.rank_sum, static_cast<double>(b.len), zeros_tgt, zeros);
        Status tested =
            out.put(g, j, rank_sum, n_ref, n_tgt, n_ref + n_tgt, zero_block_ties(zeros) + stored.tie_sum, options);
        if (!tested) return tested;
    }
    return {};
}

namespace detail {

// Every test of a chunk of `width` columns from one sort per column (or one count, for a long column of
// few distinct values: LevelCounts), each stored value carrying its group: ranks and tie sums bit for bit what the
// group-by-group merges give (rank_sum_and_ties; pooled samples below pooled_exact_limit, `sizes` the groups' sizes),
// and each group's fold-change sum over its values in ascending order, as its sorted group block gives it. fill(j,
// items, zeros) replaces `items` with (ranking key, group) items of column j's stored values, counting their keys in
// `zeros`; it returns false when the column does not check out, and then so does this (nullopt). With `stats`, the
// groups' statistics are gathered from the same items and stored there when every column checked out (each item's group
// is that of the list that holds its row).
template <class T, class Fill>
std::optional<ChunkTests> tests_of_sorted_columns(std::size_t width, const GroupContainer& grpc, std::size_t ref,
                                                  const std::vector<std::size_t>& sizes, const TestOptions& options,
                                                  Fill&& fill, std::optional<GroupStats>* stats) {
    std::size_t groups = grpc.n_groups();
    double n_ref = static_cast<double>(sizes[ref]);
    ChunkTests out = ChunkTests::zeros(groups, width);
    nd::Array2<T> summed(groups, width, nd::Order::row_major);
    nd::Buffer<RankingItem<T>> items;
    vesk::detail::ItemSortScratch<T> scratch;
    AgainstReference<T> tests(groups, ref);
    using Levels = LevelCounts<typename SortKey<T>::type>;
    Levels levels;  // long columns of few distinct values are counted, not sorted
    std::vector<std::size_t> group_start(groups + 1);
    nd::Buffer<T> group_values, sum_scratch;
    std::optional<GroupStats> gathered;
    if (stats != nullptr) gathered = GroupStats::zeros(groups, width);
    for (std::size_t j = 0; j < width; ++j) {
        vesk::detail::ZeroCount<T> zeros;
        if (!fill(j, items, zeros)) return std::nullopt;
        std::size_t n = items.size();
        if (gathered) gathered->add_items<T>(j, items.data(), n);
        auto count = [&] {
            if constexpr (RankingItems<T>::packed) {
                return levels.count_items(items.data(), n, groups);
            } else {
                return levels.count(
                    n, groups, [&](std::size_t k) { return RankingItems<T>::key(items[k]); },
                    [&](std::size_t k) -> std::size_t { return RankingItems<T>::payload(items[k]); });
            }
        };
        bool counted = Levels::worth_trying(n, groups) && count() == Levels::Outcome::counted;
        const RankingItem<T>* sorted = nullptr;
        if (counted) {
            tests.by_levels(levels);
        } else {
            sorted = vesk::detail::sort_items(items.data(), scratch, n, zeros);
            tests(sorted, n, nullptr);
        }

        double stored_ref = static_cast<double>(tests.stored(ref));
        for (std::size_t g = 0; g < groups; ++g) {
            if (g == ref) continue;
            RankSums stored = tests.sums(g);
            double n_tgt = static_cast<double>(sizes[g]);
            double stored_tgt = static_cast<double>(tests.stored(g));
            double zeros_tgt = n_tgt - stored_tgt;
            double pooled_zeros = (n_ref - stored_ref) + zeros_tgt;
            double rank_sum = with_zero_block(stored.rank_sum, stored_tgt, zeros_tgt, pooled_zeros);
            Status tested = out.put(g, j, rank_sum, n_ref, n_tgt, n_ref + n_tgt,
                                    zero_block_ties(pooled_zeros) + stored.tie_sum, options);
            expect_ok(tested);  // the alternative is known: no test can fail
        }

        // Each group's values in ascending order, together: a stable distribution of the sorted items.
        group_start[0] = 0;
        for (std::size_t g = 0; g < groups; ++g) group_start[g + 1] = group_start[g] + tests.stored(g);
        group_values.resize(n);
        if (counted) {
            for (std::size_t i = 0; i < levels.levels(); ++i) {
                T value = SortKey<T>::value_of(levels.key(i));
                const std::uint32_t* counts = levels.counts(i);
                for (std::size_t g = 0; g < groups; ++g)
                    group_start[g] =
                        std::fill_n(group_values.data() + group_start[g], counts[g], value) - group_values.data();
            }
        } else {
            for (std::size_t k = 0; k < n; ++k)
                group_values[group_start[RankingItems<T>::payload(sorted[k])]++] =
                    SortKey<T>::value_of(RankingItems<T>::key(sorted[k]));
        }
        for (std::size_t g = 0, from = 0; g < groups; ++g) {
            std::size_t len = tests.stored(g);
            summed.view()(g, j) = blocked_sum(nd::View1<const T>{group_values.data() + from, len, 1},
                                              options.expm1_values(), sum_scratch);
            from += len;
        }
    }
    out.mark_reference_row(ref);

    auto tests_with_fold_changes = std::move(out).with_fold_changes(
        fold_change_from_summed_expr(std::as_const(summed).view(), grpc, options.expm1_means()));
    if (!tests_with_fold_changes) return std::nullopt;
    if (stats != nullptr) *stats = std::move(gathered);
    return std::move(tests_with_fold_changes).value();
}

// The one-sort tests with all groups' rows cut as one block (the reference's first, each group's
// positions together, as pooled_rows lists them); nullopt when they cannot serve or the block does not
// check out: the merges then report why.
template <class T, class I, class Cut>
std::optional<ChunkTests> one_sort_tests(std::size_t chunk_lb, const GroupContainer& grpc, std::size_t ref,
                                         const TestOptions& options, Cut& cut, std::optional<GroupStats>* stats) {
    auto pooled =
        rows_for_one_sort(grpc, ref, options.alternative, static_cast<std::size_t>(std::numeric_limits<I>::max()));
    if (!pooled) return std::nullopt;
    Result<OwnedCSCMatrix<T, I>> cut_block =
        cut(nd::View1<const std::size_t>{pooled->rows.data(), pooled->rows.size(), 1});
    if (!cut_block) return std::nullopt;
    const OwnedCSCMatrix<T, I>& block = cut_block.value();
    if (!check_rows(block, chunk_lb)) return std::nullopt;
    auto fill = [&](std::size_t j, auto& items, vesk::detail::ZeroCount<T>& zeros) {
        nd::View1<const T> values = block.values_of(j);
        nd::View1<const I> positions = block.indices_of(j);
        items.resize(values.len);
        for (std::size_t k = 0; k < values.len; ++k)  // positions were checked against the block's rows
            items[k] = RankingItems<T>::make(zeros.key(values[k]), pooled->groups[as_position(positions[k])]);
        return true;
    };
    return tests_of_sorted_columns<T>(block.n_cols(), grpc, ref, pooled->sizes, options, fill, stats);
}

// The one-sort tests read straight from CSC input, when every listed row lies below `touched` (the rows
// the call can touch) and is listed once: each stored value's group is looked up through its row, in a
// table of `Code`s (the rows the pooled samples list, those of `pooled`; every group code lies below
// the largest Code, which marks the rows not listed). nullopt when they cannot serve or a column's rows
// are not strictly ascending below `touched` (a duplicate, unsorted indices, a row out of range): the
// merges then report what is wrong, or handle the order.
template <class Code, class T, class I>
std::optional<ChunkTests> direct_csc_tests_with(const CSCMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                                std::size_t touched, const GroupContainer& grpc, std::size_t ref,
                                                const PooledRows& pooled, const TestOptions& options,
                                                std::optional<GroupStats>* stats) {
    constexpr auto unlisted = std::numeric_limits<Code>::max();
    nd::Buffer<Code> group_of(touched);
    std::fill(group_of.begin(), group_of.end(), unlisted);
    for (std::size_t k = 0; k < pooled.rows.size(); ++k) {
        std::size_t row = pooled.rows[k];
        if (row >= touched || group_of[row] != unlisted) return std::nullopt;
        group_of[row] = static_cast<Code>(pooled.groups[k]);
    }
    nd::Buffer<std::size_t> pointers = chunk_pointers(x, chunk_lb, chunk_ub);
    auto fill = [&](std::size_t j, auto& items, vesk::detail::ZeroCount<T>& zeros) {
        std::size_t first = pointers[j], last = pointers[j + 1];
        items.resize(last - first);
        auto* out = items.data();
        std::size_t kept = 0, previous = 0;
        auto read = [&](auto&& row_of, auto&& value_of) {
            for (std::size_t k = first; k < last; ++k) {
                // Read once and checked where used: another thread may rewrite the indices.
                std::size_t row = as_position(row_of(k));
                if (row >= touched || (k > first && row <= previous)) return false;
                previous = row;
                Code g = group_of[row];
                if (g != unlisted) out[kept++] = RankingItems<T>::make(zeros.key(value_of(k)), g);
            }
            return true;
        };
        bool read_through =
            x.indices.stride == 1 && x.data.stride == 1
                ? read([rows = x.indices.data](std::size_t k) { return rows[k]; },
                       [values = x.data.data](std::size_t k) { return values[k]; })
                : read([&](std::size_t k) { return x.indices[k]; }, [&](std::size_t k) { return x.data[k]; });
        items.resize(kept);
        return read_through;
    };
    return tests_of_sorted_columns<T>(chunk_ub - chunk_lb, grpc, ref, pooled.sizes, options, fill, stats);
}

// direct_csc_tests_with the codes in 16 bits where the groups fit them: the lookups of a column then
// read half the memory.
template <class T, class I>
std::optional<ChunkTests> direct_csc_tests(const CSCMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                           std::size_t touched, const GroupContainer& grpc, const TestOptions& options,
                                           std::optional<GroupStats>* stats) {
    auto reference = reference_group(grpc);
    if (!reference) return std::nullopt;
    std::size_t ref = reference.value();
    auto pooled = rows_for_one_sort(grpc, ref, options.alternative);
    if (!pooled) return std::nullopt;
    if (grpc.n_groups() < std::numeric_limits<std::uint16_t>::max())
        return direct_csc_tests_with<std::uint16_t>(x, chunk_lb, chunk_ub, touched, grpc, ref, *pooled, options, stats);
    return direct_csc_tests_with<std::uint32_t>(x, chunk_lb, chunk_ub, touched, grpc, ref, *pooled, options, stats);
}

// The body shared by CSC and CSR input: `cut(rows)` returns the owned CSC sub-matrix of the chunk
// holding the listed rows, each column's rows ascending. The one-sort tests of all groups' rows cut as
// one block when they serve; otherwise the reference block is cut and sorted once, then one group block
// at a time is cut, sorted and merged with it.
template <class T, class I, class Cut>
Result<ChunkTests> ovo_tests(std::size_t chunk_lb, const GroupContainer& grpc, const TestOptions& options, Cut&& cut,
                             std::optional<GroupStats>* stats) {
    auto reference = reference_group(grpc);
    if (!reference) return reference.error();
    std::size_t ref_group = reference.value();
    if (auto tests = one_sort_tests<T, I>(chunk_lb, grpc, ref_group, options, cut, stats)) return std::move(*tests);
    // With ascending rows, a duplicate entry of the input shows as two equal neighbours.
    auto sorted_block = [&](nd::View1<const std::size_t> rows) -> Result<OwnedCSCMatrix<T, I>> {
        Result<OwnedCSCMatrix<T, I>> block = cut(rows);
        if (!block) return block;
        Status canonical = check_rows(block.value(), chunk_lb);
        if (!canonical) return canonical.error();
        sort_columns_inplace(block.value());
        return block;
    };
    Result<OwnedCSCMatrix<T, I>> controls = sorted_block(grpc.rows_of(ref_group));
    if (!controls) return controls.error();

    std::size_t groups = grpc.n_groups();
    std::size_t width = controls.value().n_cols();
    nd::Array2<T> summed(groups, width, nd::Order::row_major);
    ChunkTests out = ChunkTests::zeros(groups, width);
    auto store_sums = [&](std::size_t g, const nd::Array1<T>& sums) {
        std::copy_n(sums.data(), width, summed.view().row(g).data);
    };
    for (std::size_t g = 0; g < groups; ++g) {
        if (g == ref_group) {
            out.mark_reference_row(g);
            store_sums(g, sum_axis0(controls.value(), options.expm1_values()));
            continue;
        }
        Result<OwnedCSCMatrix<T, I>> targets = sorted_block(grpc.rows_of(g));
        if (!targets) return targets.error();
        Status tested = single_group_sparse_ovo_mwu_kernel(controls.value(), targets.value(), options, out, g);
        if (!tested) return tested.error();
        store_sums(g, sum_axis0(targets.value(), options.expm1_values()));  // as wide as the controls: checked above
    }

    return std::move(out).with_fold_changes(
        fold_change_from_summed_expr(std::as_const(summed).view(), grpc, options.expm1_means()));
}

// The rows a CSC one-vs-reference call can touch: those of stored entries of the chunk and those the
// container lists. Rows past them hold nothing and are never gathered, so the row form of the chunk
// needs no pointers for them; a row space the group container does not describe aborts instead of
// sizing buffers by the shape alone.
template <class T, class I>
std::size_t rows_touched(const CSCMatrix<T, I>& x, std::size_t lb, std::size_t ub, const GroupContainer& grpc) {
    nd::Buffer<std::size_t> pointers = chunk_pointers(x, lb, ub);
    std::size_t bound = 0, first = pointers.front(), last = pointers.back();
    // Contiguous rows of none below zero: their largest, in a loop the compiler can vectorise.
    bool scanned = false;
    if (x.indices.stride == 1 && first < last) {
        const I* rows = x.indices.data + first;
        I low = rows[0], high = rows[0];
        for (std::size_t k = 1; k < last - first; ++k) {
            I row = rows[k];
            low = std::min(low, row);
            high = std::max(high, row);
        }
        scanned = low >= 0;
        if (scanned) bound = as_position(high) + 1;
    }
    if (!scanned)  // rows below zero read as positions (-1 wraps to 0 rows), as everywhere else
        for (std::size_t k = first; k < last; ++k) bound = std::max(bound, as_position(x.indices[k]) + 1);
    for (std::size_t i = 0; i < grpc.indices.len; ++i) bound = std::max(bound, grpc.indices[i] + 1);
    bound = std::min(bound, x.shape.n_rows);
    if (bound > grpc.encoded_groups.len)
        throw Panic(format("the chunk reaches row {} but the group container describes {} rows", bound - 1,
                           grpc.encoded_groups.len));
    return bound;
}

// What the tests check of the container before any work: the reference code, then every group code
// (the tests themselves only read the groups' lists of rows, but a code beyond the groups is refused as
// the dense test refuses it).
inline Status check_container(const GroupContainer& grpc) {
    if (auto reference = reference_group(grpc); !reference) return reference.error();
    return group_codes_fit(grpc);
}

}  // namespace detail

// The one-vs-reference chunk test. CSC input: read directly when every listed row is listed once;
// otherwise the chunk is turned into row form once and the groups' rows are gathered from it. CSR input:
// the groups' rows are cut directly from the input rows. With `stats`, the tests that sort each column
// once for all groups store there the groups' statistics, gathered from the same items; the others leave
// it empty.
struct OneVsReference {
    template <class T, class I>
    Result<ChunkTests> operator()(const CSCMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainer& grpc, const TestOptions& options,
                                  std::optional<GroupStats>* stats = nullptr) const {
        CSCMatrix<T, I> touched = x;
        touched.shape.n_rows = detail::rows_touched(x, chunk_lb, chunk_ub, grpc);
        if (Status checked = detail::check_container(grpc); !checked) return checked.error();
        if (auto tests = detail::direct_csc_tests(x, chunk_lb, chunk_ub, touched.shape.n_rows, grpc, options, stats))
            return std::move(*tests);
        OwnedCSRMatrix<T, I> chunk = chunk_to_csr(touched, chunk_lb, chunk_ub);
        return detail::ovo_tests<T, I>(
            chunk_lb, grpc, options,
            [&](nd::View1<const std::size_t> rows) { return Result<OwnedCSCMatrix<T, I>>(rows_to_csc(chunk, rows)); },
            stats);
    }

    template <class T, class I>
    Result<ChunkTests> operator()(const CSRMatrix<T, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainer& grpc, const TestOptions& options,
                                  std::optional<GroupStats>* stats = nullptr) const {
        if (Status checked = detail::check_container(grpc); !checked) return checked.error();
        return detail::ovo_tests<T, I>(
            chunk_lb, grpc, options,
            [&](nd::View1<const std::size_t> rows) { return rows_of_chunk_to_csc(x, chunk_lb, chunk_ub, rows); },
            stats);
    }
};

}  // namespace vesk::sparse
