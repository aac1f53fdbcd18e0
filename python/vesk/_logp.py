"""p-values in log space: -log10 of each p-value, taken from the z-score it came from where the p-value
underflows (|z| above about 37.5), and of the adjusted p-values computed from those, so that the
strongest genes keep finite, ordered, precise values."""

from __future__ import annotations

import math

import numpy as np
from scipy.special import betaln, log_ndtr

from ._rows import put_rows, take_rows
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


CF_STEPS = 200  # terms of the continued fraction at the most (a handful where p underflows)


def log_t_tail(t: F64, df: F64) -> F64:
    """ln P(T > t) for Student's t with `df` degrees of freedom, t > 0, in log space (for the tail
    beyond the smallest double): P(T > t) = I_x(df/2, 1/2) / 2 with x = df / (df + t^2), and
    ln I_x(a, b) = a ln x + b ln(1 - x) - ln a - ln B(a, b) + ln CF, the continued fraction of the
    incomplete beta function evaluated by Lentz's method (it converges fast for x below
    (a + 1) / (a + b + 2), the case here)."""
    t, df = np.asarray(t, dtype=np.float64), np.asarray(df, dtype=np.float64)
    a, b = df / 2.0, 0.5
    x = df / (df + t * t)
    # Continued fraction 1 / (1 + d1 / (1 + d2 / (1 + ...))), by the modified Lentz method.
    tiny = 1e-300
    c = np.ones_like(x)
    d = 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / np.where(np.abs(d) < tiny, tiny, d)
    h = d.copy()
    for m in range(1, CF_STEPS + 1):
        m2 = 2.0 * m
        for coefficient in (
            m * (b - m) * x / ((a + m2 - 1.0) * (a + m2)),
            -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0)),
        ):
            d = 1.0 + coefficient * d
            d = 1.0 / np.where(np.abs(d) < tiny, tiny, d)
            c = 1.0 + coefficient / c
            c = np.where(np.abs(c) < tiny, tiny, c)
            h = h * d * c
            last = d * c
        if np.all(np.abs(last - 1.0) < 1e-16):
            break
    log_beta = betaln(a, b)
    return np.asarray(a * np.log(x) + b * np.log1p(-x) - np.log(a) - log_beta + np.log(h) - math.log(2.0))


def neg_log10_t_p(p: F64, t: F64, df: F64, alternative: str) -> F64:
    """-log10 of the p-values `p` of Student's t-statistics `t` with `df` degrees of freedom (same
    shape), as `neg_log10_p` does for z-scores: where p is below the smallest normal double, from the
    t distribution's tail in log space (`log_t_tail`). NaN stays NaN."""
    p, t, df = (np.asarray(v, dtype=np.float64) for v in (p, t, df))
    with np.errstate(divide="ignore"):
        out = -np.log10(p)
    small = p < np.finfo(np.float64).tiny
    if np.any(small):
        tt = t[small]
        side = np.abs(tt) if alternative == "two-sided" else (tt if alternative == "greater" else -tt)
        log_p = log_t_tail(side, df[small]) + (math.log(2.0) if alternative == "two-sided" else 0.0)
        out[small] = -log_p / LN10
    return np.asarray(out, dtype=np.float64)


def neg_log10_bh(neg_log10: F64) -> F64:
    """-log10 of Benjamini-Hochberg adjusted p-values along the last axis (each row one family of tests),
    from -log10 of the p-values. NaN entries stay NaN and do not count as tests.

    q_(i) = min over j >= i of p_(j) m / j, so -log10 q_(i) = max over j >= i of (L_(j) - log10(m / j)),
    capped below at 0 (q at most 1), for the i-th smallest p-value of m (L the -log10 of p)."""
    values = np.asarray(neg_log10, dtype=np.float64)
    rows = values.reshape(-1, values.shape[-1]) if values.ndim else values.reshape(1, 1)
    if rows.shape[1] and not np.isnan(rows).any():  # every family whole: all rows at once
        m = rows.shape[1]
        # Any order of smallest p first: tied values get one adjusted value (the larger shifted one's).
        order = np.argsort(-rows, axis=1)
        shifted = take_rows(rows, order) - np.log10(m / np.arange(1, m + 1))
        best = np.maximum(np.maximum.accumulate(shifted[:, ::-1], axis=1)[:, ::-1], 0.0)
        return put_rows(order, best).reshape(values.shape)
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
    p-values (`neg_log10_p`), in the families that hold such a value."""
    in_log_space = neg_log10_bh if corr_method == "benjamini-hochberg" else neg_log10_bonferroni
    adjusted = np.asarray(adjusted, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.asarray(-np.log10(adjusted), dtype=np.float64)
    if out.size == 0:
        return out
    rows = out.reshape(-1, out.shape[-1]) if out.ndim else out.reshape(1, 1)  # views of `out`
    below = adjusted.reshape(rows.shape) < np.finfo(np.float64).tiny  # NaN is not below: NaN either way
    families = np.flatnonzero(below.any(axis=1))
    if families.size:
        logs = np.asarray(neg_log10, dtype=np.float64).reshape(rows.shape)[families]
        rows[families] = np.where(below[families], in_log_space(logs), rows[families])
    return out
