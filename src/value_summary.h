// The smallest and largest of an array's values and how many are nonzero, in one pass: what the checks
// of an expression matrix need before any test runs.
#pragma once

#include <cstddef>
#include <limits>

#include "nd/array.h"

namespace vesk {

// The summary of values[n] (one run of memory), vectorised for the CPU at run time.
struct RunSummary {
    double minimum, maximum;  // NaN when a value is NaN; +inf and -inf when n = 0
    std::size_t nonzero;      // values not equal to 0 (NaN counts)
};
RunSummary summarise_run(const float* values, std::size_t n) noexcept;
RunSummary summarise_run(const double* values, std::size_t n) noexcept;

struct ValueSummary {
    double minimum = std::numeric_limits<double>::infinity();   // NaN when any value is NaN
    double maximum = -std::numeric_limits<double>::infinity();  // NaN when any value is NaN
    std::size_t nonzero = 0;                                    // values not equal to 0 (NaN counts)

    template <class T>
    void add(nd::View1<const T> values) {
        if (values.contiguous()) return add(summarise_run(values.data, values.len));
        for (std::size_t i = 0; i < values.len; ++i) add(summarise_run(&values[i], 1));
    }

    // Every value of a matrix, a run at a time in the order of its layout.
    template <class T>
    void add(nd::View2<const T> values) {
        if (values.rows == 0 || values.cols == 0) return;
        if (values.row_stride == 1 || values.cols == 1) {
            for (std::size_t c = 0; c < values.cols; ++c) add(values.col(c));
        } else {
            for (std::size_t r = 0; r < values.rows; ++r) add(values.row(r));
        }
    }

  private:
    void add(const RunSummary& run) {
        bool nan = minimum != minimum || run.minimum != run.minimum;
        minimum = nan ? std::numeric_limits<double>::quiet_NaN() : (run.minimum < minimum ? run.minimum : minimum);
        maximum = nan ? std::numeric_limits<double>::quiet_NaN() : (run.maximum > maximum ? run.maximum : maximum);
        nonzero += run.nonzero;
    }
};

}  // namespace vesk
