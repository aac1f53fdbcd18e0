// The partition of the matrix rows into groups, described twice: a group code per row, and the rows of
// each group listed consecutively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "result.h"
#include "nd/array.h"
#include "nd/view.h"

namespace vesk {

// encoded_groups[n_rows]: the group code of each row; counts[G]: the size of each group;
// indices: the rows of all groups, group after group; indptr[G + 1]: offsets of each group's rows in
// indices; encoded_ref_group: the reference group, or -1 for none. Nothing here is checked when the
// record is read: each user checks what it relies on.
struct GroupContainer {
    nd::View1<const std::size_t> encoded_groups;
    nd::View1<const std::size_t> counts;
    nd::View1<const std::size_t> indices;
    nd::View1<const std::size_t> indptr;
    std::ptrdiff_t encoded_ref_group = -1;

    std::size_t n_groups() const noexcept { return counts.len; }

    // The rows of group g: indices[indptr[g] .. indptr[g + 1]). Aborts when indptr has no entry g + 1 or
    // the offsets do not describe a slice of indices.
    nd::View1<const std::size_t> rows_of(std::size_t g) const {
        std::size_t lo = indptr.at(g);
        std::size_t hi = indptr.at(g + 1);
        if (lo > hi || hi > indices.len)
            throw Panic(format("group {} spans indices {}..{} of {}", g, lo, hi, indices.len));
        return {indices.data + static_cast<std::ptrdiff_t>(lo) * indices.stride, hi - lo, indices.stride};
    }
};

// The reference group of a one-vs-reference test; a negative code is the checked error. A code at or
// beyond the groups is left to the first use of it.
inline Result<std::size_t> reference_group(const GroupContainer& grpc) {
    if (grpc.encoded_ref_group < 0)
        return error("Encoded ref group can not be negative. Received {}.", grpc.encoded_ref_group);
    return static_cast<std::size_t>(grpc.encoded_ref_group);
}

inline constexpr const char* group_codes_beyond_text = "Encoded groups max to {} but only {} distinct groups recorded.";

// The checked error of a group code at or beyond the groups, over every entry of encoded_groups (rows
// past the matrix's included), for the tests that rank by the groups' lists of rows and never look a code
// up. Reads the codes once and keeps nothing.
inline Status group_codes_fit(const GroupContainer& grpc) {
    if (grpc.encoded_groups.empty()) return {};
    std::size_t largest_code = nd::largest(grpc.encoded_groups);
    if (largest_code >= grpc.n_groups()) return error(group_codes_beyond_text, largest_code, grpc.n_groups());
    return {};
}

// All groups' rows in one list, the reference's first and then the others' in order, with the group of
// each position: what one sort per column of a one-vs-reference test ranks. nullopt unless the
// reference is one of the groups, every group's slice of `indices` checks out, no group together with
// the reference reaches `pooled_limit` rows and the list stays within `index_limit`. Reads without
// aborting; the offsets and rows are read once, so the slices checked are the slices read even while
// another thread rewrites the container.
struct PooledRows {
    nd::Buffer<std::size_t> rows;
    nd::Buffer<std::uint32_t> groups;  // of each position of `rows`
    std::vector<std::size_t> sizes;    // of each group
};

inline std::optional<PooledRows> pooled_rows(const GroupContainer& grpc, std::size_t ref, std::size_t pooled_limit,
                                             std::size_t index_limit) {
    std::size_t groups = grpc.n_groups();
    if (ref >= groups || grpc.indptr.len <= groups) return std::nullopt;
    if (groups > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    PooledRows pooled;
    pooled.sizes.resize(groups);
    std::vector<std::size_t> starts(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t lo = grpc.indptr[g], hi = grpc.indptr[g + 1];
        if (lo > hi || hi > grpc.indices.len) return std::nullopt;
        starts[g] = lo;
        pooled.sizes[g] = hi - lo;
    }
    std::size_t total = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        if (g != ref && pooled.sizes[ref] + pooled.sizes[g] >= pooled_limit) return std::nullopt;
        total += pooled.sizes[g];
    }
    if (total > index_limit) return std::nullopt;
    pooled.rows.reserve(total);
    pooled.groups.reserve(total);
    auto append = [&](std::size_t g) {
        for (std::size_t k = starts[g]; k < starts[g] + pooled.sizes[g]; ++k) {
            pooled.rows.push_back(grpc.indices[k]);
            pooled.groups.push_back(static_cast<std::uint32_t>(g));
        }
    };
    append(ref);
    for (std::size_t g = 0; g < groups; ++g)
        if (g != ref) append(g);
    return pooled;
}

// A copy of a caller's index array in owned, contiguous memory. The chunk tests run without the
// interpreter lock, and another thread may rewrite the caller's arrays meanwhile (plain NumPy writes
// bypass the access registry): an index is checked and used in the copy, so the index checked is the
// index used.
inline nd::Buffer<std::size_t> owned_copy(nd::View1<const std::size_t> values) {
    nd::Buffer<std::size_t> out(values.len);
    for (std::size_t i = 0; i < values.len; ++i) out[i] = values[i];
    return out;
}

}  // namespace vesk
