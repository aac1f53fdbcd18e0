// The dense one-vs-reference test over a column chunk: every group against the reference group, every
// column of [chunk_lb, chunk_ub), plus fold changes. Runs without the interpreter lock.
#pragma once

#include "../chunk_tests.h"
#include "../groups.h"
#include "../extraction.h"
#include "../fold_change.h"
#include "kernel.h"

namespace vesk {

// The test of x (n_rows x n_cols, any strides). The reference group's rows of the chunk are copied
// column-major and sorted once; then each other group's block is copied, sorted and merged against it
// column by column.
// The reference group's own row holds p = 1, U = -1, z = 0. Cost: one sort per group and column plus
// one linear merge per group and column; one group block alive at a time.
struct DenseOneVsReference {
    template <class T>
    Result<ChunkTests> operator()(nd::View2<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                  const GroupContainerNamedTuple& grpc, const TestOptions& options) const {
        if (chunk_lb >= chunk_ub)
            return error("Chunking error: lower bound ({}) is not smaller than upper bound ({}).", chunk_lb, chunk_ub);
        auto reference = reference_group(grpc);
        if (!reference) return reference.error();
        std::size_t ref_group = reference.value();

        auto controls = chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, grpc.rows_of(ref_group));
        if (!controls) return controls.error();
        expect_ok(sort_along_axis_0_inplace<T>(controls.value().view()));

        std::size_t groups = grpc.n_groups();
        std::size_t width = chunk_ub - chunk_lb;
        ChunkTests out = ChunkTests::zeros(groups, width);
        for (std::size_t g = 0; g < groups; ++g) {
            if (g == ref_group) {
                out.mark_reference_row(g);
                continue;
            }
            auto target = chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, grpc.rows_of(g));
            if (!target) return target.error();
            expect_ok(sort_along_axis_0_inplace<T>(target.value().view()));
            Status tested = dense_ovo_kernel<T>(std::as_const(controls.value()).view(),
                                                std::as_const(target.value()).view(), options, out, g);
            if (!tested) return tested.error();
        }

        nd::View2<const T> chunk{x.data + static_cast<std::ptrdiff_t>(chunk_lb) * x.col_stride, x.rows, width,
                                 x.row_stride, x.col_stride};
        auto fold_changes = dense_fold_change<T>(chunk, grpc, options.is_log1p, options.exp_post_agg);
        if (!fold_changes) return fold_changes.error();
        out.fold_changes = std::move(fold_changes.value());
        return out;
    }
};

}  // namespace vesk
