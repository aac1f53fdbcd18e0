// Python entry points of the p-value routines.
#include <cmath>
#include <string>
#include <utility>

#include "../binding/args.h"
#include "../stats.h"

namespace vesk {

using binding::Signature;

namespace {

// Counts are taken as sizes, so negative or fractional ones are rejected during conversion. The
// casts to double are exact up to 2^53. The returned order is p, then z.
std::pair<double, double> compute_pvalue_vesk(std::size_t n_ref, std::size_t n_tgt, std::size_t n, double tie_sum,
                                              double U, double mu, double contin_corr, const std::string& alternative) {
    auto result =
        binding::unwrap(compute_pvalue(static_cast<double>(n_ref), static_cast<double>(n_tgt), static_cast<double>(n),
                                       tie_sum, U, mu, contin_corr, Alternative(alternative)));
    return {result.p, result.z};
}

// This is the two-sided tail of the standard normal for x >= 0: x = 0 gives 1 and x = 1.96 gives
// about 0.05. A negative x gives a value above 1.
double erfc_vesk(double x) { return std::erfc(x / sqrt2); }

}  // namespace

PyMethodDef compute_pvalue_vesk_method = binding::method<
    Signature<"compute_pvalue_vesk", "n_ref", "n_tgt", "n", "tie_sum", "U", "mu", "contin_corr", "alternative">,
    &compute_pvalue_vesk>();

PyMethodDef erfc_vesk_method = binding::method<Signature<"erfc_vesk", "x">, &erfc_vesk>();

}  // namespace vesk
