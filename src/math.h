// Dense array utilities of the tests: column-chunk extraction into column-major order, scatter-add, and
// fold changes: the ratio of each group's mean to the mean of its comparison population (the reference
// group, or all cells outside the group), with 1e-9 added to both means. A ratio, not a logarithm.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "errors.h"
#include "groups.h"
#include "nd/array.h"

namespace vesk {

template <class T>
std::size_t largest(nd::View1<const T> values) {
    T best{};
    for (std::size_t i = 0; i < values.len; ++i) best = std::max(best, values[i]);
    return best;
}

// Copies columns [lb, ub) of `x` (n_rows x n_cols, any strides) into a new column-major matrix, all
// rows or the rows listed in `rows` (any order, repeats allowed), so that every column of the chunk is
// one run of memory. Result (r, j) = x(rows[r], lb + j). Every check precedes the copy.
// lb > ub aborts: the width would wrap around.
template <class T>
Result<nd::Array2<T>> chunk_and_fortranize(nd::View2<const T> x, std::size_t lb, std::size_t ub,
                                           std::optional<nd::View1<const std::size_t>> rows) {
    if (ub > x.cols) return error("Chunk upper bound {} is larger than the number of columns {}", ub, x.cols);
    // The caller's row list is read once, into owned memory: another thread may rewrite it meanwhile, and
    // the rows checked must be the rows read.
    nd::Buffer<std::size_t> listed;
    if (rows) {
        listed = owned_copy(*rows);
        std::size_t m = largest(nd::View1<const std::size_t>{listed.data(), listed.size(), 1});
        if (!listed.empty() && m >= x.rows) return error("Indices are out of bounds: {} is bigger than {}", m, x.rows);
    }
    if (lb > ub) throw Panic(format("chunk lower bound {} is larger than its upper bound {}", lb, ub));
    std::size_t width = ub - lb;
    std::size_t height = rows ? rows->len : x.rows;
    nd::Array2<T> out(height, width, nd::Order::col_major);
    if (rows && !rows->contiguous()) return error("Group indices must be mem-contiguous");

    T* dst = out.data();
    for (std::size_t j = 0; j < width; ++j) {
        nd::View1<const T> src = x.col(lb + j);
        if (rows) {
            for (std::size_t r = 0; r < height; ++r) *dst++ = src[listed[r]];
        } else {
            for (std::size_t r = 0; r < height; ++r) *dst++ = src[r];
        }
    }
    return out;
}

// x[indices[i]] += y[i] for every i in order, in T arithmetic; repeated positions accumulate.
// Every check precedes the first addition, so a failure leaves x unchanged.
template <class T>
Status add_at(nd::View1<T> x, nd::View1<const T> y, nd::View1<const std::size_t> indices) {
    if (indices.empty()) {
        if (!y.empty()) return error("Indices is empty but not values.");
        return {};
    }
    std::size_t m = largest(indices);
    if (m >= x.len) return error("Out-of-bound error: {} is not smaller than {}", m, x.len);
    if (indices.len != y.len) return error("Values and indices have different sizes: {} and {}", y.len, indices.len);
    for (std::size_t i = 0; i < y.len; ++i) x[indices[i]] += y[i];
    return {};
}

inline constexpr double fold_change_eps = 1e-9;

// From per-group column sums S (rows x C; rows = G, or broadcast when either side has one row) and the
// group sizes `counts`: FC[g, c] = (f(mean of g) + eps) / (f(comparison mean) + eps), f = expm1 when
// `expm1_means` is set, else identity. encoded_ref_group = -1 compares each group with the rest.
inline Result<nd::Array2<double>> fold_change_from_summed_expr(const nd::Array2<double>& summed,
                                                               const GroupContainerNamedTuple& grpc,
                                                               bool expm1_means) {
    std::size_t groups = grpc.n_groups();
    std::size_t sum_rows = summed.rows();
    std::size_t rows = groups;
    if (sum_rows != groups && sum_rows != 1) {
        if (groups != 1)
            throw Panic(format("summed expression has {} rows but there are {} groups", sum_rows, groups));
        rows = sum_rows;
    }
    std::size_t cols = summed.cols();
    nd::View2<const double> s = summed.view();
    auto sum_at = [&](std::size_t g, std::size_t c) { return s(sum_rows == 1 ? 0 : g, c); };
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
            for (std::size_t c = 0; c < cols; ++c) column_totals[c] += s(g, c);
        for (std::size_t g = 0; g < rows; ++g) {
            double rest_size = total_size - size_of(g);
            for (std::size_t c = 0; c < cols; ++c) {
                double rest_mean = (column_totals[c] - sum_at(g, c)) / rest_size;
                out(g, c) = (f(m(g, c)) + fold_change_eps) / (f(rest_mean) + fold_change_eps);
            }
        }
        return fc;
    }
    if (ref < 0) return error("Encoded ref group can not be negative. Received {}.", ref);
    auto r = static_cast<std::size_t>(ref);
    if (r >= groups) throw Panic("assertion failed: index < dim");
    for (std::size_t g = 0; g < rows; ++g)
        for (std::size_t c = 0; c < cols; ++c)
            out(g, c) = (f(m(g, c)) + fold_change_eps) / (f(m(r, c)) + fold_change_eps);
    return fc;
}

// Fold changes of a dense matrix x (n_rows x C, rows = cells, any strides): sums each group's rows,
// of expm1 of the values when `is_log1p` and not `exp_post_agg`, then as above with
// expm1_means = is_log1p and exp_post_agg.
template <class T>
Result<nd::Array2<double>> dense_fold_change(nd::View2<const T> x, const GroupContainerNamedTuple& grpc,
                                             bool is_log1p, bool exp_post_agg) {
    std::size_t groups = grpc.n_groups();
    nd::Array2<double> summed(groups, x.cols, nd::Order::row_major);
    nd::View1<const std::size_t> codes = grpc.encoded_groups;
    if (codes.empty()) {
        if (x.rows > 0) return error("Non null number of cells but no groups indicated.");
    } else {
        std::size_t largest_code = 0;
        for (std::size_t r = 0; r < codes.len; ++r) largest_code = std::max(largest_code, codes[r]);
        if (largest_code >= groups)
            return error("Encoded groups max to {} but only {} distinct groups recorded.", largest_code, groups);
        if (codes.len < x.rows) throw Panic(format("{} rows but only {} group codes", x.rows, codes.len));

        bool expm1_values = is_log1p && !exp_post_agg;
        nd::View2<double> s = summed.view();
        auto add = [&](std::size_t r, std::size_t c) {
            double v = static_cast<double>(x(r, c));
            // Zeros (most of an expression matrix) change no sum: a sum that starts at +0 never becomes
            // -0, and s + 0 == s for every other s. Skipping them saves an expm1 each.
            if (v == 0.0) return;
            // Checked again where it is used: another thread may have rewritten the codes since.
            std::size_t g = codes[r];
            check_index(g, groups);
            s(g, c) += expm1_values ? std::expm1(v) : v;
        };
        // Every sum receives its rows in ascending order either way; the loop order follows the layout.
        if (x.row_stride == 1) {
            for (std::size_t c = 0; c < x.cols; ++c)
                for (std::size_t r = 0; r < x.rows; ++r) add(r, c);
        } else {
            for (std::size_t r = 0; r < x.rows; ++r)
                for (std::size_t c = 0; c < x.cols; ++c) add(r, c);
        }
    }
    return fold_change_from_summed_expr(summed, grpc, is_log1p && exp_post_agg);
}

}  // namespace vesk
