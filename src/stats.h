// P-values of the Mann–Whitney U statistic under the normal approximation.
#pragma once

#include <cmath>
#include <limits>
#include <string_view>

#include "result.h"

namespace vesk {

inline constexpr double sqrt2 = 1.4142135623730951;
inline constexpr double tie_factor_threshold = 1e-9;

struct PValue {
    double p;
    double z;
};

// The square root as x ** 0.5 defines it: -inf gives +inf, -0 gives +0, other negatives NaN.
inline double pow_half(double x) {
    if (x == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::infinity();
    if (x == 0.0) return 0.0;
    return std::sqrt(x);
}

// (p-value, z-score) of U against its null mean `mu`.
//   n_ref, n_tgt  sizes of the reference and tested samples (the variance uses their sum);
//   n             observations behind `tie_sum` (the tie factor uses it);
//   tie_sum       sum of t^3 - t over tie groups, 0 for no tie correction;
//   contin_corr   continuity correction, 0.5 or 0;
//   alternative   "two-sided", "greater" or "less", matched exactly.
// A tie factor that is not above 1e-9 (NaN included) gives (1, 0) without reading `alternative`;
// otherwise an unknown alternative is the error "Invalid alternative: received {}.".
// Operations are evaluated exactly in the order written; NaN inputs give NaN outputs.
inline Result<PValue> compute_pvalue(double n_ref, double n_tgt, double n, double tie_sum, double U, double mu,
                                     double contin_corr, std::string_view alternative) {
    double tau = 1.0 - tie_sum / ((n + 1.0) * (n * (n - 1.0)));
    if (!(tau > tie_factor_threshold)) return PValue{1.0, 0.0};

    double sigma = pow_half((n_ref * n_tgt) * ((n_ref + n_tgt) + 1.0) / 12.0 * tau);
    double d = U - mu;
    if (alternative == "two-sided") {
        double correction = std::isnan(d) ? d : contin_corr * std::copysign(1.0, d);
        double z = (d - correction) / sigma;
        return PValue{std::erfc(std::fabs(z) / sqrt2), z};
    }
    if (alternative == "greater") {
        double z = (d - contin_corr) / sigma;
        return PValue{std::erfc(z / sqrt2) * 0.5, z};
    }
    if (alternative == "less") {
        double z = (d + contin_corr) / sigma;
        return PValue{std::erfc(z / -sqrt2) * 0.5, z};
    }
    return error("Invalid alternative: received {}.", alternative);
}

}  // namespace vesk
