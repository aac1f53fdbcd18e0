// The counting-sort transposition shared by every conversion between compressed layouts: count the
// entries of each output major (column of a CSC result, row of a CSR result), prefix-sum the counts
// into the output pointers, then place every entry. Each conversion supplies only how it visits its
// entries.
#pragma once

#include "types.h"

namespace vesk::sparse::detail {

// `visit(emit)` must call emit(major, minor, value) for every entry to be placed, in the same order on
// both calls. Entries land in their major in visiting order. A major not below `majors` aborts, as does
// a minor or count that does not fit I. Cost: two visits plus one pass over majors + 1 counters.
template <class D, class I, class Visit>
OwnedCompressed<D, I> transpose_by_counting(std::size_t majors, Shape shape, Visit&& visit) {
    nd::Buffer<std::size_t> next(majors + 1, 0);
    visit([&](std::size_t major, std::size_t, D) {
        check_index(major, majors);
        ++next[major + 1];
    });
    for (std::size_t m = 1; m <= majors; ++m) next[m] += next[m - 1];
    std::size_t nnz = next[majors];

    OwnedCompressed<D, I> out;
    out.shape = shape;
    out.indptr.resize(majors + 1);
    for (std::size_t m = 0; m <= majors; ++m) out.indptr[m] = to_index<I>(next[m]);
    out.data.resize(nnz);
    out.indices.resize(nnz);
    visit([&](std::size_t major, std::size_t minor, D value) {
        // The second visit sees the entries of the first; the checks keep it in bounds regardless.
        check_index(major, majors);
        std::size_t at = next[major]++;
        check_index(at, static_cast<std::size_t>(out.indptr[major + 1]));
        out.data[at] = value;
        out.indices[at] = to_index<I>(minor);
    });
    return out;
}

}  // namespace vesk::sparse::detail
