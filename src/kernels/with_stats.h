// The chunk tests with the group statistics of their chunk: the same results as the tests alone, plus
// each group's sums and nonzero counts (GroupStats) from the same call. The sparse one-vs-rest test
// gathers them in its own pass over each column; the others add one pass over the chunk they read.
#pragma once

#include <utility>

#include "../chunk_tests.h"
#include "../group_stats.h"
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

template <>
struct WithStats<sparse::OneVsRest> {
    template <class Matrix>
    Result<TestsWithStats> operator()(const Matrix& x, std::size_t chunk_lb, std::size_t chunk_ub,
                                      const GroupContainer& grpc, const TestOptions& options) const {
        GroupStats stats;  // sized by the test once the chunk checks out
        Result<ChunkTests> tests = sparse::OneVsRest{}(x, chunk_lb, chunk_ub, grpc, options, &stats);
        if (!tests) return tests.error();
        return TestsWithStats{std::move(tests).value(), std::move(stats)};
    }
};

}  // namespace vesk
