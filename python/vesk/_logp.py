"""p-values in log space: -log10 of each p-value, taken from the z-score it came from where the p-value
underflows (|z| above about 37.5), and of the adjusted p-values computed from those, so that the
strongest genes keep finite, ordered, precise values."""

from __future__ import annotations

import math

import numpy as np
from scipy.special import log_ndtr

from ._types import F64

LN10 = math.log(10.0)


def neg_log10_p(p: F64, z: F64, alternative: str) -> F64:
    """-log10 of the p-values `p` of the z-scores `z` (same shape). Where p is below the smallest normal
    double (subnormal, with few digits, or 0), from z: the normal tail beyond it, both tails for
    "two-sided". NaN stays NaN."""
    p, z = np.asarray(p, dtype=np.float64), np.asarray(z, dtype=np.float64)
    with np.errstate(divide="ignore"):
        out = -np.log10(p)
    small = p < np.finfo(np.float64).tiny
    if np.any(small):
        zz = z[small]
        if alternative == "two-sided":
            log_p = log_ndtr(-np.abs(zz)) + math.log(2.0)
        elif alternative == "greater":
            log_p = log_ndtr(-zz)
        else:
            log_p = log_ndtr(zz)
        out[small] = -log_p / LN10
    return np.asarray(out, dtype=np.float64)


def neg_log10_bh(neg_log10: F64) -> F64:
    """-log10 of Benjamini-Hochberg adjusted p-values along the last axis (each row one family of tests),
    from -log10 of the p-values. NaN entries stay NaN and do not count as tests.

    q_(i) = min over j >= i of p_(j) m / j, so -log10 q_(i) = max over j >= i of (L_(j) - log10(m / j)),
    capped below at 0 (q at most 1), for the i-th smallest p-value of m (L the -log10 of p)."""
    values = np.asarray(neg_log10, dtype=np.float64)
    rows = values.reshape(-1, values.shape[-1]) if values.ndim else values.reshape(1, 1)
    out = np.full(rows.shape, np.nan)
    for i, row in enumerate(rows):
        tested = ~np.isnan(row)
        m = int(np.count_nonzero(tested))
        if m == 0:
            continue
        family = row[tested]
        order = np.argsort(-family, kind="stable")  # smallest p first
        shifted = family[order] - np.log10(m / np.arange(1, m + 1))
        best = np.maximum(np.maximum.accumulate(shifted[::-1])[::-1], 0.0)
        unsorted = np.empty(m)
        unsorted[order] = best
        out[i, tested] = unsorted
    return out.reshape(values.shape)


def neg_log10_bonferroni(neg_log10: F64) -> F64:
    """-log10 of Bonferroni adjusted p-values along the last axis: -log10 min(p m, 1), m the row's
    p-values that are not NaN."""
    values = np.asarray(neg_log10, dtype=np.float64)
    m = np.count_nonzero(~np.isnan(values), axis=-1)[..., None]
    with np.errstate(divide="ignore"):
        return np.asarray(np.maximum(values - np.log10(np.maximum(m, 1)), 0.0), dtype=np.float64)


def neg_log10_adjusted(adjusted: F64, neg_log10: F64, corr_method: str) -> F64:
    """-log10 of the adjusted p-values `adjusted` (along the last axis, each row one family of tests):
    of themselves where they are normal doubles, else computed in log space from -log10 of the
    p-values (`neg_log10_p`)."""
    if corr_method == "benjamini-hochberg":
        in_log_space = neg_log10_bh(neg_log10)
    else:
        in_log_space = neg_log10_bonferroni(neg_log10)
    adjusted = np.asarray(adjusted, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        direct = -np.log10(adjusted)
    return np.asarray(np.where(adjusted >= np.finfo(np.float64).tiny, direct, in_log_space), dtype=np.float64)
