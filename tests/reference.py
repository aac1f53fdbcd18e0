"""Slow, plain NumPy/SciPy versions of the dense chunk tests, used to cross-check the module.

Every statistic is computed group by group and column by column from `scipy.stats.rankdata`
of the pooled column, and the p-values from `scipy.stats.norm`; nothing here shares code or
shortcuts with the native kernels.
"""

import math
from types import SimpleNamespace

import numpy as np
from scipy import stats

EPS = 1e-9


def make_groups(labels, n_groups=None, ref=-1):
    """Group container for the row labels `labels` (codes 0 .. n_groups - 1).

    `n_groups` defaults to max(labels) + 1; a larger value adds groups with no rows.
    """
    labels = np.asarray(labels, dtype=np.intp)
    if n_groups is None:
        n_groups = int(labels.max()) + 1 if labels.size else 0
    counts = np.bincount(labels, minlength=n_groups)[:n_groups] if labels.size else np.zeros(n_groups, np.intp)
    indices = np.argsort(labels, kind="stable")
    indptr = np.concatenate([[0], np.cumsum(counts)])
    return SimpleNamespace(
        encoded_groups=labels.astype(np.uintp),
        counts=counts.astype(np.uintp),
        indices=indices.astype(np.uintp),
        indptr=indptr.astype(np.uintp),
        encoded_ref_group=int(ref),
    )


def group_rows(grpc, g):
    return np.asarray(grpc.indices[grpc.indptr[g] : grpc.indptr[g + 1]], dtype=np.intp)


def tie_sum(values):
    _, t = np.unique(values, return_counts=True)
    t = t.astype(np.float64)
    return float(np.sum(t**3 - t))


def pvalue(n_ref, n_tgt, n, ties, U, mu, cc, alternative):
    """(p, z) of the normal approximation; sizes of 0 or 1 give NaN/inf as IEEE arithmetic does."""
    n_ref, n_tgt, n, ties, U, mu = (np.float64(v) for v in (n_ref, n_tgt, n, ties, U, mu))
    with np.errstate(all="ignore"):
        tau = 1.0 - ties / ((n + 1.0) * (n * (n - 1.0)))
        if not tau > 1e-9:
            return 1.0, 0.0
        sigma = np.sqrt(n_ref * n_tgt * (n_ref + n_tgt + 1.0) / 12.0 * tau)
        d = U - mu
        if alternative == "two-sided":
            z = (d - math.copysign(cc, d)) / sigma
            return float(2.0 * stats.norm.sf(abs(z))), float(z)
        if alternative == "greater":
            z = (d - cc) / sigma
            return float(stats.norm.sf(z)), float(z)
        if alternative == "less":
            z = (d + cc) / sigma
            return float(stats.norm.cdf(z)), float(z)
    raise ValueError(f"Invalid alternative: received {alternative}.")


def mwu(tgt, other, use_continuity, tie_correct, alternative):
    """(p, U, z) of sample `tgt` against sample `other`, ranked together."""
    pooled = np.concatenate([np.asarray(tgt, np.float64), np.asarray(other, np.float64)])
    n_tgt, n_ref = len(tgt), len(other)
    ranks = stats.rankdata(pooled)
    U = float(np.sum(ranks[:n_tgt])) - n_tgt * (n_tgt + 1) / 2
    ties = tie_sum(pooled) if tie_correct else 0.0
    p, z = pvalue(n_ref, n_tgt, n_ref + n_tgt, ties, U, n_ref * n_tgt / 2, 0.5 if use_continuity else 0.0, alternative)
    return p, U, z


def fold_changes(x, grpc, is_log1p, exp_post_agg):
    """G x C fold changes of the group means of `x` (all rows, all columns of `x`)."""
    values = np.asarray(x, dtype=np.float64)
    if is_log1p and not exp_post_agg:
        values = np.expm1(values)
    back = np.expm1 if (is_log1p and exp_post_agg) else (lambda v: v)
    codes = np.asarray(grpc.encoded_groups, dtype=np.intp)
    counts = np.asarray(grpc.counts, dtype=np.float64)
    G = len(counts)
    sums = np.array([values[codes == g].sum(axis=0) for g in range(G)]).reshape(G, values.shape[1])
    ref = grpc.encoded_ref_group
    with np.errstate(all="ignore"):
        means = sums / counts[:, None]
        if ref == -1:
            rest = (sums.sum(axis=0)[None, :] - sums) / (counts.sum() - counts)[:, None]
            return (back(means) + EPS) / (back(rest) + EPS)
        return (back(means) + EPS) / (back(means[ref])[None, :] + EPS)


def ovo(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative):
    """Every group against the group `grpc.encoded_ref_group`, columns [chunk_lb, chunk_ub)."""
    chunk = np.asarray(x)[:, chunk_lb:chunk_ub]
    ref = grpc.encoded_ref_group
    G, W = len(grpc.counts), chunk.shape[1]
    p, U, z = np.empty((G, W)), np.empty((G, W)), np.empty((G, W))
    ref_rows = group_rows(grpc, ref)
    for g in range(G):
        for k in range(W):
            if g == ref:
                p[g, k], U[g, k], z[g, k] = 1.0, -1.0, 0.0
            else:
                p[g, k], U[g, k], z[g, k] = mwu(
                    chunk[group_rows(grpc, g), k], chunk[ref_rows, k], use_continuity, tie_correct, alternative
                )
    return p, U, z, fold_changes(chunk, grpc, is_log1p, exp_post_agg)


def ovr(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative):
    """Every group against all rows outside it, columns [chunk_lb, chunk_ub)."""
    chunk = np.asarray(x)[:, chunk_lb:chunk_ub]
    codes = np.asarray(grpc.encoded_groups, dtype=np.intp)
    G, W = len(grpc.counts), chunk.shape[1]
    p, U, z = np.empty((G, W)), np.empty((G, W)), np.empty((G, W))
    for g in range(G):
        inside = codes == g
        for k in range(W):
            p[g, k], U[g, k], z[g, k] = mwu(
                chunk[inside, k], chunk[~inside, k], use_continuity, tie_correct, alternative
            )
    return p, U, z, fold_changes(chunk, grpc, is_log1p, exp_post_agg)
