// The chunk tests with the group statistics of their chunk: the same results as the tests alone, plus
// each group's sums and nonzero counts (GroupStats) from the same call. The one-vs-rest tests gather
// them in their own pass over each column; the others add one pass over the chunk they read.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "../chunk_tests.h"
#include "../group_stats.h"
#include "../dense_ovr/chunk.h"
#include "../sparse_ovo/chunk.h"
#include "../sparse_ovr/chunk.h"

namespace vesk {

struct TestsWithStats {
    ChunkTests tests;
    GroupStats stats;
};

template <class Test>
struct WithStats {
    template <class Matrix>
    Result<TestsWithStats> operator()(const Matrix& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                      const GroupContainer& grpc, const TestOptions& options) const {
        Result<ChunkTests> tests = Test{}(x, chunk_lb, chunk_ub, grpc, options);
        if (!tests) return tests.error();
        Result<GroupStats> stats = group_stats(x, chunk_lb, chunk_ub, grpc);
        if (!stats) return stats.error();
        return TestsWithStats{std::move(tests).value(), std::move(stats).value()};
    }
};

// The one-vs-rest tests take the statistics from their own pass over each column.
template <class Test>
    requires std::is_same_v<Test, sparse::OneVsRest> || std::is_same_v<Test, DenseOneVsRest>
struct WithStats<Test> {
    template <class Matrix>
    Result<TestsWithStats> operator()(const Matrix& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                      const GroupContainer& grpc, const TestOptions& options) const {
        GroupStats stats;  // sized by the test once the chunk checks out
        Result<ChunkTests> tests = Test{}(x, chunk_lb, chunk_ub, grpc, options, &stats);
        if (!tests) return tests.error();
        return TestsWithStats{std::move(tests).value(), std::move(stats)};
    }
};

// The one-vs-reference tests gather the statistics when they sort each column once for all groups; when
// they test group by group, one pass over the chunk follows.
template <>
struct WithStats<sparse::OneVsReference> {
    template <class Matrix>
    Result<TestsWithStats> operator()(const Matrix& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                      const GroupContainer& grpc, const TestOptions& options) const {
        std::optional<GroupStats> gathered;
        Result<ChunkTests> tests = sparse::OneVsReference{}(x, chunk_lb, chunk_ub, grpc, options, &gathered);
        if (!tests) return tests.error();
        if (gathered) return TestsWithStats{std::move(tests).value(), std::move(*gathered)};
        Result<GroupStats> stats = group_stats(x, chunk_lb, chunk_ub, grpc);
        if (!stats) return stats.error();
        return TestsWithStats{std::move(tests).value(), std::move(stats).value()};
    }
};

}  // namespace vesk
