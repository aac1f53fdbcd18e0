// The counting-sort transposition shared by every conversion between compressed layouts: count the
// entries of each output major (column of a CSC result, row of a CSR result), prefix-sum the counts
// into the output pointers, then place every entry. Each conversion supplies only how it visits its
// entries.
#pragma once

#include <limits>
#include <new>

#include "types.h"

namespace vesk::sparse::detail {

template <class T, class I>
class Transposer {
  public:
    explicit Transposer(std::size_t majors) : next_(counters(majors), 0), majors_(majors) {}

    // Counts one entry of `major`; a major not below the number of majors aborts.
    void count(std::size_t major) {
        check_index(major, majors_);
        ++next_[major + 1];
    }

    // Turns the counts into pointers, then places the counted entries: `visit(emit)` must call
    // emit(major, minor, value) for each of them in order. Entries land in their major in visiting order.
    // A minor or pointer that does not fit I aborts. Cost: one visit plus one pass over the counters.
    template <class Visit>
    OwnedCompressed<T, I> place(Shape shape, Visit&& visit) {
        for (std::size_t m = 1; m <= majors_; ++m) next_[m] += next_[m - 1];
        std::size_t nnz = next_[majors_];
        OwnedCompressed<T, I> out;
        out.shape = shape;
        out.indptr.resize(majors_ + 1);
        for (std::size_t m = 0; m <= majors_; ++m) out.indptr[m] = to_index<I>(next_[m]);
        out.data.resize(nnz);
        out.indices.resize(nnz);
        visit([&](std::size_t major, std::size_t minor, T value) {
            // The placing visit sees the counted entries; the checks keep it in bounds regardless.
            check_index(major, majors_);
            std::size_t at = next_[major]++;
            check_index(at, static_cast<std::size_t>(out.indptr[major + 1]));
            out.data[at] = value;
            out.indices[at] = to_index<I>(minor);
        });
        // A visit that reads a caller's arrays can see other entries than the counting visit did, if
        // another thread rewrites them meanwhile: every counted place must have been filled.
        for (std::size_t m = 0; m < majors_; ++m)
            if (next_[m] != static_cast<std::size_t>(out.indptr[m + 1]))
                throw Panic(format("the entries of major {} changed while they were being placed", m));
        return out;
    }

  private:
    // majors + 1, refused like any allocation too large for the machine when it does not fit a size.
    static std::size_t counters(std::size_t majors) {
        if (majors == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
        return majors + 1;
    }

    nd::Buffer<std::size_t> next_;  // counts, then the next free position of each major
    std::size_t majors_;
};

// Counts with one visit and places with a second: `visit(emit)` must call emit(major, minor, value) for
// every entry, in the same order both times. Cost: two visits plus one pass over majors + 1 counters.
template <class T, class I, class Visit>
OwnedCompressed<T, I> transpose_by_counting(std::size_t majors, Shape shape, Visit&& visit) {
    Transposer<T, I> transposer(majors);
    visit([&](std::size_t major, std::size_t, T) { transposer.count(major); });
    return transposer.place(shape, visit);
}

}  // namespace vesk::sparse::detail
