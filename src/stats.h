// P-values of the Mann–Whitney U statistic under the normal approximation.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace vesk {

inline constexpr double sqrt2 = 1.4142135623730951;
inline constexpr double tie_factor_threshold = 1e-9;

struct PValue {
    double p;
    double z;
};

// The alternative hypothesis, parsed once per call. An unknown text is kept with its kind `unknown`:
// it is an error only when a test reads it (see compute_pvalue).
class Alternative {
  public:
    enum Kind { two_sided, greater, less, unknown };

    Alternative() = default;
    explicit Alternative(std::string text) : text_(std::move(text)), kind_(parse(text_)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

  private:
    static Kind parse(std::string_view text) noexcept {
        if (text == "two-sided") return two_sided;
        if (text == "greater") return greater;
        if (text == "less") return less;
        return unknown;
    }

    std::string text_;
    Kind kind_ = unknown;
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
                                     double contin_corr, const Alternative& alternative) {
    double tau = 1.0 - tie_sum / ((n + 1.0) * (n * (n - 1.0)));
    if (!(tau > tie_factor_threshold)) return PValue{1.0, 0.0};

    double sigma = pow_half((n_ref * n_tgt) * ((n_ref + n_tgt) + 1.0) / 12.0 * tau);
    double d = U - mu;
    switch (alternative.kind()) {
        case Alternative::two_sided: {
            double correction = std::isnan(d) ? d : contin_corr * std::copysign(1.0, d);
            double z = (d - correction) / sigma;
            return PValue{std::erfc(std::fabs(z) / sqrt2), z};
        }
        case Alternative::greater: {
            double z = (d - contin_corr) / sigma;
            return PValue{std::erfc(z / sqrt2) * 0.5, z};
        }
        case Alternative::less: {
            double z = (d + contin_corr) / sigma;
            return PValue{std::erfc(z / -sqrt2) * 0.5, z};
        }
        case Alternative::unknown: break;
    }
    return error("Invalid alternative: received {}.", alternative.text());
}

// The Mann–Whitney test of a tested sample of n_tgt values against n_ref others, from the tested
// sample's rank sum among the n pooled values behind `tie_sum` (0 for no tie correction).
struct MannWhitney {
    double p, U, z;
};

inline Result<MannWhitney> mann_whitney(double rank_sum, double n_ref, double n_tgt, double n, double tie_sum,
                                        double contin_corr, const Alternative& alternative) {
    double U = rank_sum - (n_tgt * (n_tgt + 1.0)) * 0.5;
    auto result = compute_pvalue(n_ref, n_tgt, n, tie_sum, U, (n_ref * n_tgt) * 0.5, contin_corr, alternative);
    if (!result) return result.error();
    return MannWhitney{result.value().p, U, result.value().z};
}

}  // namespace vesk
