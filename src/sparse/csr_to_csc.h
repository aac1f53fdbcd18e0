// A whole CSR matrix in CSC form, made by blocks of rows on several threads: each block counts its
// entries per column, the counts give every block its place in each column, and each block then
// places its entries. Each column's rows come out ascending, whatever the order within the input rows.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "csr.h"
#include "types.h"

namespace vesk::sparse {

// The entries the CSR matrix x holds, after checking that its pointers can be followed: n_rows + 1 of
// them (check_row_count), the last within data and indices. Anything else aborts.
template <class T, class I>
std::size_t stored_entries(const CSRMatrix<T, I>& x) {
    check_row_count(x);
    std::size_t nnz = as_position(x.indptr[x.shape.n_rows]);
    if (nnz > x.data.len || nnz > x.indices.len)
        throw Panic(format("indptr points to entry {} of {} values and {} indices", nnz, x.data.len, x.indices.len));
    return nnz;
}

// Writes x (nnz = stored_entries(x) entries) in CSC form to data[nnz], indices[nnz] and indptr[n_cols + 1],
// using up to `threads` threads. Row numbers and pointers must fit I (checked). A pointer out of order, a
// column index not below n_cols, or arrays that another thread rewrites in between so that the two
// passes disagree, abort; no write ever leaves the outputs.
template <class T, class I>
void csr_to_csc(const CSRMatrix<T, I>& x, std::size_t nnz, T* data, I* indices, I* indptr, std::size_t threads) {
    std::size_t n_rows = x.shape.n_rows, n_cols = x.shape.n_cols;
    if (n_rows > 0) to_index<I>(n_rows - 1);
    to_index<I>(nnz);
    std::size_t blocks = std::max<std::size_t>(1, std::min(threads, n_rows / 4096 + 1));
    auto first_row = [&](std::size_t b) { return n_rows * b / blocks; };
    // Each block's rows [first, last) with their entries' positions checked as they are read.
    auto row_entries = [&](std::size_t r) {
        std::size_t first = as_position(x.indptr[r]), last = as_position(x.indptr[r + 1]);
        if (first > last || last > nnz) throw Panic(format("row {} has entries [{}, {}) of {}", r, first, last, nnz));
        return std::pair{first, last};
    };
    // visit(k, column) for the entries [first, last); contiguous indices are read without their stride.
    auto column_indices = [&](std::size_t first, std::size_t last, auto&& visit) {
        if (x.indices.stride == 1) {
            const I* columns = x.indices.data;
            for (std::size_t k = first; k < last; ++k) visit(k, as_position(columns[k]));
        } else {
            for (std::size_t k = first; k < last; ++k) visit(k, as_position(x.indices[k]));
        }
    };
    std::vector<std::vector<std::size_t>> next(blocks, std::vector<std::size_t>(n_cols + 1, 0));
    std::vector<std::vector<std::size_t>> limit(blocks);

    auto in_parallel = [&](auto&& work) {
        std::vector<std::exception_ptr> failures(blocks);
        auto guarded = [&](std::size_t b) {
            try {
                work(b);
            } catch (...) {
                failures[b] = std::current_exception();
            }
        };
        std::vector<std::thread> helpers;
        for (std::size_t b = 1; b < blocks; ++b) helpers.emplace_back(guarded, b);
        guarded(0);
        for (std::thread& helper : helpers) helper.join();
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
    };

    // Counting: next[b][c] is the number of block b's entries in column c.
    in_parallel([&](std::size_t b) {
        std::vector<std::size_t>& counts = next[b];
        for (std::size_t r = first_row(b); r < first_row(b + 1); ++r) {
            auto [first, last] = row_entries(r);
            column_indices(first, last, [&](std::size_t, std::size_t c) {
                check_index(c, n_cols);
                ++counts[c];
            });
        }
    });
    // Block b's entries of column c go to [next[b][c], limit[b][c]), after those of the blocks before.
    std::size_t at = 0;
    indptr[0] = I{0};
    for (std::size_t c = 0; c < n_cols; ++c) {
        for (std::size_t b = 0; b < blocks; ++b) {
            std::size_t count = next[b][c];
            next[b][c] = at;
            at += count;
        }
        indptr[c + 1] = to_index<I>(at);
    }
    if (at != nnz) throw Panic(format("{} entries counted but indptr gives {}", at, nnz));
    for (std::size_t b = 0; b < blocks; ++b) {
        limit[b].assign(n_cols, 0);
        for (std::size_t c = 0; c < n_cols; ++c)
            limit[b][c] = b + 1 < blocks ? next[b + 1][c] : static_cast<std::size_t>(indptr[c + 1]);
    }
    // Placing, in row order within each block.
    in_parallel([&](std::size_t b) {
        std::vector<std::size_t>& places = next[b];
        const std::vector<std::size_t>& ends = limit[b];
        for (std::size_t r = first_row(b); r < first_row(b + 1); ++r) {
            auto [first, last] = row_entries(r);
            column_indices(first, last, [&](std::size_t k, std::size_t c) {
                check_index(c, n_cols);
                std::size_t place = places[c]++;
                if (place >= ends[c]) throw Panic(format("the entries of column {} changed while they were read", c));
                data[place] = x.data.stride == 1 ? x.data.data[k] : x.data[k];
                indices[place] = static_cast<I>(r);
            });
        }
        for (std::size_t c = 0; c < n_cols; ++c)
            if (places[c] != ends[c]) throw Panic(format("the entries of column {} changed while they were read", c));
    });
}

}  // namespace vesk::sparse
