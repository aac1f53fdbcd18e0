// Fold changes: the ratio of each group's mean to the mean of its comparison population (the reference
// group, or all cells outside the group), with 1e-9 added to both means. A ratio, not a logarithm.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

#include "fast_math.h"
#include "groups.h"
#include "prefetch.h"
#include "sorting.h"
#include "nd/array.h"
#include "result.h"

namespace vesk {

inline constexpr double fold_change_eps = 1e-9;

// From per-group column sums s (rows x C, any strides, float or double; rows = G, or broadcast when
// either side has one row) and the group sizes `counts`: FC[g, c] = (f(mean of g) + eps) /
// (f(comparison mean) + eps), f = expm1 when `expm1_means` is set, else identity; every sum is widened
// to double first. encoded_ref_group = -1 compares each group with the rest.
template <class S>
Result<nd::Array2<double>> fold_change_from_summed_expr(nd::View2<const S> s, const GroupContainer& grpc,
                                                        bool expm1_means) {
    std::size_t groups = grpc.n_groups();
    std::size_t sum_rows = s.rows;
    std::size_t rows = groups;
    if (sum_rows != groups && sum_rows != 1) {
        if (groups != 1) throw Panic(format("summed expression has {} rows but there are {} groups", sum_rows, groups));
        rows = sum_rows;
    }
    std::size_t cols = s.cols;
    auto sum_at = [&](std::size_t g, std::size_t c) { return static_cast<double>(s(sum_rows == 1 ? 0 : g, c)); };
    auto size_of = [&](std::size_t g) { return static_cast<double>(grpc.counts[groups == 1 ? 0 : g]); };
    auto f = [&](double mean) { return expm1_means ? std::expm1(mean) : mean; };

    nd::Array2<double> means(rows, cols, nd::Order::row_major);
    nd::View2<double> m = means.view();
    for (std::size_t g = 0; g < rows; ++g)
        for (std::size_t c = 0; c < cols; ++c) m(g, c) = sum_at(g, c) / size_of(g);

    nd::Array2<double> fc(rows, cols, nd::Order::row_major);
    nd::View2<double> out = fc.view();
    std::ptrdiff_t ref = grpc.encoded_ref_group;
    if (ref == -1) {
        double total_size = 0.0;
        for (std::size_t g = 0; g < groups; ++g) total_size += static_cast<double>(grpc.counts[g]);
        nd::Array1<double> column_totals(cols);
        for (std::size_t g = 0; g < sum_rows; ++g)
            for (std::size_t c = 0; c < cols; ++c) column_totals[c] += static_cast<double>(s(g, c));
        for (std::size_t g = 0; g < rows; ++g) {
            double rest_size = total_size - size_of(g);
            for (std::size_t c = 0; c < cols; ++c) {
                double rest_mean = (column_totals[c] - sum_at(g, c)) / rest_size;
                out(g, c) = (f(m(g, c)) + fold_change_eps) / (f(rest_mean) + fold_change_eps);
            }
        }
        return fc;
    }
    auto reference = reference_group(grpc);
    if (!reference) return reference.error();
    std::size_t r = reference.value();
    assert_below(r, groups);
    for (std::size_t g = 0; g < rows; ++g)
        for (std::size_t c = 0; c < cols; ++c)
            out(g, c) = (f(m(g, c)) + fold_change_eps) / (f(m(r, c)) + fold_change_eps);
    return fc;
}

// Adds the values of items[n], ranking items of T values whose payloads are group codes, to column c
// of `sums` (G x W): sums(code, c) += value (its expm1 with `expm1_values`), in the items' order. A
// nonzero number is what its ranking key says. `values` and `transformed` are working memory.
template <class T>
void add_item_values(const RankingItem<T>* items, std::size_t n, bool expm1_values, nd::View2<double> sums,
                     std::size_t c, nd::Buffer<double>& values, nd::Buffer<double>& transformed) {
    values.resize(n);
    for (std::size_t k = 0; k < n; ++k)
        values[k] = static_cast<double>(SortKey<T>::value_of(RankingItems<T>::key(items[k])));
    if (expm1_values) {
        transformed.resize(n);
        expm1_doubles(values.data(), transformed.data(), n);
    }
    const double* added = expm1_values ? transformed.data() : values.data();
    for (std::size_t k = 0; k < n; ++k) sums(RankingItems<T>::payload(items[k]), c) += added[k];
}

// Fold changes of a dense matrix x (n_rows x C, rows = cells, any strides): sums each group's rows,
// of expm1 of the values with `expm1_values`, then as above.
template <class T>
Result<nd::Array2<double>> dense_fold_change(nd::View2<const T> x, const GroupContainer& grpc, bool expm1_values,
                                             bool expm1_means) {
    std::size_t groups = grpc.n_groups();
    nd::Array2<double> summed(groups, x.cols, nd::Order::row_major);
    nd::View1<const std::size_t> codes = grpc.encoded_groups;
    if (codes.empty()) {
        if (x.rows > 0) return error("Non null number of cells but no groups indicated.");
    } else {
        std::size_t largest_code = nd::largest(codes);
        if (largest_code >= groups) return error(group_codes_beyond_text, largest_code, groups);
        if (codes.len < x.rows) throw Panic(format("{} rows but only {} group codes", x.rows, codes.len));

        nd::View2<double> s = summed.view();
        // The nonzero values are collected in row order, with their group and column, a batch at a time,
        // so that expm1 runs over an array; each sum still receives its rows in ascending order.
        // Zeros (most of an expression matrix) change no sum: a sum that starts at +0 never becomes -0,
        // and s + 0 == s for every other s.
        constexpr std::size_t batch_size = 1024;
        nd::Buffer<double> values(batch_size), transformed(batch_size);
        nd::Buffer<std::size_t> value_groups(batch_size), value_columns(batch_size);
        std::size_t batched = 0;
        auto flush = [&] {
            if (expm1_values) expm1_doubles(values.data(), transformed.data(), batched);
            const double* added = expm1_values ? transformed.data() : values.data();
            for (std::size_t k = 0; k < batched; ++k) s(value_groups[k], value_columns[k]) += added[k];
            batched = 0;
        };
        auto add = [&](std::size_t r, std::size_t c) {
            double v = static_cast<double>(x(r, c));
            if (v == 0.0) return;
            // Checked again where it is used: another thread may have rewritten the codes since.
            std::size_t g = codes[r];
            check_index(g, groups);
            values[batched] = v;
            value_groups[batched] = g;
            value_columns[batched] = c;
            if (++batched == batch_size) flush();
        };
        // The loop order follows the layout; a row-major matrix has its rows ahead fetched early.
        if (x.row_stride == 1) {
            for (std::size_t c = 0; c < x.cols; ++c)
                for (std::size_t r = 0; r < x.rows; ++r) add(r, c);
        } else {
            constexpr std::size_t ahead = 8;
            for (std::size_t r = 0; r < x.rows; ++r) {
                if (r + ahead < x.rows && x.col_stride == 1) prefetch_run(&x(r + ahead, 0), x.cols);
                for (std::size_t c = 0; c < x.cols; ++c) add(r, c);
            }
        }
        flush();
    }
    return fold_change_from_summed_expr(std::as_const(summed).view(), grpc, expm1_means);
}

}  // namespace vesk
